/*
 * Warns about a file only after its permissions prove too wide, and remembers the path in a
 * process-wide set.
 */
#include "config/file_permissions.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <string>

#include "platform/file_permissions.h"

namespace tavo::config {

void warn_if_writable_by_others(const std::filesystem::path& file) {
  // An undetermined permission counts as not writable and gives no warning.
  if (!platform::writable_by_group_or_others(file).value_or(false)) return;
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    // The lock is released before logging.
    std::lock_guard lock(mu);
    if (!warned.insert(file.string()).second) return;
  }
  spdlog::warn(
      "{} can be changed by users other than its owner (group or others may write it); make it "
      "writable by the agent's account only",
      file.string());
}

}  // namespace tavo::config
