/*
 * Looks up a login name in the system's user database and returns its numeric id, or std::nullopt
 * when the name is unknown or the lookup fails.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/login_sessions.h"

namespace tavo::platform {

std::optional<std::int64_t> user_id_of(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name can return 0 with found left null, so both are tested.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(found->pw_uid);
}

}  // namespace tavo::platform
