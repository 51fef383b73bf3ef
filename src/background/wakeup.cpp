/*
 * Keeps a connection to the wake-up server and calls set_sleep_event when a message asks for it.
 * websocket_subprocess runs reconnect_loop, which starts wakeup_loop once per connection; that
 * picks the host, connects and passes the socket to serve_wakeups, which sends the token and lets
 * classify_wakeup_text judge each message. An error ends one connection, not the loop, and
 * ReconnectSchedule goes only by how long the attempt lasted when it chooses the next wait.
 */
#include "background/wakeup.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/py_repr.h"
#include "config/connection_file.h"
#include "config/deployment.h"

namespace tavo::background {

namespace {

constexpr Seconds kBackoff[] = {Seconds(10), Seconds(30), Seconds(60), Seconds(60), Seconds(300)};
constexpr int kBackoffSteps = sizeof(kBackoff) / sizeof(kBackoff[0]);
constexpr Seconds kShortConnection{60};
constexpr Seconds kNormalReconnect{5};

}  // namespace

WakeupAnswer classify_wakeup_text(const std::string& text) {
  if (text == kInstantWakeup) {
    spdlog::info("wakupe event");
    return WakeupAnswer::kWakeAndListen;
  }
  if (text.starts_with(kJsonDataPrefix)) {
    // sizeof counts the terminating null of the prefix, hence the minus one. This holds only while
    // kJsonDataPrefix is a char array and not a pointer.
    std::string rest = text.substr(sizeof(kJsonDataPrefix) - 1);
    spdlog::info("Websocket got json data {}", py_repr(rest));
    // Parsed for the log only: the prefix alone decides the answer, so text that is not JSON wakes
    // as well.
    auto parsed = nlohmann::json::parse(rest, nullptr, false);
    if (parsed.is_discarded()) {
      spdlog::warn("Failed to parse json data: not a JSON text");
    } else {
      spdlog::info("json data parsed successfully");
    }
    return WakeupAnswer::kWakeAndEnd;
  }
  spdlog::info("Websocket got answer {}", py_repr(text));
  return WakeupAnswer::kIgnore;
}

Seconds ReconnectSchedule::next_wait(Millis connection_duration) {
  // The duration alone decides: 59999 ms counts as a bad connection, 60000 ms as a good one that
  // clears the count.
  if (connection_duration < kShortConnection) {
    ++bad_connections_;
    // Bad connections in a row wait 10, 30, 60, 60 and 300 seconds. From the fifth on, min holds
    // the index at 4 and the wait stays at 300.
    return kBackoff[std::min(bad_connections_, kBackoffSteps) - 1];
  }
  bad_connections_ = 0;
  return kNormalReconnect;
}

std::string wakeup_host(const std::filesystem::path& agent_root) {
  std::optional<std::string> host;
  try {
    host = config::get_config(agent_root).ws_server;
  } catch (const std::exception& ex) {
    spdlog::error("could not read the wake-up host: {}", ex.what());
  }
  // An unreadable configuration, a missing entry and an empty one all lead to the deployment's
  // default host, so a configuration error does not stop the connection attempt.
  if (!host || host->empty()) {
    host = config::deployment().default_ws_host;
    spdlog::info("No ws_server configured, try default {}", *host);
  }
  return *host;
}

Status wakeup_loop(const std::string& token, const std::function<void()>& set_sleep_event,
                   const WakeupOptions& options) {
  spdlog::info("connect to ws server");
  std::string host = wakeup_host(options.agent_root);
  auto ws = get_websocket_object(options.agent_root);
  spdlog::info("ws object created");

  std::string url = "wss://" + host + kWakeupPath;
  Status connected = ws->connect(url);
  if (!connected.ok()) {
    spdlog::error("Unable to connect to websocket server {}: {}", url, connected.message());
    // Plain ws would carry the token unencrypted, so the second attempt needs the deployment's
    // consent. Giving up returns Ok because the failure is already in the log, and
    // websocket_subprocess would log a bad status once more.
    if (!options.allow_plain_websocket) {
      spdlog::info("plain ws:// is not allowed by the deployment; the token goes over wss only");
      return Status::Ok();
    }
    url = "ws://" + host + kWakeupPath;
    spdlog::info("try with fallback url {}", url);
    connected = ws->connect(url);
    if (!connected.ok()) {
      spdlog::error("Unable to connect to websocket server {}: {}", url, connected.message());
      return Status::Ok();
    }
  }
  spdlog::info("Websocket connected to url {}", url);
  return serve_wakeups(*ws, token, set_sleep_event, options.listen);
}

Status serve_wakeups(WebsocketClient& ws, const std::string& token,
                     const std::function<void()>& set_sleep_event, const ListenOptions& listen) {
  // The token is the first message on the connection. If it cannot be sent, nothing is listened
  // for and the status goes back to be logged by websocket_subprocess.
  if (Status sent = ws.send_text(token); !sent.ok()) return sent;
  spdlog::info("token sent");
  spdlog::info("waiting for answer ...");
  return ws.listen(listen, [&](const std::string& text) {
    spdlog::info("Websocket got answer {}", py_repr(text));
    switch (classify_wakeup_text(text)) {
      case WakeupAnswer::kWakeAndListen:
        set_sleep_event();
        break;
      case WakeupAnswer::kWakeAndEnd:
        set_sleep_event();
        // The only answer for which the handler returns false; kWakeAndListen also wakes but
        // returns true, like an ignored message.
        return false;
      case WakeupAnswer::kIgnore:
        break;
    }
    spdlog::debug("waiting for answer ...");
    return true;
  });
}

// one_connection must not throw, since an exception would leave the loop. keep_going is asked
// before each connection, thus after a wait and not during it.
void reconnect_loop(Clock& clock, const std::function<void()>& one_connection,
                    const std::function<bool()>& keep_going) {
  ReconnectSchedule schedule;
  while (keep_going()) {
    MonoTime start = clock.steady_now();
    one_connection();
    auto duration = std::chrono::duration_cast<Millis>(clock.steady_now() - start);
    Seconds wait = schedule.next_wait(duration);
    spdlog::info("Sleep for {} seconds for next try", wait.count());
    clock.sleep_for(wait);
  }
}

void websocket_subprocess(const std::string& token, const std::function<void()>& set_sleep_event,
                          const std::filesystem::path& agent_root) {
  WakeupOptions options;
  options.agent_root = agent_root;
  options.allow_plain_websocket = config::deployment().allow_plain_websocket;
  reconnect_loop(
      real_clock(),
      [&] {
        // Catching here lets a connection that throws be timed and retried like the others;
        // uncaught, the exception would leave reconnect_loop and end the retries.
        try {
          Status s = wakeup_loop(token, set_sleep_event, options);
          if (!s.ok()) spdlog::error("websocket connection ended: {}", s.message());
        } catch (const std::exception& ex) {
          spdlog::error("websocket connection failed: {}", ex.what());
        }
      },
      [] { return true; });
  std::abort();  // the loop above never ends
}

}  // namespace tavo::background
