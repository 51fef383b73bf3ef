#include "platform/posix/executable_path.h"

#include "platform/process_info.h"

namespace tavo::platform {

namespace {

// Read while the process starts: a package upgrade later renames a new file over the
// executable, and the system then names the old, deleted one (on Linux ".../tavo-agent
// (deleted)"), which no child can be started from. The path itself names the new file.
const std::filesystem::path& executable_at_start() {
  static const std::filesystem::path path = internal::read_executable_path();
  return path;
}
[[maybe_unused]] const bool kReadAtStart = !executable_at_start().empty();

}  // namespace

std::filesystem::path executable_path() { return executable_at_start(); }

std::filesystem::path agent_root_directory() {
  return executable_path().parent_path().parent_path();
}

}  // namespace tavo::platform
