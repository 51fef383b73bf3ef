/*
 * Builds a versioned library file name: "ssl" and 3 give "libssl.so.3".
 */
#include <string>

#include "platform/shared_library.h"

namespace tavo::platform {

std::string shared_library_file(const std::string& name, int version) {
  return "lib" + name + ".so." + std::to_string(version);
}

}  // namespace tavo::platform
