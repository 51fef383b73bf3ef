#include "platform/process_info.h"

#include <malloc.h>

#include <system_error>

namespace tavo::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path agent_root_directory() { return executable_path().parent_path().parent_path(); }

const char* host_os_name() { return "Linux"; }
const char* os_description() { return "posix / Linux"; }
bool has_logon_event_listener() { return false; }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace tavo::platform
