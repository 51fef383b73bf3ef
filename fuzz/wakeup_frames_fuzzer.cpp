// The frames the wake-up server sends once the websocket is open, read by the agent's own
// listening loop on top of the websocket library. A loopback server takes the handshake and the
// token as the wake-up server does, then sends the input as raw bytes on the connection and
// closes it. Every input ends the connection; it ends in order only after a message that woke the
// service.
#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "background/wakeup.h"
#include "fuzz_support.h"

using namespace tavo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr char kToken[] = "fuzz-session-token";

// One connection: the handshake, the token message, then `frames` as they are, and the sending
// side closed. Reads what the client still sends until it hangs up.
void serve(tcp::acceptor& acceptor, std::string_view frames) {
  try {
    websocket::stream<tcp::socket> ws(acceptor.get_executor());
    acceptor.accept(ws.next_layer());
    ws.accept();
    beast::flat_buffer token;
    ws.read(token);
    if (beast::buffers_to_string(token.data()) != kToken) std::abort();
    auto& socket = ws.next_layer();
    beast::error_code ec;
    asio::write(socket, asio::buffer(frames.data(), frames.size()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char drain[4096];
    while (!ec) socket.read_some(asio::buffer(drain), ec);
  } catch (const std::exception&) {
    // The client gave up (a connection the agent refused); it reports that on its side.
  }
}

// libFuzzer looks for a hung input on SIGALRM, whose handler does not restart the call it
// interrupts: a blocking socket call it hits fails with "Interrupted system call", which is not
// the input's doing. Both ends of the connection run in a thread that blocks the signal (the
// server's thread inherits that), so it reaches the main thread, which only waits.
void without_alarm(const std::function<void()>& work) {
  std::thread worker([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    work();
  });
  worker.join();
}

void run_connection(const uint8_t* data, size_t size) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread server(serve, std::ref(acceptor), fuzz::as_text(data, size));

  // One client for every input (each connect starts afresh): building its TLS context costs
  // far more than a whole loopback connection.
  static background::WebsocketClient client(background::WebsocketTrust{});
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                    background::kWakeupPath;
  if (auto s = client.connect(url); !s.ok()) {
    std::fprintf(stderr, "connect: %s\n", s.message().c_str());
    std::abort();
  }
  int wakes = 0;
  Status ended = background::serve_wakeups(
      client, kToken, [&] { ++wakes; },
      {.ping_interval = std::chrono::hours(1), .read_deadline = std::chrono::seconds(10)});
  client.close();
  server.join();
  if (ended.ok() && wakes == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  without_alarm([&] { run_connection(data, size); });
  return 0;
}
