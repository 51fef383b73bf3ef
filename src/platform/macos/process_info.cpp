#include "platform/process_info.h"

#include <limits.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <stdlib.h>

#include <vector>

namespace tavo::platform {

namespace {

std::filesystem::path read_executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  if (!realpath(buf.data(), resolved)) return std::filesystem::path(buf.data());
  return std::filesystem::path(resolved);
}

// Read while the process starts, as on Linux: the path stays the agent's own even after an
// upgrade has replaced the file.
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

const char* host_os_name() { return "MacOS"; }
const char* os_description() { return "posix / Darwin"; }
bool has_logon_event_listener() { return true; }

void release_free_memory() { malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace tavo::platform
