#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "config/deployment.h"
#include "identity/message_crypto.h"
#include "net/reply_verification.h"
#include "net/trust_store.h"
#include "platform/descriptors.h"
#include "support/crypto_test_support.h"
#include "support/test_util.h"

namespace tavo::net {
namespace {

using test_support::CapturedLog;
using test_support::TempDir;
using test_support::write_file;

// A plain HTTP listener on loopback that answers each connection with `respond(request text)`.
// An empty answer keeps the connection open without a reply until the client gives up.
class LoopbackServer {
 public:
  using Respond = std::function<std::string(const std::string&)>;
  // With a `byte_interval`, the reply's body goes out one byte per interval after the headers.
  explicit LoopbackServer(Respond respond,
                          std::chrono::milliseconds byte_interval = std::chrono::milliseconds(0))
      : respond_(std::move(respond)), byte_interval_(byte_interval) {
    fd_ = test_support::loopback_socket(port_);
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

  // A body announced longer than the cap is refused at the headers, not read until the cap or
  // the time-out: here it would trickle in for minutes.
  LoopbackServer slow(
      [](const std::string&) { return reply("200 OK", "", std::string(4096, 'x')); },
      std::chrono::milliseconds(50));
  result = small.send({.url = slow.url(), .timeout = std::chrono::seconds(5)});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, "reply body larger than 1000 bytes");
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

// A self-signed certificate for 127.0.0.1 that may also act as its own trust anchor.
struct TestCertificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};

  TestCertificate() {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    cert.reset(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }

  std::string pem() const { return test_support::certificate_pem(cert.get()); }
};

// A loopback server that keeps each connection open for as many requests as the client sends
// on it, over TLS when given a certificate. Every reply's body names the connection that
// carried it ("1" for the first accepted), so a test sees which requests shared one.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(const TestCertificate* tls = nullptr) {
    if (tls != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, tls->cert.get());
      SSL_CTX_use_PrivateKey(ctx_, tls->key.get());
    }
    fd_ = test_support::loopback_socket(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::string url() const {
    return std::string(ctx_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      int number = ++accepted_;
      connections_.emplace_back([this, conn, number] { serve(conn, number); });
    }
  }

  void serve(int conn, int number) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) != 1) stop_connection(ssl, conn);
    }
    std::string pending;
    char buf[4096];
    while (!stop_ && conn >= 0) {
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        pending.erase(0, end + 4);  // the tests send no request bodies
        std::string body = std::to_string(number);
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (ssl != nullptr) {
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        } else {
          (void)!::write(conn, answer.data(), answer.size());
        }
        continue;
      }
      if (ssl == nullptr || SSL_pending(ssl) == 0) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
      }
      long n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    if (conn >= 0) stop_connection(ssl, conn);
  }

  static void stop_connection(SSL*& ssl, int& conn) {
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    ::close(conn);
    conn = -1;
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only until it is joined
};

// The connection number that carried a request, or the failure.
std::string served_by(const HttpResult& result) {
  return result.ok() ? result.response->body : "failed: " + result.error;
}

TEST(HttpClientTest, RequestsInARowShareOneConnection) {
  KeepAliveServer server;
  CurlHttpClient client;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(served_by(client.send({.url = server.url()})), "1");
  // Requests at the same time each need a connection of their own; neither waits for the other
  // nor borrows the other's.
  std::string a, b;
  std::thread other([&] { a = served_by(client.send({.url = server.url()})); });
  b = served_by(client.send({.url = server.url()}));
  other.join();
  EXPECT_TRUE(a == "1" || a == "2") << a;
  EXPECT_TRUE(b == "1" || b == "2") << b;
  EXPECT_LE(server.accepted(), 2);
}

