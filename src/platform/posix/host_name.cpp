/*
 * Finds the machine's short and full names; the full one comes from the resolver and falls back to
 * the short one when the lookup fails or tells less.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "platform/process_info.h"

namespace tavo::platform {

std::string host_name() {
  char buf[256] = {};
  // The last byte is kept back as a terminating zero, since a name cut short may come without one.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string fully_qualified_host_name() {
  std::string name = host_name();
  if (name.empty()) return name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return name;
  std::string canonical = found->ai_canonname ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  // A canonical name without a dot says no more than the host name itself.
  if (canonical.empty()) return name;
  // With the name "a.example" and the canonical name "a", the result is "a.example"; if neither
  // has a dot, the canonical name is returned.
  if (canonical.find('.') == std::string::npos && name.find('.') != std::string::npos) return name;
  return canonical;
}

}  // namespace tavo::platform
