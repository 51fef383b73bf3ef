/*
 * Looks up, signals and lists processes, identifying each by pid and start time so that a reused
 * pid is not taken for the old process. The lookups and the list go through bsd_info, so they
 * agree on which processes count as alive.
 */
#include "platform/process_tree.h"

#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/proc_info.h>

#include <cerrno>

#include "platform/posix/process_table.h"

namespace tavo::platform {

namespace {

// Gives nothing when the process is gone, cannot be read or is a zombie that has ended but not
// been reaped.
std::optional<proc_bsdinfo> bsd_info(pid_t pid) {
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  if (info.pbi_status == SZOMB) return std::nullopt;
  return info;
}

// Microseconds since the epoch: 5 seconds and 20 microseconds give 5000020.
std::uint64_t start_of(const proc_bsdinfo& info) {
  return info.pbi_start_tvsec * 1000000ull + info.pbi_start_tvusec;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto info = bsd_info(pid);
  if (!info) return std::nullopt;
  return ProcessIdentity{pid, start_of(*info)};
}

// Without pidfds the check and the signal are two steps; the window is the time between
// two system calls.
SignalOutcome signal_if_same(const ProcessIdentity& who, int signal) {
  auto now = process_identity(who.pid);
  // A start time of 0 means unknown, and then the pid alone decides.
  if (!now || (who.start_time != 0 && now->start_time != who.start_time)) {
    return SignalOutcome::kGone;
  }
  if (::kill(who.pid, signal) == 0) return SignalOutcome::kSent;
  return errno == ESRCH ? SignalOutcome::kGone : SignalOutcome::kFailed;
}

namespace internal {

std::vector<ProcessEntry> list_processes() {
  std::vector<pid_t> pids(4096);
  int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  std::vector<ProcessEntry> out;
  for (int i = 0; i < n && i < static_cast<int>(pids.size()); ++i) {
    if (auto info = bsd_info(pids[i])) {
      out.push_back({{pids[i], start_of(*info)}, static_cast<pid_t>(info->pbi_ppid)});
    }
  }
  return out;
}

}  // namespace internal

}  // namespace tavo::platform