TEST(HttpClientTest, AKeptTlsConnectionServesOnlyRequestsThatTrustItTheSameWay) {
  TestCertificate server_cert, stranger;
  TempDir dir;
  write_file(dir / "server.pem", server_cert.pem());
  write_file(dir / "stranger.pem", stranger.pem());
  KeepAliveServer server(&server_cert);
  CurlHttpClient client;
  const SessionSettings trusting{.ca_file = dir / "server.pem"};
  const SessionSettings other_store{.ca_file = dir / "stranger.pem"};
  const SessionSettings unverified{.verify = false};
  struct Step {
    SessionSettings session;
    std::string served_by;  // connection number, or "" for a refused certificate
  };
  const Step steps[] = {
      {trusting, "1"},   {trusting, "1"},
      {other_store, ""},  // connection 2; would pass if it could borrow the one verified above
      {unverified, "3"}, {trusting, "1"},
  };
  for (const Step& step : steps) {
    HttpResult result = client.send({.url = server.url(), .session = step.session});
    if (step.served_by.empty()) {
      EXPECT_FALSE(result.ok()) << "served by connection " << served_by(result);
      EXPECT_EQ(result.error_kind, HttpErrorKind::kConnection) << result.error;
    } else {
      EXPECT_EQ(served_by(result), step.served_by);
    }
  }
}

TEST(HttpClientTest, AForkedChildConnectsAnewAndLeavesTheParentsConnectionAlone) {
  KeepAliveServer server;
  CurlHttpClient client;
  ASSERT_EQ(served_by(client.send({.url = server.url()})), "1");
  pid_t child = ::fork();
  if (child == 0) {
    std::string got = served_by(client.send({.url = server.url()}));
    ::_exit(got == "2" ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's request did not go out on a connection of its own";
  EXPECT_EQ(served_by(client.send({.url = server.url()})), "1");
  EXPECT_EQ(server.accepted(), 2);
}

// What the child launcher does before it forks: the trust store the settings select is made
// there once, and a child's requests use it until the file changes; the server signing keys the
// settings name are decoded there too. In a child of the test, as the preparation sets
// process-wide state.
TEST(HttpClientTest, TheTrustStorePreparedForChildrenIsUsedUntilItsFileChanges) {
  TestCertificate server_cert, stranger;
  TempDir root;
  write_file(root / "cacert.pem", server_cert.pem());
  write_file(root / kHttpsConfigFile, "[DEFAULT]\ncert_store = certifi\nverify = True\n");
  const std::string key_der = identity::public_key_der(server_cert.key.get());
  ASSERT_FALSE(key_der.empty());
  write_file(root / config::kDeploymentFile,
             "[deployment]\nserver_signing_keys = " + base64_encode(key_der) + "\n");
  pid_t child = ::fork();
  if (child == 0) {
    const std::uint64_t before = made_trust_stores();  // earlier tests' stores
    const std::size_t keys_before = decoded_server_keys();
    prepare_tls_for_forked_children();
    prepare_server_checks_for_forked_children(root.path());
    const std::uint64_t prepared = made_trust_stores();
    if (decoded_server_keys() != keys_before + 1) ::_exit(5);
    int code = [&] {
      // Started here: a thread that is still starting when the test forks could hold a lock
      // of the sanitizers' allocator, which the child would then never get. Stopped before
      // the child ends, so that no thread is left running.
      KeepAliveServer server(&server_cert);
      CurlHttpClient client;
      const SessionSettings session = get_configured_session(root.path());
      if (prepared != before + 1 || !client.send({.url = server.url(), .session = session}).ok())
        return 1;
      if (made_trust_stores() != prepared) return 2;
      // Another bundle, of another size: made anew, and the server is no longer trusted.
      write_file(root / "cacert.pem", stranger.pem() + "\n");
      if (client.send({.url = server.url(), .session = session}).ok()) return 3;
      return made_trust_stores() == prepared + 1 ? 0 : 4;
    }();
    ::_exit(code);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not prepared or refused, 2: made again, "
                                       "3: the changed bundle was not read, 4: store count, "
                                       "5: the signing key was not decoded";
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
