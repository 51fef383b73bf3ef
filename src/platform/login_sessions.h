// The users logged on to this machine, one line per login as the system lists them (utmp on
// Linux, `who -u` on macOS), and the user in front of the screen with its lock state.
//
//   auto lines = read_login_lines({.utmp = settings.utmp_path}, clock.now());
//   if (!lines.ok()) skip_this_poll(lines.message());  // never "everybody logged off"
//   ConsoleSession console = read_console_session();
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace tavo::platform {

struct LoginLine {
  std::string username;
  std::string terminal;  // "console", "ttys001", "pts/0" ...
  std::optional<WallTime> logon_time;
  // Seconds since the last input on the terminal; absent when unknown (or too long ago to say).
  std::optional<std::int64_t> idle_seconds;
  std::int64_t login_pid = 0;
  std::string remote_host;  // empty for a local login
  bool is_console = false;  // a login at the machine's own screen and keyboard
};

// The user of the machine's own screen; an empty user name when there is none or it is unknown.
struct ConsoleSession {
  std::string user_name;
  std::int64_t session_id = 0;
  bool on_console = false;
  bool locked = false;
};

struct LoginSource {
  // The login records file where the system keeps one (utmp); empty: the system's own.
  std::filesystem::path utmp;
};

// Fails when the list cannot be read (the tool fails, the file is unreadable): the caller must
// not take that for a machine nobody is logged on to.
StatusOr<std::vector<LoginLine>> read_login_lines(const LoginSource& source, WallTime now);

// The console user where the system tells it; empty otherwise.
ConsoleSession read_console_session();

// The `event` name of this system's logon events, e.g. "MacOSLogon".
const char* logon_event_name();

// The numeric id of a user of the user database; absent when the database does not know it.
std::optional<std::int64_t> user_id_of(const std::string& name);

}  // namespace tavo::platform
