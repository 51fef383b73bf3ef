// The logon-event child: polls who is logged on, derives logons, logoffs and screen locks from
// the difference between two polls, and reports the session list with the new events to the
// server at once when something happened and otherwise as an hourly heartbeat.
//
//   LogonListener listener({.clock = &real_clock(), .enumerate = enumerate, .send = send});
//   bool token_still_usable = listener.start_listener();
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "platform/login_sessions.h"

namespace tavo::background {

// One logged-on user, as the server stores it. The members the system has nothing for stay
// null on the wire.
struct SessionRecord {
  std::optional<std::string> client_address;  // remote host of the primary login
  std::optional<std::string> connect_time;    // earliest logon, local time with offset
  std::string current_time;                   // the poll, UTC
  std::optional<std::string> domain;          // the host name
  bool is_remote = false;
  std::optional<std::string> last_input_time;  // UTC
  std::string protocol_type;                   // "Console", "Remote" or "Terminal"
  std::optional<std::string> session_flags;    // "Locked" / "Unlocked" of the console user
  std::int64_t session_id = 0;
  std::optional<std::string> user_name;
  std::string win_station_name;  // terminal of the primary login
};

nlohmann::ordered_json to_json(const SessionRecord& session);

struct LogonEvent {
  std::string create_time;  // local, no offset
  std::string username;
  std::string type;  // "Logon", "Logoff", "DisplayLock", "DisplayUnlock"
  std::string terminal;
  std::optional<std::string> client_address;
};

nlohmann::ordered_json to_json(const LogonEvent& event);

inline constexpr size_t kMaxDomainLength = 50;

using UserIdLookup = std::function<std::optional<std::int64_t>(const std::string& name)>;

// One record per user, in the order of the users' first lines.
std::vector<SessionRecord> build_sessions(const std::vector<platform::LoginLine>& lines,
                                          const platform::ConsoleSession& console, WallTime now,
                                          const std::optional<std::string>& host_name,
                                          const UserIdLookup& user_id);

// The events between two polls: logons in current order, logoffs in previous order (built
// from the previous record), then lock changes of the users present in both.
std::vector<LogonEvent> detect_events(const std::vector<SessionRecord>& previous,
                                      const std::vector<SessionRecord>& current, WallTime when);

nlohmann::ordered_json logon_payload(const std::vector<LogonEvent>& events,
                                     const std::vector<SessionRecord>& sessions);

struct SendOutcome {
  bool token_usable = false;
  bool request_ok = false;
};

struct LogonListenerOptions {
  Clock* clock = nullptr;
  // Fails when the sessions could not be read: that poll is skipped, never taken for an empty
  // machine.
  std::function<StatusOr<std::vector<SessionRecord>>()> enumerate;
  std::function<SendOutcome(const nlohmann::ordered_json& payload)> send;
  Seconds poll_interval{15};
  Seconds first_report_interval{120};
  std::chrono::minutes heartbeat{60};
};

class LogonListener {
 public:
  explicit LogonListener(LogonListenerOptions options);
  // Polls until a report finds the token no longer usable; returns whether it still is.
  bool start_listener();

 private:
  LogonListenerOptions options_;
};

// The body of the child process.
int logon_event_listener_subprocess(const std::string& server_config, const std::string& token);

}  // namespace tavo::background
