// The system's services as the tools of its service manager show them: systemd units through
// `systemctl`, launchd jobs through `launchctl` and their property lists. The agent's own unit
// is in platform/service_manager.h.
//
// A service name from outside is checked before any tool sees it, and then reaches the tool as
// one argument of its own.
//
//   ServiceTools tools = default_service_tools();
//   ServiceQuery q = query_service(tools, "cron");
//   ToolOutcome done = control_service(tools, ServiceOperation::kRestart, "cron");
//   auto running = list_services(tools, /*only_running=*/true);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavo::platform {

enum class ServiceOperation { kStart, kStop, kRestart, kEnable, kDisable };

struct ServiceTools {
  std::filesystem::path systemctl;
  std::filesystem::path launchctl;
  // Where launchd job files are looked for, in this order.
  std::vector<std::filesystem::path> job_directories;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// The tools at their usual places on this system.
ServiceTools default_service_tools();

// Refuses a name that is empty, starts with "-", or holds "/", a NUL or another control
// character: such a name could be read by a tool as an option or lead out of a job folder.
Status check_service_name(std::string_view name);

// The name with control characters shown as \xNN, for messages and logs.
std::string printable_service_name(std::string_view name);

struct ServiceQuery {
  bool running = false;
  std::string test_name;
  std::string message;
  std::string details;
};

struct ToolOutcome {
  bool ok = false;
  std::string error;  // the tool's error output or why it could not run
  // A message of its own where the operation's usual wording would mislead.
  std::optional<std::string> message;
};

struct ServiceRecord {
  std::string name;
  std::string state;     // "running" or "stopped"
  bool has_pid = false;  // the system lists the process id (launchd)
  std::optional<std::string> pid;
};

// The name must have passed check_service_name.
ServiceQuery query_service(const ServiceTools& tools, const std::string& name);
ToolOutcome control_service(const ServiceTools& tools, ServiceOperation op,
                            const std::string& name);
// Fails when the tool cannot run or exits with another status than 0.
StatusOr<std::vector<ServiceRecord>> list_services(const ServiceTools& tools, bool only_running);

// Parse steps, pure functions of the tools' documented output.

// `systemctl list-units --type=service --plain --no-legend` lines: UNIT LOAD ACTIVE SUB ...
std::vector<ServiceRecord> parse_systemctl_units(std::string_view text);

// `launchctl list`: a heading line, then "PID<TAB>Status<TAB>Label" with "-" for no process.
std::vector<ServiceRecord> parse_launchctl_list(std::string_view text);

// The `launchctl list` line whose label is exactly `label`; absent when none is.
std::optional<std::string> launchctl_line_of(std::string_view text, std::string_view label);

}  // namespace tavo::platform
