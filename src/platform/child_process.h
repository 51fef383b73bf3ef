// Child processes of the agent: the agent re-executes its own executable with an internal
// mode word, so every child runs the same code in a fresh process; in the service, a launcher
// forks them instead, ready to run (child_launcher.h).
//
// Inputs (server configuration, token, action record, running-jobs list) travel over a
// pipe as length-prefixed frames, never on the command line or in the environment. A child
// can also get the two shared integers and the setter end of the sleep event; nothing
// else is inherited (every other descriptor is close-on-exec). Each child leads a process
// group of its own so that it can be killed together with everything it started.
//
// Parent:
//   ChildSpec spec{.mode = "actions", .inputs = {config_json, action_json, token}};
//   spec.shared = shared_ints;
//   auto child = start_child(spec);
//   child->wait_for(std::chrono::seconds(30));
//
// Child (registered once, dispatched from main):
//   register_child_mode("actions", [](ChildContext& ctx) { ...; return 0; });
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "platform/event.h"
#include "platform/shared_ints.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

// The first argument that marks a child process; the second is the mode word.
inline constexpr const char* kChildArgument = "--tavo-child";

struct ChildSpec {
  std::string mode;
  std::vector<std::string> inputs;
  std::shared_ptr<SharedInts> shared;        // optional
  const InterProcessEvent* event = nullptr;  // optional: the child may set it
  // Keep the input pipe open after the inputs, so the child sees end-of-file exactly when
  // the parent process is gone (used by the long-lived background children).
  bool lifeline = false;
  // The child ends, together with what it started, as soon as the parent process has ended
  // for whatever reason (a crash, a kill, a service manager that stops only the main process).
  // Implies `lifeline`.
  bool end_with_parent = false;
  std::filesystem::path executable;  // empty: this process's own executable
};

class ChildProcess {
 public:
  // An executed child. `pidfd`, where the system has process descriptors, turns readable once
  // the child has ended.
  ChildProcess(pid_t pid, UniqueFd lifeline, UniqueFd pidfd = UniqueFd())
      : pid_(pid), lifeline_(std::move(lifeline)), pidfd_(std::move(pidfd)) {}
  // A child forked by the launcher (child_launcher.h): not this process's own child, so its
  // end is seen through `pidfd` and its status comes from the launcher.
  struct Launched {};
  ChildProcess(Launched, pid_t pid, UniqueFd pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)), launched_(true) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True while the child has not exited (reaps it once it has).
  bool is_alive();
  // Waits in real time; true when the child exited within the timeout.
  bool wait_for(Millis timeout);
  // Returns once the child has ended or `timeout` has passed, whichever is first, without
  // collecting it: for callers that look with is_alive under a lock of their own and pause
  // between looks without it. Safe beside the other calls, but not beside a move or the end.
  void await_end(Millis timeout) const;
  // Exit status once exited: the exit code, or 128 + signal number.
  std::optional<int> exit_code() const { return exit_code_; }
  // SIGKILL to the child's whole process group, then reaps the child.
  void kill_tree();
  // Keeps the parent's end of the input pipe open until the child is done with.
  void keep_lifeline(UniqueFd lifeline) { lifeline_ = std::move(lifeline); }

 private:
  // How long a launched child's status may take to come once the child has ended.
  static constexpr Millis kLaunchedStatusWait = Millis(5000);

  void reap(int status);
  void collect_launched();

  pid_t pid_ = -1;
  UniqueFd lifeline_;
  UniqueFd pidfd_;
  bool launched_ = false;
  std::optional<int> exit_code_;
};

StatusOr<std::unique_ptr<ChildProcess>> start_child(const ChildSpec& spec);

// What a child receives from its parent.
struct ChildContext {
  std::string mode;
  std::vector<std::string> inputs;
  std::shared_ptr<SharedInts> shared;  // when the parent gave them
  std::unique_ptr<EventSetter> event;  // when the parent gave it
  UniqueFd lifeline;                   // readable end of the input pipe

  // Blocks until the parent process has ended (needs ChildSpec::lifeline).
  void wait_for_parent_exit();
};

using ChildMain = std::function<int(ChildContext&)>;

void register_child_mode(const std::string& mode, ChildMain main);

// Work the child launcher does once before it forks any child, such as setting up libraries
// whose state every child would otherwise build for itself. It must start no thread. With
// `before_mode`, the work waits until the first child of that mode is asked for: what only
// those children use stays out of the children forked before (the long-running ones, which
// would copy the pages they share with it as they write near it).
void register_launcher_preparation(std::function<void()> prepare, std::string before_mode = {});

// Called first thing in main: when argv marks a child, runs its mode and returns its exit
// code; otherwise std::nullopt and the process goes on as it was started.
std::optional<int> dispatch_child_mode(int argc, char** argv);

// Test binaries use the same entry for their own trivial child modes.
inline std::optional<int> run_test_child_mode(int argc, char** argv) {
  return dispatch_child_mode(argc, argv);
}

}  // namespace tavo::platform
