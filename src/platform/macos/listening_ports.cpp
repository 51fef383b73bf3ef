#include "platform/listening_ports.h"

#include "platform/macos/lsof_output.h"
#include "platform/tool_runner.h"

namespace tavo::platform {

// macOS keeps its socket table behind libproc, one process at a time; lsof walks it for all
// processes and prints each socket with its owner.
StatusOr<std::vector<ListeningPort>> listening_ports(PortProtocol protocol) {
  ToolCall call{.argv = {"/usr/sbin/lsof"}, .timeout = std::chrono::seconds(30)};
  for (const char* arg : macos_lsof::kLsofArgs) call.argv.push_back(arg);
  auto run = run_tool(call);
  if (!run.ok()) return Status::Error("Failed to run lsof: " + run.message());
  // lsof ends with 1 when it found nothing to list.
  if (run->exit_status != 0 && !(run->exit_status == 1 && run->out.empty())) {
    return Status::Error("lsof ended with status " + std::to_string(run->exit_status) + ": " +
                         run->err);
  }
  return macos_lsof::parse_lsof_ports(run->out, protocol);
}

}  // namespace tavo::platform
