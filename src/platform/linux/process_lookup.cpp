#include "platform/process_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/linux/proc_stat.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

namespace {

// The kernel keeps 15 bytes of a command name; a name of that length may have been cut.
constexpr size_t kCommandNameLimit = 15;

// The first word of the command line, up to 4 KiB; empty for kernel threads.
std::string first_argument(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  return std::string(buf, ::strnlen(buf, static_cast<size_t>(n)));
}

// The name the process is listed under: the command name, or, when the kernel cut it, the
// last component of the first argument that it is the beginning of.
std::string listed_name(pid_t pid, const std::string& command_name) {
  if (command_name.size() < kCommandNameLimit) return command_name;
  std::string arg = first_argument(pid);
  auto slash = arg.rfind('/');
  std::string base = slash == std::string::npos ? arg : arg.substr(slash + 1);
  return base.starts_with(command_name) ? base : command_name;
}

}  // namespace

std::optional<ProcessIdentity> first_process_named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::nullopt;
  std::optional<ProcessIdentity> found;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const char* text = entry->d_name;
    const char* end = text + std::strlen(text);
    auto [stop, ec] = std::from_chars(text, end, pid);
    if (ec != std::errc() || stop != end || pid <= 0) continue;
    auto s = internal::read_stat(pid);
    // A cut command name is a prefix of the full one; only then is the command line read.
    if (!s || !name.starts_with(s->name)) continue;
    if (listed_name(pid, s->name) == name) {
      found = ProcessIdentity{pid, s->start_time};
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace tavo::platform
