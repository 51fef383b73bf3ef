#include "platform/child_launcher.h"

namespace tavo::platform {

// macOS has no process descriptors to watch another process's child with: children are
// executed there.
StatusOr<pid_t> start_child_launcher() {
  return Status::Error("child launcher: not available on this system");
}

void stop_child_launcher() {}

namespace internal {

std::optional<LaunchedChild> launch_child(const LaunchRequest&) { return std::nullopt; }

std::optional<int> launched_exit_status(pid_t, Millis) { return std::nullopt; }

void await_launched_exit(pid_t, Millis) {}

UniqueFd open_process_descriptor(pid_t) { return UniqueFd(); }

bool child_launcher_running() { return false; }

int run_child_launcher(int, char**) { return 2; }

}  // namespace internal

}  // namespace tavo::platform
