/*
 * Holds an action until a matching HTTP GET reaches this computer or the time runs out.
 * wait_for_webhook_call reads the record's fields, opens a WebhookListener, waits on its event and
 * turns the outcome into an ActionResult. The listener has one thread that runs an io_context;
 * there State takes waiting connections and hands them to Sessions, which read a request header,
 * answer it and, on a match, set the event for the waiting thread. Sessions and handlers refer
 * back to State, so the thread must be joined before State is destroyed, which the listener's
 * destructor ensures through close().
 */
#include "actions/webhook_action.h"

#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <optional>
#include <thread>

#include "actions/generic_status_scope.h"
#include "actions/script_actions.h"
#include "common/json_fields.h"
#include "common/thread_name.h"
#include "platform/event.h"
#include "platform/sockets.h"

namespace tavo::actions {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

constexpr int kDefaultWebhookPort = 8080;
constexpr const char* kDefaultWebhookBind = "0.0.0.0";
// Matches whatever target is asked for, so a record without a url is released by the first GET.
constexpr const char* kDefaultWebhookUrl = ".*";

// Connections served at once; further callers wait in the listen backlog meanwhile.
constexpr std::size_t kWebhookMaxConnections = 64;
// How long accepting rests when the connections are at their cap or the process is out of
// descriptors: the listening socket stays readable, so waiting on it again would spin.
constexpr std::chrono::milliseconds kWebhookAcceptPause{100};

// Handlers run one at a time on the serving thread, so the session count needs no lock. The
// pattern and the read time-out are set before that thread starts and are only read afterwards;
// the event is what crosses to the waiting thread.
struct WebhookListener::State {
  // Counted by the sessions, which the io_context may still destroy: declared before it.
  std::size_t sessions = 0;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  boost::regex pattern;
  std::chrono::milliseconds read_timeout{};
  platform::InterProcessEvent released;
  std::thread thread;
  bool closed = false;

  void accept_next();
  bool take_waiting();
  void on_release(const std::string& caller, std::string_view target) {
    // Later matching calls are still answered 200, but only the first is logged as the one that
    // released the wait.
    if (released.is_set()) return;
    spdlog::info("webhook call from {} for {} releases the wait", caller, target);
    released.set();
  }
  bool matches(std::string_view target) const {
    try {
      boost::match_results<std::string_view::const_iterator> m;
      // The match is tied to the first character but may end before the target does: "/hook"
      // accepts "/hooked" and "/hook?x=1", but not "/a/hook".
      return boost::regex_search(target.begin(), target.end(), m, pattern, boost::match_continuous);
    } catch (const std::exception& ex) {
      // The engine gives up on a match that grows too costly; such a call does not match.
      spdlog::warn("webhook path not matched: {}", ex.what());
      return false;
    }
  }
};

namespace {

// One connection: one request read within the read time-out, one answer, then closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, WebhookListener::State& owner)
      : stream_(std::move(socket)), owner_(owner) {
    // Counted here and uncounted in the destructor, so the cap applies to living sessions,
    // whatever way they end.
    ++owner_.sessions;
    beast::error_code ec;
    // A caller may already have gone, in which case its address can't be read; the session still
    // runs its course under the name "unknown".
    auto remote = stream_.socket().remote_endpoint(ec);
    caller_ = ec ? std::string("unknown")
                 : remote.address().to_string() + ":" + std::to_string(remote.port());
  }

  ~Session() { --owner_.sessions; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    parser_.header_limit(static_cast<std::uint32_t>(kWebhookHeaderLimit));
    // One deadline covers the whole header, so a caller that sends a byte now and then doesn't
    // extend it.
    stream_.expires_after(owner_.read_timeout);
    // Only the header is read, so a request body is never waited for. The handler's shared pointer
    // is what keeps the session alive; once no operation holds one, the session is destroyed and
    // its socket closes.
    http::async_read_header(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

 private:
  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return answer(http::status::request_header_fields_too_large);
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return;  // nothing (complete) was asked
    }
    if (ec) return answer(http::status::bad_request);
    const auto& request = parser_.get();
    // The method is checked before the path, so a POST gets 501 even where its path would match.
    if (request.method() != http::verb::get) {
      std::string method(request.method_string());
      return answer(http::status::not_implemented, "Unsupported method ('" + method + "')\n");
    }
    std::string_view target(request.target().data(), request.target().size());
    if (!owner_.matches(target)) return answer(http::status::not_found);
    answer(http::status::ok, "Webhook received");
    // This only sets the event. The close() that follows on the waiting thread posts its stop to
    // this thread, so it can't run before this handler has returned, and by then the write of the
    // answer has been started.
    owner_.on_release(caller_, target);
  }

