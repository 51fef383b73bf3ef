// Whether users other than a file's owner may change it, for the start-up check of the files
// that point the agent at its server and hold its built-in secrets.
//
//   if (platform::writable_by_group_or_others(path).value_or(false)) spdlog::warn(...);
#pragma once

#include <filesystem>
#include <optional>

namespace tavo::platform {

// True when the file's group or every user may write it (a symbolic link is followed);
// std::nullopt when the file cannot be examined.
std::optional<bool> writable_by_group_or_others(const std::filesystem::path& file);

}  // namespace tavo::platform
