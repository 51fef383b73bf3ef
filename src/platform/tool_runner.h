// Runs a system tool (systemctl, launchctl ...) to its end and gives back what it printed.
//
// The tool gets its arguments as a list (no shell ever reads them), its standard input is
// empty, its output is bounded and it is killed once its time-out has passed.
//
//   auto run = run_tool({.argv = {"/bin/systemctl", "is-active", "--", name}});
//   if (run.ok() && run->exit_status == 0) use(run->out);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavo::platform {

struct ToolCall {
  std::vector<std::string> argv;  // argv[0] is the tool's path, not searched
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t output_limit = 1 << 20;  // per stream; the rest is read and dropped
};

struct ToolRun {
  int exit_status = -1;  // the exit code, or the negative signal number
  std::string out;       // UTF-8 with undecodable bytes replaced
  std::string err;
  bool truncated = false;  // a stream went over the limit
};

// Fails when the tool cannot be started or does not end within its time-out (it is then
// killed); the message says which.
StatusOr<ToolRun> run_tool(const ToolCall& call);

}  // namespace tavo::platform