  void answer(http::status status, std::string body = {}) {
    response_.result(status);
    response_.version(11);
    response_.keep_alive(false);
    if (!body.empty()) response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is set.
    response_.prepare_payload();
    // The answer gets a fresh deadline, since reading the header may have used up most of the
    // first. With a time-out of 10 seconds a connection can thus last about 20.
    stream_.expires_after(owner_.read_timeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  beast::tcp_stream stream_;
  WebhookListener::State& owner_;
  std::string caller_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
};

WebhookOpenFailure failure_of(const beast::error_code& ec) {
  // Error numbers have a meaning only within their category, so a number from another one, such as
  // a failed name lookup, isn't compared with system errors.
  bool system = ec.category() == asio::error::get_system_category();
  return {system ? listener_failure_kind(ec.value()) : WebhookOpenFailure::Kind::kOther,
          ec.message()};
}

std::optional<asio::ip::address> address_of(asio::io_context& io, const std::string& bind,
                                            beast::error_code& ec) {
  // A literal address needs no lookup. Anything else is resolved as a host name, which blocks the
  // calling thread; the lookup then overwrites the parse error, so the caller reports why the
  // lookup failed.
  auto address = asio::ip::make_address(bind, ec);
  if (!ec) return address;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(bind, "", ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint().address();
}

}  // namespace

WebhookOpenFailure::Kind listener_failure_kind(int system_error) {
  auto error = std::errc(system_error);
  if (error == std::errc::address_in_use) return WebhookOpenFailure::Kind::kInUse;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return WebhookOpenFailure::Kind::kDenied;
  }
  return WebhookOpenFailure::Kind::kOther;
}

void WebhookListener::State::accept_next() {
  // Waits only until the socket is readable and leaves the accepting to take_waiting(). Each
  // handler arms the next wait or the pause, so the chain goes on until closing the acceptor ends
  // it with an error.
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec) return;  // closed
    if (take_waiting()) return accept_next();
    accept_pause.expires_after(kWebhookAcceptPause);
    accept_pause.async_wait([this](beast::error_code paused) {
      if (!paused) accept_next();
    });
  });
}

// Every connection that waits, each taken close-on-exec and served on its own. False when
// accepting must rest: the connections are at their cap, or accepting failed for want of
// descriptors or memory.
bool WebhookListener::State::take_waiting() {
  for (;;) {
    // Checked before accepting, so that a caller over the cap stays in the backlog instead of
    // being taken and dropped.
    if (sessions >= kWebhookMaxConnections) return false;
    platform::SocketHandle fd = platform::accept_socket(acceptor.native_handle());
    if (fd == platform::kNoSocket) {
      const int error = errno;
      // True sends accept_next() straight back to waiting. EAGAIN means the queue is empty; after
      // an interrupted or aborted accept, callers still queued make the socket readable again at
      // once.
      return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
    }
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(acceptor.local_endpoint(ec).protocol(), static_cast<int>(fd), ec);
    if (ec) continue;
    // start() calls shared_from_this(), so it can't move into the constructor, where no shared
    // pointer owns the session yet.
    std::make_shared<Session>(std::move(socket), *this)->start();
  }
}

// Each failure is returned before the thread starts, so an early return has no thread to join.
std::variant<std::unique_ptr<WebhookListener>, WebhookOpenFailure> WebhookListener::open(
    const std::string& bind, int port, const std::string& url_pattern,
    std::chrono::milliseconds read_timeout) {
  auto state = std::make_unique<State>();
  state->read_timeout = read_timeout;
  try {
    state->pattern = boost::regex(url_pattern, boost::regex::perl);
  } catch (const std::exception& ex) {
    return WebhookOpenFailure{WebhookOpenFailure::Kind::kOther,
                              std::string("invalid url pattern: ") + ex.what()};
  }
  // Also guards the narrowing below: 65536 would wrap to 0, which asks the system for a free port.
  // Port 0 itself is allowed, and port() then tells which one was given.
  if (port < 0 || port > 65535) {
    return WebhookOpenFailure{WebhookOpenFailure::Kind::kOther, "port out of range"};
  }
  beast::error_code ec;
  auto address = address_of(state->io, bind, ec);
  if (!address) return failure_of(ec);
  tcp::endpoint endpoint(*address, static_cast<unsigned short>(port));
  auto protocol = endpoint.protocol();
  platform::SocketHandle fd =
      platform::open_socket(protocol.family(), protocol.type(), protocol.protocol());
  if (fd == platform::kNoSocket) {
    return failure_of(beast::error_code(errno, asio::error::get_system_category()));
  }
  state->acceptor.assign(protocol, static_cast<int>(fd), ec);
  if (ec) return failure_of(ec);
  // A port whose last listener has just gone is taken at once, as servers do; one with a
  // listener still open stays refused.
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return failure_of(ec);
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure_of(ec);
  // take_waiting() accepts until nothing is left; on a blocking socket that last accept would hold
  // up the serving thread and all its sessions.
  state->acceptor.native_non_blocking(true, ec);
  if (ec) return failure_of(ec);
  // Must precede the thread: run() returns at once when the io_context has no pending work.
  state->accept_next();
  // State stays at the same heap address when its unique_ptr moves into the listener, so the
  // thread may keep this plain pointer.
  State* raw = state.get();
  state->thread = std::thread([raw] {
    set_thread_name("webhook");
    raw->io.run();
  });
  return std::unique_ptr<WebhookListener>(new WebhookListener(std::move(state)));
}

