/*
 * Gives the fixed paths of the system's package and shutdown tools.
 */
#include "platform/package_tools.h"

namespace tavo::platform {

PackageTools system_package_tools() {
  return {.installer = "/usr/sbin/installer",
          .pkgutil = "/usr/sbin/pkgutil",
          .shutdown = "/sbin/shutdown"};
}

}  // namespace tavo::platform
