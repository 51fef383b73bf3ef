// Killing a process together with everything it started, without ever hitting an unrelated
// process that happens to reuse an old process id.
//
// A process is named by its id and its start time; every signal is preceded by a check that
// the id still belongs to the same process (on Linux through a pidfd, so the check and the
// signal cannot be separated by a reuse of the id).
//
//   auto tree = process_and_descendants(pid);     // pid first, then its descendants
//   kill_process_tree(tree, {.passes = 59});       // SIGKILL until all are gone
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavo::platform {

struct ProcessIdentity {
  pid_t pid = -1;
  std::uint64_t start_time = 0;  // in the kernel's own unit; 0: unknown
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a live process; std::nullopt when no such process exists or it has
// already ended (a zombie counts as ended).
std::optional<ProcessIdentity> process_identity(pid_t pid);

// `pid` followed by all its descendants at this moment, parents before children. When `pid`
// has already gone, the list holds it alone (with an unknown start time).
std::vector<ProcessIdentity> process_and_descendants(pid_t pid);

enum class SignalOutcome { kSent, kGone, kFailed };

// Sends `signal` to the process if it is still the one `who` names.
SignalOutcome signal_if_same(const ProcessIdentity& who, int signal);

// Kills the process at once (SIGKILL on POSIX) if it is still the one `who` names.
SignalOutcome kill_if_same(const ProcessIdentity& who);

struct KillTreeOptions {
  int passes = 59;                        // at most this many passes over the list
  std::chrono::milliseconds pause{1000};  // between passes that leave processes
  // Replaces the pause (tests); returns false to give up early.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// SIGKILL to every listed process that still exists, in passes, until none is left or the
// passes are used up; the processes left are returned. Each pass also picks up children that
// listed processes started meanwhile.
std::vector<ProcessIdentity> kill_process_tree(std::vector<ProcessIdentity> tree,
                                               const KillTreeOptions& options = {});

}  // namespace tavo::platform
