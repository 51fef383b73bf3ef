/*
 * Tests the group and other write bits of a file's mode, following symbolic links; std::nullopt
 * when stat fails.
 */
#include "platform/file_permissions.h"

#include <sys/stat.h>

namespace tavo::platform {

std::optional<bool> writable_by_group_or_others(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace tavo::platform
