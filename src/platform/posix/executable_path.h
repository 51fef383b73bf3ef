// The executable's path as the operating system reports it now; each OS folder defines it, and
// posix/executable_path.cpp keeps the one taken at start.
#pragma once

#include <filesystem>

namespace tavo::platform::internal {

// Empty when the system cannot say.
std::filesystem::path read_executable_path();

}  // namespace tavo::platform::internal
