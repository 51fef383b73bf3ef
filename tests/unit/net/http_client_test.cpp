#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/descriptors.h"
#include "support/test_util.h"

namespace tavo::net {
namespace {

using test_support::CapturedLog;
using test_support::TempDir;

// A plain HTTP listener on loopback that answers each connection with `respond(request text)`.
// An empty answer keeps the connection open without a reply until the client gives up.
class LoopbackServer {
 public:
  using Respond = std::function<std::string(const std::string&)>;
  // With a `byte_interval`, the reply's body goes out one byte per interval after the headers.
  explicit LoopbackServer(Respond respond,
                          std::chrono::milliseconds byte_interval = std::chrono::milliseconds(0))
      : respond_(std::move(respond)), byte_interval_(byte_interval) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string last_request() const {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request;
      char buf[8192];
      // Headers, then as much body as Content-Length announces.
      while (true) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = request.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
        if (request.size() >= end + 4 + want) break;
      }
      {
        std::lock_guard lock(mu_);
        last_request_ = request;
      }
      std::string answer = respond_(request);
      if (answer.empty()) {
        while (!stop_) {  // hold the line silently until the client hangs up
          pollfd c{conn, POLLIN, 0};
          if (::poll(&c, 1, 50) > 0 && ::read(conn, buf, sizeof buf) <= 0) break;
        }
      } else if (byte_interval_.count() > 0) {
        size_t head = answer.find("\r\n\r\n") + 4;
        bool open = ::send(conn, answer.data(), head, MSG_NOSIGNAL) > 0;
        for (size_t i = head; open && i < answer.size() && !stop_; ++i) {
          std::this_thread::sleep_for(byte_interval_);
          open = ::send(conn, answer.data() + i, 1, MSG_NOSIGNAL) == 1;
        }
      } else {
        (void)!::write(conn, answer.data(), answer.size());
      }
      ::close(conn);
    }
  }

  Respond respond_;
  std::chrono::milliseconds byte_interval_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string last_request_;
};

std::string reply(const std::string& status_line, const std::string& headers,
                  const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpClientTest, SendsTheRequestAndReadsTheReply) {
  LoopbackServer server([](const std::string&) {
    return reply("200 OK", "X-MYHASH-B64: abc\r\nSet-Thing: 1\r\nset-thing: 2\r\n", "hello");
  });
  CurlHttpClient client;
  HttpRequest request{.method = "PUT",
                      .url = server.url("/p?q=1"),
                      .headers = {{"X-Custom", "v"}},
                      .body = std::string("{\"a\":1}")};
  HttpResult result = client.send(request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(result.response->body, "hello");
  ASSERT_NE(result.response->headers.find("x-myhash-b64"), nullptr);
  EXPECT_EQ(*result.response->headers.find("X-MyHash-B64"), "abc");
  EXPECT_EQ(*result.response->headers.find("SET-THING"), "1, 2");

  std::string sent = server.last_request();
  EXPECT_TRUE(sent.starts_with("PUT /p?q=1 HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("X-Custom: v\r\n"), std::string::npos);
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"a\":1}"));
  EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << "no made-up form content type";

  HttpResult post = client.send({.method = "POST", .url = server.url()});
  ASSERT_TRUE(post.ok()) << post.error;
  EXPECT_NE(server.last_request().find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpClientTest, ConnectionsAreCloseOnExecFromTheStart) {
  // Looked at from the server's side while the request waits for its answer: the client's
  // sockets are those whose peer is the server's port.
  std::atomic<int> port{0};
  std::vector<bool> close_on_exec;
  LoopbackServer server([&](const std::string&) {
    for (int fd : platform::open_descriptors()) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
          peer.sin_family == AF_INET && ntohs(peer.sin_port) == port.load()) {
        close_on_exec.push_back(platform::is_close_on_exec(fd));
      }
    }
    return reply("200 OK", "", "ok");
  });
  std::string url = server.url();
  port = std::stoi(url.substr(url.rfind(':') + 1));
  CurlHttpClient client;
  HttpResult result = client.send({.method = "GET", .url = url});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(close_on_exec, std::vector<bool>{true});
}

TEST(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  int requests = 0;
  LoopbackServer server([&](const std::string&) {
    ++requests;
    return reply("302 Found", "Location: http://127.0.0.1:1/elsewhere\r\n", "");
  });
  HttpResult result = CurlHttpClient().send({.url = server.url()});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->status, 302);
  EXPECT_EQ(requests, 1);
}

