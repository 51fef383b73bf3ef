// The child launcher: a small process the service starts once, which forks the agent's children
// on request instead of the service executing the agent anew for each. The libraries are loaded
// and relocated once, in the launcher, so a child starts in about a millisecond, and the pages
// it does not write stay shared with the launcher and its other children.
//
// A launched child gets what an executed one gets (child_process.h): its inputs on descriptor 3
// and the shared integers and the event setter after it, nothing else; a process group of its
// own; no blocked signal and the default handling of the signals the agent changes; the
// service's working directory; and the same command line, so that tools see
// "tavo-agent --tavo-child actions ...". The launcher tells the service when a child has
// ended and with what status; the service learns of the end itself through a process
// descriptor, so that a child still ends visibly when the launcher is gone.
//
// Where there is no launcher (not started, gone, or the executable replaced since it started,
// as by an update), start_child executes the agent as before.
//
//   auto launcher = start_child_launcher();   // once, in the service, after the working directory
//   auto child = start_child(spec);           // now forked by the launcher
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

// Starts the launcher for this process's children; its process id. An error where the system
// has no launcher (children are then executed).
StatusOr<pid_t> start_child_launcher();

// Lets the launcher go and waits for it to end; children it started go on. For tests.
void stop_child_launcher();

namespace internal {

inline constexpr const char* kLauncherMode = "launcher";

struct LaunchRequest {
  std::string mode;
  int input_fd = -1;   // the child's descriptor 3
  int shared_fd = -1;  // then these, when given
  int event_fd = -1;
  bool end_with_parent = false;
};

struct LaunchedChild {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child has ended
};

// The child forked by the launcher, or std::nullopt when there is no usable launcher.
std::optional<LaunchedChild> launch_child(const LaunchRequest& request);

// The wait status the launcher reported for its child `pid` (taken: asked once), waiting at most
// `timeout` for it; std::nullopt when none came (the launcher is gone).
std::optional<int> launched_exit_status(pid_t pid, Millis timeout);

// Returns once the launcher has reported the end of `pid` (the status stays to be taken), the
// launcher is gone, or `timeout` has passed.
void await_launched_exit(pid_t pid, Millis timeout);

// A descriptor that turns readable once the process `pid` has ended; invalid where the
// system has none.
UniqueFd open_process_descriptor(pid_t pid);

// Whether a launcher is there to report the ends of its children.
bool child_launcher_running();

// The launcher's own main, entered through dispatch_child_mode.
int run_child_launcher(int argc, char** argv);

// Runs, once, the launcher preparations registered for `mode` ("" for those at its start).
void prepare_launcher_for(std::string_view mode);

}  // namespace internal

}  // namespace tavo::platform