WebhookListener::WebhookListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebhookListener::~WebhookListener() { close(); }

// Asks the socket, not the requested number. Call it before close(); on a closed acceptor the
// lookup fails and gives 0.
unsigned short WebhookListener::port() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

Waitable& WebhookListener::released() { return state_->released; }

// Belongs to the owner's thread: on the serving thread it would join itself. A repeated call
// returns at once, as when the destructor follows an explicit close().
void WebhookListener::close() {
  if (state_->closed) return;
  state_->closed = true;
  // Closing on the serving thread keeps the acceptor to one thread.
  asio::post(state_->io, [s = state_.get()] {
    beast::error_code ec;
    s->acceptor.close(ec);
    if (ec) spdlog::warn("closing the webhook listener: {}", ec.message());
    // Closing the acceptor alone would leave run() busy with open sessions until they finished or
    // timed out, and the join below would wait for them.
    s->io.stop();
  });
  if (state_->thread.joinable()) state_->thread.join();
}

WebhookEnv WebhookEnv::system() { return {.clock = &real_clock()}; }

namespace {

std::string text_or(const json& record, const char* key, const char* fallback) {
  auto it = record.find(key);
  // A null counts as absent. Other values that aren't strings are given as JSON text, so the
  // number 80 becomes "80".
  if (it == record.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

ActionResult wait_for_webhook_call(net::TavoApiService& api, const ActionRecord& record,
                                   const WebhookEnv& env) {
  std::string url = text_or(record.json, "url", kDefaultWebhookUrl);
  std::string bind = text_or(record.json, "bind", kDefaultWebhookBind);
  std::int64_t port = kDefaultWebhookPort;
  if (auto it = record.json.find("port"); it != record.json.end() && !it->is_null()) {
    auto given = to_integer(*it, NumberRule{kInt32Range, true, true, true});
    // An unusable port becomes -1, which open() refuses, so the action fails with "Failed to
    // create server on port -1: port out of range". An unusable timeout instead ends the action
    // below, before a listener is opened.
    port = given.ok() ? *given : -1;
  }
  std::int64_t timeout = kDefaultWaitTimeout;
  if (auto it = record.json.find("timeout"); it != record.json.end() && !it->is_null()) {
    auto given = to_integer(*it, NumberRule{kInt32Range, true, true, true});
    if (!given.ok()) {
      spdlog::error("timeout: {}", given.message());
      return {.ok = false,
              .msg = "timeout: " + given.message(),
              .error_code = ACTION_UNKNOWN_EXCEPTION};
    }
    timeout = *given;
  }
  // Zero means no timeout of its own: with a max_runtime of 600 the wait lasts 600 seconds, and
  // with none or 0 it lasts the default. A nonzero timeout is kept even if it exceeds max_runtime.
  if (timeout == 0) {
    timeout =
        record.max_runtime && *record.max_runtime != 0 ? *record.max_runtime : kDefaultWaitTimeout;
  }
  spdlog::info("waiting for a webhook call on {}:{} matching {} for {} seconds", bind, port, url,
               timeout);

  auto opened = WebhookListener::open(bind, static_cast<int>(port), url, env.read_timeout);
  if (auto* failure = std::get_if<WebhookOpenFailure>(&opened)) {
    using Kind = WebhookOpenFailure::Kind;
    std::string msg =
        "Failed to create server on port " + std::to_string(port) + ": " + failure->text;
    spdlog::error("{}", msg);
    const char* code = failure->kind == Kind::kInUse    ? ACTION_WEBHOOK_PORT_IN_USAGE
                       : failure->kind == Kind::kDenied ? ACTION_WEBHOOK_PERMISSION_DENIED
                                                        : ACTION_UNKNOWN_EXCEPTION;
    return {.ok = false, .msg = msg, .error_code = code};
  }
  auto& listener = *std::get<std::unique_ptr<WebhookListener>>(opened);
  if (env.on_listening) env.on_listening(listener.port());

  ActionResult result;
  {
    // Begun only once the listener is open, so a failed open returns without it, and ended with
    // this block, before the result is returned.
    GenericStatusScope status(api, record);
    // A kill from the server does not end the wait: the status sender's kill timer ends the
    // whole action process.
    bool released = env.clock->wait_for(listener.released(),
                                        std::chrono::seconds(std::max<std::int64_t>(timeout, 0)));
    // Frees the port on either outcome before the result is built, rather than when the listener
    // goes out of scope.
    listener.close();
    if (released) {
      result = {.ok = true};
    } else {
      spdlog::warn("no webhook call within {} seconds", timeout);
      result = {.ok = false, .error_code = ACTION_WEBHOOK_TIMEOUT};
    }
  }
  return result;
}

}  // namespace tavo::actions
