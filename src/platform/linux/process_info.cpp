#include "platform/process_info.h"

#include <malloc.h>

#include <system_error>

namespace tavo::platform {

namespace {

std::filesystem::path read_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Read while the process starts: a package upgrade later renames a new file over the
// executable, and /proc/self/exe then names the old, deleted one (".../tavo-agent (deleted)"),
// which no child can be started from. The path itself names the new file.
const std::filesystem::path& executable_at_start() {
  static const std::filesystem::path path = read_executable_path();
  return path;
}
[[maybe_unused]] const bool kReadAtStart = !executable_at_start().empty();

}  // namespace

std::filesystem::path executable_path() { return executable_at_start(); }

std::filesystem::path agent_root_directory() {
  return executable_path().parent_path().parent_path();
}

const char* host_os_name() { return "Linux"; }
const char* os_description() { return "posix / Linux"; }
bool has_logon_event_listener() { return false; }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace tavo::platform
