#include "platform/process_info.h"

#include <limits.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <stdlib.h>

#include <vector>

#include "platform/posix/executable_path.h"

namespace tavo::platform {

namespace internal {

std::filesystem::path read_executable_path() {
  uint32_t size = 0;
  // With no room given, this call only stores the needed length in size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  // If links cannot be resolved, the path as reported is still returned.
  if (!realpath(buf.data(), resolved)) return std::filesystem::path(buf.data());
  return std::filesystem::path(resolved);
}

}  // namespace internal

const char* host_os_name() { return "MacOS"; }
const char* os_description() { return "posix / Darwin"; }
bool has_logon_event_listener() { return true; }

void release_idle_memory() { malloc_zone_pressure_relief(nullptr, 0); }

// The system allocator's zones are shared by all threads already.
void set_up_process_memory() {}

}  // namespace tavo::platform
