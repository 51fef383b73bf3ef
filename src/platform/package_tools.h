// Where this system keeps the programs that install an agent package or restart the computer.
// They are always run by these absolute paths with argument lists: never looked up in PATH or
// the work directory, never through a shell.
//
//   PackageTools tools = system_package_tools();
//   run({tools.dpkg, "-i", package});
#pragma once

#include <string>

namespace tavo::platform {

struct PackageTools {
  std::string dpkg;       // Debian-based Linux
  std::string rpm;        // RPM-based Linux
  std::string installer;  // macOS package installer
  std::string pkgutil;    // macOS package receipts
  std::string shutdown;   // POSIX reboot
};

// This system's tools; an entry the system does not have is empty.
PackageTools system_package_tools();

}  // namespace tavo::platform
