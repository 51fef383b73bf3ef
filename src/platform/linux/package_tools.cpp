#include "platform/package_tools.h"

namespace tavo::platform {

PackageTools system_package_tools() {
  // Debian and RPM distributions alike keep both package tools in /usr/bin, and shutdown in
  // /sbin (a link into /usr/sbin where /usr is merged).
  return {.dpkg = "/usr/bin/dpkg", .rpm = "/usr/bin/rpm", .shutdown = "/sbin/shutdown"};
}

}  // namespace tavo::platform
