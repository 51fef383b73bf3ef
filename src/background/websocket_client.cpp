#include "background/websocket_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <system_error>

#include "config/deployment.h"
#include "net/https_config.h"
#include "net/trust_store.h"
#include "platform/process_info.h"

namespace tavo::background {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};

using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using PlainSocket = websocket::stream<beast::tcp_stream>;

// The host is kept without IPv6 brackets, the form the resolver and the certificate check take;
// host_header puts them back.
struct ParsedUrl {
  bool secure = true;
  std::string host;
  std::string port;
  std::string target;
};

StatusOr<ParsedUrl> parse_url(const std::string& url) {
  ParsedUrl out;
  std::string_view rest(url);
  if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    out.secure = false;
    rest.remove_prefix(5);
  } else {
    return Status::Error("not a websocket URL: " + url);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  out.port = out.secure ? "443" : "80";
  if (authority.starts_with('[')) {  // [v6]:port
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Status::Error("bad host in " + url);
    // In "[::1]:8443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. Brackets are tried first because the address has colons of
    // its own.
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      out.port = std::string(authority.substr(close + 2));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) return Status::Error("no host in " + url);
  return out;
}

// The port appears only when it is not the scheme's own: wss on 443 gives "host", wss on 80 gives
// "host:80". A colon in the host marks an IPv6 address, whose brackets keep it apart from the
// port.
std::string host_header(const ParsedUrl& u) {
  bool v6 = u.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + u.host + "]" : u.host;
  bool default_port = u.port == (u.secure ? "443" : "80");
  return default_port ? host : host + ":" + u.port;
}

// Names the TLS failure the way a person can act on it (an untrusted chain or a wrong name).
std::string describe(const beast::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    text = buf;
  }
  return text;
}

}  // namespace

WebsocketTrust read_websocket_trust(const std::filesystem::path& agent_root) {
  net::HttpsConfigStore store(agent_root);
  WebsocketTrust trust;
  auto cert_store = store.get("cert_store");
  if (cert_store && !cert_store->empty()) trust.cert_store = *cert_store;
  auto verify = store.get("verify");
  // The comparison is case-sensitive, so "false" or "0" leaves the check on, and so does an absent
  // setting.
  trust.check_host_name = !(verify && *verify == "False");
  if (trust.cert_store != net::kCertStoreSystem) {
    auto ca = agent_root / config::deployment().ca_bundle;
    std::error_code ec;
    if (std::filesystem::is_regular_file(ca, ec)) {
      trust.ca_file = ca;
      spdlog::info("websocket trusts the CA file {}", ca.string());
    } else {
      spdlog::warn("CA file {} not available, websocket uses the system trust store", ca.string());
    }
  }
  return trust;
}

// Members are destroyed from the last up, so the streams go before the TLS context and the
// io_context they were built on; keep that order.
struct WebsocketClient::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  std::optional<TlsSocket> secure;
  std::optional<PlainSocket> plain;
};

WebsocketClient::WebsocketClient(WebsocketTrust trust)
    : trust_(std::move(trust)), impl_(std::make_unique<Impl>()) {
  impl_->tls.set_verify_mode(ssl::verify_peer);
  // The process's shared stores: certificates are decoded as a handshake asks for them, and a
  // reconnection reads nothing again unless the file changed.
  net::TrustStore store;
  if (trust_.ca_file) {
    store = net::shared_trust_store(*trust_.ca_file);
    if (!store.store) {
      spdlog::warn("CA file {} unusable, using the system trust store", trust_.ca_file->string());
    }
  }
  if (!store.store) store = net::openssl_default_trust_store();
  if (store.store) {
    // set1 takes its own reference, so the context keeps the store after the local handle is gone.
    SSL_CTX_set1_cert_store(impl_->tls.native_handle(), store.store.get());
  } else {
    boost::system::error_code ec;
    impl_->tls.set_default_verify_paths(ec);
  }
}

WebsocketClient::~WebsocketClient() { close(); }

namespace {

template <class Socket>
void set_client_timeouts(Socket& ws) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  // Pings and the read deadline are ours: the wake-up protocol fixes their pace.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "TAVO Agent"); }));
}

