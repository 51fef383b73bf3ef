#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/linux/proc_stat.h"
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

}  // namespace

namespace internal {

// The whole file: a command name may hold a line break, so the first line can end inside it.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  auto s = parse_proc_stat(content);
  if (!s || s->state == 'Z' || s->state == 'X' || s->state == 'x') return std::nullopt;
  return s;
}

// The command name sits in parentheses and may itself hold blanks and parentheses, so the
// fields are counted from the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view content) {
  auto close = content.rfind(')');
  auto open = content.find('(');
  if (close == std::string_view::npos || open == std::string_view::npos || open > close) {
    return std::nullopt;
  }
  std::istringstream fields(std::string(content.substr(close + 1)));
  ProcStat s;
  s.name = std::string(content.substr(open + 1, close - open - 1));
  std::string field;
  for (int i = 0; fields >> field; ++i) {
    if (i == 0) s.state = field[0];
    if (i == 1) std::from_chars(field.data(), field.data() + field.size(), s.ppid);
    if (i == 19) {
      std::from_chars(field.data(), field.data() + field.size(), s.start_time);
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace internal

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto s = internal::read_stat(pid);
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
    if (auto s = internal::read_stat(pid)) out.push_back({{pid, s->start_time}, s->ppid});
  }
  ::closedir(dir);
  return out;
}

}  // namespace internal

}  // namespace tavo::platform
