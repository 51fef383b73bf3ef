/*
 * Names the host system, finds the running executable and tunes the glibc allocator.
 */
#include "platform/process_info.h"

#include <malloc.h>

#include <system_error>

#include "platform/posix/executable_path.h"

namespace tavo::platform {

namespace internal {

// An unreadable link gives an empty path, not an exception.
std::filesystem::path read_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace internal

const char* host_os_name() { return "Linux"; }
const char* os_description() { return "posix / Linux"; }
bool has_logon_event_listener() { return true; }

void release_free_memory() { ::malloc_trim(0); }

// Threads then share one arena, trading lock contention for less retained memory.
void use_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace tavo::platform