TEST(HttpClientTest, BoundsTheReplyBody) {
  LoopbackServer server(
      [](const std::string&) { return reply("200 OK", "", std::string(4096, 'x')); });
  CurlHttpClient small({.max_reply_body_bytes = 1000});
  HttpResult result = small.send({.url = server.url()});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error_kind, HttpErrorKind::kOther);
  EXPECT_EQ(result.error, "reply body larger than 1000 bytes");
  EXPECT_TRUE(CurlHttpClient().send({.url = server.url()}).ok());
}

TEST(HttpClientTest, ClassifiesFailures) {
  LoopbackServer silent([](const std::string&) { return std::string(); });
  CurlHttpClient client;
  struct Case {
    HttpRequest request;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {{.url = silent.url(), .timeout = std::chrono::milliseconds(1000)}, HttpErrorKind::kTimeout},
      {{.url = "http://127.0.0.1:1/"}, HttpErrorKind::kConnection},
      {{.url = "http://host.invalid/"}, HttpErrorKind::kConnection},
      {{.url = "ftp://127.0.0.1/"}, HttpErrorKind::kBadArgument},
      {{.url = "http://[::1/"}, HttpErrorKind::kBadArgument},
      {{.url = silent.url(), .headers = {{"X-A", "b\r\nInjected: 1"}}},
       HttpErrorKind::kBadArgument},
      {{.method = "GET X", .url = silent.url()}, HttpErrorKind::kBadArgument},
  };
  for (const auto& c : cases) {
    HttpResult result = client.send(c.request);
    EXPECT_FALSE(result.ok()) << c.request.url;
    EXPECT_EQ(result.error_kind, c.kind) << c.request.url << ": " << result.error;
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(HttpClientTest, TheTimeOutLimitsTheWholeRequestNotOnlyItsQuietStretches) {
  // Always a byte within the low-speed window, so only an overall limit can end the request;
  // the whole body would take about four seconds.
  LoopbackServer trickle(
      [](const std::string&) { return reply("200 OK", "", std::string(40, 'x')); },
      std::chrono::milliseconds(100));
  CurlHttpClient client;
  HttpResult result =
      client.send({.url = trickle.url(), .timeout = std::chrono::milliseconds(1000)});
  EXPECT_FALSE(result.ok()) << "the whole body arrived: " << result.response->body;
  EXPECT_EQ(result.error_kind, HttpErrorKind::kTimeout) << result.error;
}

TEST(HttpClientTest, ProxyIsUsedForHttpsOnly) {
  // The "proxy" is a plain listener that refuses the CONNECT; reaching it proves it was used.
  LoopbackServer proxy([](const std::string&) { return reply("403 Forbidden", "", ""); });
  LoopbackServer direct([](const std::string&) { return reply("200 OK", "", "direct"); });
  CurlHttpClient client;
  SessionSettings via_proxy{.https_proxy = proxy.url()};
  HttpResult https = client.send({.url = "https://127.0.0.1:1/", .session = via_proxy});
  EXPECT_FALSE(https.ok());
  EXPECT_TRUE(proxy.last_request().starts_with("CONNECT 127.0.0.1:1 HTTP/1.1"))
      << proxy.last_request();
  HttpResult http = client.send({.url = direct.url(), .session = via_proxy});
  ASSERT_TRUE(http.ok()) << http.error;
  EXPECT_EQ(http.response->body, "direct");
}

TEST(HttpClientTest, CertificateCaptureNeverFails) {
  TempDir root;
  test_support::CapturedLog log;
  CertificateDump refused = dump_server_certificate(root.path(), "https://127.0.0.1:1/x");
  EXPECT_TRUE(refused.summary.starts_with("Error retrieving certificate: ")) << refused.summary;
  EXPECT_FALSE(refused.der_path.has_value());
  // A plain HTTP listener presents no certificate.
  LoopbackServer plain([](const std::string&) { return reply("400 Bad Request", "", ""); });
  CertificateDump none = dump_server_certificate(root.path(), plain.url("/a"));
  EXPECT_FALSE(none.pem_text.has_value()) << none.summary;
}

}  // namespace
}  // namespace tavo::net
