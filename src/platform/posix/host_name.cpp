#include <unistd.h>

#include <climits>

#include "platform/process_info.h"

namespace tavo::platform {

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace tavo::platform