Status tcp_connect(beast::tcp_stream& stream, asio::io_context& ioc, const ParsedUrl& u) {
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(u.host, u.port, ec);
  if (ec) return Status::Error("resolve " + u.host + ": " + ec.message());
  stream.expires_after(kConnectTimeout);
  stream.connect(endpoints, ec);
  if (ec) return Status::Error("connect " + u.host + ":" + u.port + ": " + ec.message());
  return Status::Ok();
}

Status tls_handshake(TlsSocket& ws, const ParsedUrl& u, bool check_host) {
  SSL* ssl_handle = ws.next_layer().native_handle();
  beast::error_code ec;
  (void)asio::ip::make_address(u.host, ec);
  bool is_ip = !ec;
  // Server name indication carries host names, not address literals. It and the name check must be
  // on the handle before the handshake, which uses both.
  if (!is_ip) SSL_set_tlsext_host_name(ssl_handle, u.host.c_str());
  if (check_host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    // An address is matched against the certificate's IP entries, a name against its host names; a
    // mismatch then fails the handshake itself as a verification error. Length 0 means the name
    // ends at its null byte.
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
    if (ok != 1) return Status::Error("cannot check the host name " + u.host);
  }
  beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
  ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return Status::Error("TLS handshake: " + describe(ec));
  return Status::Ok();
}

template <class Socket>
Status ws_handshake(Socket& ws, const ParsedUrl& u) {
  // The websocket stream keeps its own timers. The deadline set for the earlier steps would
  // otherwise still be running and cut off the listener's asynchronous reads.
  beast::get_lowest_layer(ws).expires_never();
  set_client_timeouts(ws);
  beast::error_code ec;
  websocket::response_type answer;
  ws.handshake(answer, host_header(u), u.target, ec);
  if (ec) {
    std::string text = "websocket handshake: " + ec.message();
    if (answer.result_int() != 0) text += " (HTTP " + std::to_string(answer.result_int()) + ")";
    return Status::Error(text);
  }
  return Status::Ok();
}

// The listening loop: one pending read, a ping timer and a read deadline on one io_context.
template <class Socket>
class Listener {
 public:
  Listener(Socket& ws, asio::io_context& ioc, const ListenOptions& options,
           const std::function<bool(const std::string&)>& on_text)
      : ws_(ws), options_(options), on_text_(on_text), ping_timer_(ioc), deadline_(ioc) {}

  Status run(asio::io_context& ioc) {
    // A ping's answer ends the only work of an idle connection.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      refresh();
      release_once_idle();
    });
    refresh();
    schedule_ping();
    read();
    // The connection is up and the child idles until a frame comes: what connecting and the
    // handshakes left behind goes back to the system.
    platform::release_idle_memory();
    ioc.restart();
    ioc.run();
    ws_.control_callback();
    return result_;
  }

 private:
  // Setting a new expiry cancels the pending wait, whose handler gets an error and returns, so
  // each frame restarts the countdown. With the default 60 s and 125 s, a server silent from the
  // start misses the pings at 60 and 120 s and is dropped at 125 s.
  void refresh() {
    deadline_.expires_after(options_.read_deadline);
    deadline_.async_wait([this](beast::error_code ec) {
      if (ec || finished_) return;
      spdlog::warn(
          "no frame from the websocket server for {} s, dropping the connection",
          std::chrono::duration_cast<std::chrono::seconds>(options_.read_deadline).count());
      finish(Status::Error("the websocket server stopped answering"));
    });
  }

  // The next interval starts when the ping has been written, so two pings never overlap, which the
  // stream does not allow.
  void schedule_ping() {
    ping_timer_.expires_after(options_.ping_interval);
    ping_timer_.async_wait([this](beast::error_code ec) {
      if (ec || finished_) return;
      ws_.async_ping({}, [this](beast::error_code ec) {
        if (finished_) return;
        // A failed ping stops only the pinging; the pending read or the deadline ends the
        // listening.
        if (ec) {
          spdlog::warn("send_ping routine terminated: {}", ec.message());
          spdlog::info("send_ping_in_loop finished");
          return;
        }
        spdlog::debug("ping send");
        schedule_ping();
      });
    });
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (finished_) return;
      if (ec) {
        // A close frame from the server is a close even when tearing the socket down afterwards
        // fails, as it does when the server resets the connection right after its frame.
        bool closed =
            ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none;
        finish(Status::Error(closed ? "the websocket server closed the connection"
                                    : "websocket receive: " + ec.message()));
        return;
      }
      refresh();
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (!on_text_(text)) {
        finish(Status::Ok());
        return;
      }
      read();
      release_once_idle();
    });
  }

  // After the handlers at work have returned and the next read waits: the work done so far
  // (a frame, a ping and its answer) leaves nothing mapped for the wait.
  void release_once_idle() {
    asio::post(ping_timer_.get_executor(), [] { platform::release_idle_memory(); });
  }

  // Set first, the flag makes handlers that still complete do nothing. run returns only when no
  // handler is outstanding, so the timers are cancelled and the socket closed to make the waits,
  // the read and a ping in flight complete. The TCP connection just ends, with no websocket close
  // frame.
  void finish(Status status) {
    finished_ = true;
    result_ = std::move(status);
    ping_timer_.cancel();
    deadline_.cancel();
    spdlog::info("send_ping_in_loop finished");
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Socket& ws_;
  ListenOptions options_;
  const std::function<bool(const std::string&)>& on_text_;
  asio::steady_timer ping_timer_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  bool finished_ = false;
  Status result_;
};

}  // namespace

