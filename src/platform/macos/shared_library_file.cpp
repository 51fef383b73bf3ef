/*
 * Builds a versioned library file name: "foo" and 3 give "libfoo.3.dylib".
 */
#include <string>

#include "platform/shared_library.h"

namespace tavo::platform {

std::string shared_library_file(const std::string& name, int version) {
  return "lib" + name + "." + std::to_string(version) + ".dylib";
}

}  // namespace tavo::platform
