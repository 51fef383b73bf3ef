// The webhook wait's listener, called over loopback as another system would call it. The first
// byte picks what the rest of the input is:
//   0: a whole request (request line, headers, anything after), sent to a listener for "/hook";
//   1: an expression, a line break, and a path that a GET asks for, on a listener of its own.
// Each call is answered with one of the listener's statuses or not at all (nothing complete was
// asked), and only a GET whose path matches releases the wait.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "actions/webhook_action.h"
#include "fuzz_support.h"

using namespace tavo;
using actions::WebhookListener;

namespace {

constexpr std::chrono::milliseconds kReadTimeout{2000};

// Sends `request` to the listener on `port`, ends the sending side and returns every byte of the
// answer.
std::string call(unsigned short port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  // The listener may answer and hang up before it has read everything (a header too large).
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) std::abort();  // the listener kept the call open
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The status of an answer; 0 for no answer. Anything else than a status the listener gives is a
// fault.
int status_of(const std::string& answer) {
  if (answer.empty()) return 0;
  for (int status : {200, 400, 404, 431, 501}) {
    if (answer.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) return status;
  }
  std::abort();
}

std::unique_ptr<WebhookListener> open_listener(const std::string& pattern) {
  auto opened = WebhookListener::open("127.0.0.1", 0, pattern, kReadTimeout);
  if (auto* listener = std::get_if<std::unique_ptr<WebhookListener>>(&opened)) {
    return std::move(*listener);
  }
  return nullptr;
}

WebhookListener& hook_listener() {
  static WebhookListener* listener = [] {
    auto made = open_listener("/hook");
    if (!made) std::abort();
    return made.release();
  }();
  return *listener;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  hook_listener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 2);
  if (!input) return 0;
  if (input->reader == 0) {
    int status = status_of(call(hook_listener().port(), input->text));
    // A request line is "METHOD SP target SP version": a release needs "GET /hook" in it.
    if (status == 200 && input->text.find("GET /hook") == std::string_view::npos) std::abort();
    return 0;
  }
  auto [pattern, path] = fuzz::split_once(input->text, "\n");
  auto listener = open_listener(std::string(pattern));
  if (!listener) return 0;
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: agent\r\n\r\n";
  int status = status_of(call(listener->port(), request));
  if ((status == 200) != listener->released().is_set()) std::abort();
  listener->close();
  return 0;
}