Status WebsocketClient::connect(const std::string& url) {
  // Each attempt needs a fresh stream. A step that fails leaves its stream in place until the next
  // connect, close or the destructor.
  close();
  auto parsed = parse_url(url);
  if (!parsed.ok()) return parsed.status();
  const ParsedUrl& u = *parsed;
  try {
    if (u.secure) {
      auto& ws = impl_->secure.emplace(impl_->ioc, impl_->tls);
      if (auto s = tcp_connect(beast::get_lowest_layer(ws), impl_->ioc, u); !s.ok()) return s;
      if (auto s = tls_handshake(ws, u, trust_.check_host_name); !s.ok()) return s;
      return ws_handshake(ws, u);
    }
    auto& ws = impl_->plain.emplace(impl_->ioc);
    if (auto s = tcp_connect(beast::get_lowest_layer(ws), impl_->ioc, u); !s.ok()) return s;
    return ws_handshake(ws, u);
  } catch (const std::exception& ex) {
    return Status::Error(std::string("websocket connect: ") + ex.what());
  }
}

Status WebsocketClient::send_text(const std::string& text) {
  beast::error_code ec;
  if (impl_->secure) {
    impl_->secure->text(true);
    impl_->secure->write(asio::buffer(text), ec);
  } else if (impl_->plain) {
    impl_->plain->text(true);
    impl_->plain->write(asio::buffer(text), ec);
  } else {
    return Status::Error("websocket not connected");
  }
  if (ec) return Status::Error("websocket send: " + ec.message());
  return Status::Ok();
}

// Blocks until the listener finishes. By then the socket is closed though the optional still holds
// the stream, so connect must run again before another listen.
Status WebsocketClient::listen(const ListenOptions& options,
                               const std::function<bool(const std::string&)>& on_text) {
  try {
    if (impl_->secure)
      return Listener<TlsSocket>(*impl_->secure, impl_->ioc, options, on_text).run(impl_->ioc);
    if (impl_->plain)
      return Listener<PlainSocket>(*impl_->plain, impl_->ioc, options, on_text).run(impl_->ioc);
  } catch (const std::exception& ex) {
    return Status::Error(std::string("websocket listen: ") + ex.what());
  }
  return Status::Error("websocket not connected");
}

// Errors are ignored, as the socket may be closed already. Empty optionals are skipped, so connect
// and the destructor can call this without checking.
void WebsocketClient::close() {
  beast::error_code ignored;
  if (impl_->secure) {
    beast::get_lowest_layer(*impl_->secure).socket().close(ignored);
    impl_->secure.reset();
  }
  if (impl_->plain) {
    beast::get_lowest_layer(*impl_->plain).socket().close(ignored);
    impl_->plain.reset();
  }
}

std::unique_ptr<WebsocketClient> get_websocket_object(const std::filesystem::path& agent_root) {
  auto trust = read_websocket_trust(agent_root);
  spdlog::info("websocket TLS options: cert_store={} ca_file={} check_hostname={}",
               trust.cert_store, trust.ca_file ? trust.ca_file->string() : "system",
               trust.check_host_name ? "True" : "False");
  return std::make_unique<WebsocketClient>(std::move(trust));
}

}  // namespace tavo::background
