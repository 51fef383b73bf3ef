/*
 * Reports who is logged in by running system tools and passing their output to the parsers: who
 * for login lines, ioreg for the console user.
 */
#include "platform/login_sessions.h"

#include <cstdlib>

#include "platform/macos/plist_readers.h"
#include "platform/macos/who_output.h"
#include "platform/tool_runner.h"

namespace tavo::platform {

StatusOr<std::vector<LoginLine>> read_login_lines(const LoginSource&, WallTime now) {
  auto run = run_tool({.argv = {"/usr/bin/who", "-u"}});
  if (!run.ok()) return Status::Error("Failed to run who -u: " + run.message());
  if (run->exit_status != 0) {
    return Status::Error("Failed to run who -u: exit status " + std::to_string(run->exit_status));
  }
  return macos_who::parse_who_u(run->out, now);
}

ConsoleSession read_console_session() {
  auto run = run_tool({.argv = {"/usr/sbin/ioreg", "-n", "Root", "-d1", "-a"}});
  // No console user and a failed ioreg look the same to the caller: an empty session.
  if (!run.ok() || run->exit_status != 0 || run->out.empty()) return {};
  return macos_plist::console_session_of(run->out);
}

const char* logon_event_name() { return "MacOSLogon"; }

}  // namespace tavo::platform
