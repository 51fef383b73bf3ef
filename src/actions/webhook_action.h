// The webhook wait: a job pauses until another system calls this computer over plain HTTP.
//
// The action opens a small listener on `bind`:`port`, answers every call on its own, and is
// released by the first GET whose path (with its query) matches the regular expression `url`
// from its first character:
//
//   GET  /hook/abc?x=1   -> 200 "Webhook received", released     (url "/hook")
//   GET  /other          -> 404, keeps waiting
//   POST /hook           -> 501, keeps waiting
//
//   ActionResult r = wait_for_webhook_call(api, record);
//   // r.error_code: absent (released), ACTION_TIMEOUT, ACTION_WEBHOOK_PORT_IN_USAGE,
//   //               ACTION_WEBHOOK_PERMISSION_DENIED or ACTION_UNKNOWN_EXCEPTION
//
// A caller that sends nothing, or sends slowly, is cut off after a read time-out and holds up
// no one else; a request line and headers beyond 8 KiB are answered 431, a malformed request
// 400. The expression is matched by an engine whose work per match is bounded, so neither a
// long path nor a hostile expression can exhaust the stack or the processor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "actions/action_result.h"
#include "common/action_record.h"
#include "common/clock.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr const char* ACTION_WEBHOOK_TIMEOUT = "ACTION_TIMEOUT";
inline constexpr const char* ACTION_WEBHOOK_PORT_IN_USAGE = "ACTION_WEBHOOK_PORT_IN_USAGE";
inline constexpr const char* ACTION_WEBHOOK_PERMISSION_DENIED = "ACTION_WEBHOOK_PERMISSION_DENIED";
inline constexpr std::size_t kWebhookHeaderLimit = 8 * 1024;
inline constexpr std::chrono::seconds kWebhookReadTimeout{10};

// Why a listener could not be opened, and the system's text for it.
struct WebhookOpenFailure {
  enum class Kind { kInUse, kDenied, kOther } kind = Kind::kOther;
  std::string text;
};

// The kind of a failure to open the listener, from the system's error number.
WebhookOpenFailure::Kind listener_failure_kind(int system_error);

// The listener: serves on a thread of its own from `open` until `close` (or destruction).
class WebhookListener {
 public:
  static std::variant<std::unique_ptr<WebhookListener>, WebhookOpenFailure> open(
      const std::string& bind, int port, const std::string& url_pattern,
      std::chrono::milliseconds read_timeout = kWebhookReadTimeout);
  ~WebhookListener();
  WebhookListener(const WebhookListener&) = delete;
  WebhookListener& operator=(const WebhookListener&) = delete;

  unsigned short port() const;
  // Set by the first matching call.
  Waitable& released();
  // Stops serving and closes the socket; calls already answered stay answered.
  void close();

  struct State;

 private:
  explicit WebhookListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct WebhookEnv {
  Clock* clock = &real_clock();
  std::chrono::milliseconds read_timeout = kWebhookReadTimeout;
  // Told the port once the listener is open (tests listen on port 0).
  std::function<void(unsigned short)> on_listening;

  static WebhookEnv system();
};

ActionResult wait_for_webhook_call(net::TavoApiService& api, const ActionRecord& record,
                                   const WebhookEnv& env = WebhookEnv::system());

}  // namespace tavo::actions
