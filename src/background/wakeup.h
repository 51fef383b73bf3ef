// The wake-up child: holds one websocket to the wake-up server and sets the service's sleep
// event when the server says that work is waiting, so the main loop polls at once.
//
//   websocket_subprocess(token, [&] { setter.set(); }, agent_root);  // never returns
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "background/websocket_client.h"
#include "common/clock.h"
#include "common/result.h"

namespace tavo::background {

inline constexpr char kWakeupPath[] = "/tavo-agent-api/folvane/wakeupservice";
inline constexpr char kInstantWakeup[] = "instantWakeup";
inline constexpr char kJsonDataPrefix[] = "jsonData:";

// What one frame from the wake-up server asks for.
enum class WakeupAnswer { kIgnore, kWakeAndListen, kWakeAndEnd };
WakeupAnswer classify_wakeup_text(const std::string& text);

// The wait before the next connection: after a connection shorter than a minute the next entry
// of 10, 30, 60, 60, 300 seconds (300 from then on), after a longer one 5 seconds.
class ReconnectSchedule {
 public:
  Seconds next_wait(Millis connection_duration);

 private:
  int bad_connections_ = 0;
};

struct WakeupOptions {
  std::filesystem::path agent_root;
  bool allow_plain_websocket = false;
  ListenOptions listen;
};

// The wake-up host: `ws_server` of the connection file, else the deployment's default.
std::string wakeup_host(const std::filesystem::path& agent_root);

// One connection: connect, identify with the token, listen. Ok when it ended in order (no
// handshake succeeded, or a "jsonData:" message came); an error when it broke.
Status wakeup_loop(const std::string& token, const std::function<void()>& set_sleep_event,
                   const WakeupOptions& options);

// On a connected client: identify with the token, then listen and wake the service.
Status serve_wakeups(WebsocketClient& ws, const std::string& token,
                     const std::function<void()>& set_sleep_event, const ListenOptions& listen);

// Runs `one_connection` again and again, waiting by the schedule between runs, while
// `keep_going` says so.
void reconnect_loop(Clock& clock, const std::function<void()>& one_connection,
                    const std::function<bool()>& keep_going);

// The body of the child process; never returns.
[[noreturn]] void websocket_subprocess(const std::string& token,
                                       const std::function<void()>& set_sleep_event,
                                       const std::filesystem::path& agent_root);

}  // namespace tavo::background
