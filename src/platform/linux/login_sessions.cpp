#include "platform/login_sessions.h"

#include <paths.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/utmp_records.h"

namespace tavo::platform {

namespace linux_utmp {

namespace {

// The fields of a record are fixed-size arrays, NUL-terminated only when shorter.
template <size_t N>
std::string field(const char (&chars)[N]) {
  return std::string(chars, ::strnlen(chars, N));
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_console_line(std::string_view line) {
  if (line == "console" || line.starts_with(":") || line.starts_with("seat")) return true;
  return line.starts_with("tty") && all_digits(line.substr(3));
}

std::vector<LoginLine> login_lines(const std::vector<utmpx>& records, WallTime now,
                                   const LastInput& last_input) {
  std::vector<LoginLine> lines;
  std::vector<std::string> line_names;  // the utmp line of each login, to end it
  for (const utmpx& r : records) {
    std::string line = field(r.ut_line);
    if (r.ut_type == DEAD_PROCESS) {
      for (size_t i = 0; i < lines.size();) {
        if (line_names[i] == line) {
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
          line_names.erase(line_names.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      continue;
    }
    if (r.ut_type != USER_PROCESS) continue;
    LoginLine login;
    login.username = field(r.ut_user);
    if (login.username.empty()) continue;
    login.terminal = line;
    login.login_pid = r.ut_pid;
    if (r.ut_tv.tv_sec > 0) {
      login.logon_time = WallTime(std::chrono::seconds(r.ut_tv.tv_sec));
    }
    std::string host = field(r.ut_host);
    // A local graphical login names its display as the host.
    if (!host.starts_with(":")) login.remote_host = host;
    login.is_console = is_console_line(line) || (host.starts_with(":") && !line.empty());
    if (auto seen = last_input ? last_input(line) : std::nullopt) {
      auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *seen).count();
      login.idle_seconds = std::max<std::int64_t>(0, idle);
    }
    lines.push_back(std::move(login));
    line_names.push_back(std::move(line));
  }
  return lines;
}

}  // namespace linux_utmp

namespace {

// A terminal's last input is the access time of its device, as `who -u` reads it.
std::optional<WallTime> terminal_last_input(const std::string& line) {
  if (line.empty() || line.find("..") != std::string::npos) return std::nullopt;
  std::string device = "/dev/" + line;
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return WallTime(std::chrono::seconds(st.st_atim.tv_sec));
}

}  // namespace

StatusOr<std::vector<LoginLine>> read_login_lines(const LoginSource& source, WallTime now) {
  std::string path = source.utmp.empty() ? std::string(_PATH_UTMPX) : source.utmp.string();
  // The utmp functions read a file they cannot open as an empty one.
  if (::access(path.c_str(), R_OK) != 0) {
    // A system without login records (a container) has nobody logged on.
    if (errno == ENOENT) return std::vector<LoginLine>{};
    return Status::Error("cannot read the login records " + path + ": " + std::strerror(errno));
  }
  std::vector<utmpx> records;
  {
    // The utmp functions keep one open file per process.
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (::utmpxname(path.c_str()) != 0) {
      return Status::Error("cannot use the login records " + path);
    }
    ::setutxent();
    while (utmpx* r = ::getutxent()) records.push_back(*r);
    ::endutxent();
  }
  return linux_utmp::login_lines(records, now, terminal_last_input);
}

// Linux tells no lock state of the screen without a session manager's bus.
ConsoleSession read_console_session() { return {}; }

const char* logon_event_name() { return "LinuxLogon"; }

}  // namespace tavo::platform
