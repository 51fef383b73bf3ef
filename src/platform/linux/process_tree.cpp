#include "platform/process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix/process_table.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage, so the system calls are made
// directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

struct StatLine {
  pid_t ppid = -1;
  char state = '?';
  std::uint64_t start_time = 0;
};

// /proc/<pid>/stat: the command name sits in parentheses and may itself hold blanks and
// parentheses, so the fields are counted from the last ')'.
std::optional<StatLine> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  StatLine s;
  std::string field;
  for (int i = 0; fields >> field; ++i) {
    if (i == 0) s.state = field.empty() ? '?' : field[0];
    if (i == 1) std::from_chars(field.data(), field.data() + field.size(), s.ppid);
    if (i == 19) {
      std::from_chars(field.data(), field.data() + field.size(), s.start_time);
      if (s.state == 'Z' || s.state == 'X' || s.state == 'x') return std::nullopt;
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto s = read_stat(pid);
  if (!s) return std::nullopt;
  return ProcessIdentity{pid, s->start_time};
}

SignalOutcome signal_if_same(const ProcessIdentity& who, int signal) {
  // An open pidfd pins the process: once the identity is checked through it, the signal
  // reaches that very process even if its id is reused a moment later.
  UniqueFd pidfd(pidfd_open(who.pid));
  if (!pidfd.valid() && errno == ESRCH) return SignalOutcome::kGone;
  auto now = process_identity(who.pid);
  if (!now || (who.start_time != 0 && now->start_time != who.start_time)) {
    return SignalOutcome::kGone;
  }
  int rc = pidfd.valid() ? pidfd_send_signal(pidfd.get(), signal) : ::kill(who.pid, signal);
  if (rc == 0) return SignalOutcome::kSent;
  return errno == ESRCH ? SignalOutcome::kGone : SignalOutcome::kFailed;
}

namespace internal {

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    auto [stop, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || stop != end) continue;
    if (auto s = read_stat(pid)) out.push_back({{pid, s->start_time}, s->ppid});
  }
  ::closedir(dir);
  return out;
}

}  // namespace internal

}  // namespace tavo::platform
