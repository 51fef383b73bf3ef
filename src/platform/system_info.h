// Facts about the operating system and machine, for version numbers and the fast inventory.
//
//   if (kOsFamily == OsFamily::kLinux) ...;          // chosen at compile time
//   SystemInfo info = read_system_info();             // uname, processors, uptime, executable
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavo::platform {

enum class OsFamily { kWindows, kLinux, kMacos, kOther };

#if defined(_WIN32)
inline constexpr OsFamily kOsFamily = OsFamily::kWindows;
#elif defined(__APPLE__)
inline constexpr OsFamily kOsFamily = OsFamily::kMacos;
#elif defined(__linux__)
inline constexpr OsFamily kOsFamily = OsFamily::kLinux;
#else
inline constexpr OsFamily kOsFamily = OsFamily::kOther;
#endif

struct SystemInfo {
  std::string os_name;   // "posix" or "nt"
  std::string system;    // kernel name, e.g. "Linux", "Darwin"
  std::string release;   // kernel release
  std::string version;   // kernel build version
  std::string machine;   // hardware architecture, e.g. "x86_64"
  std::string platform;  // "{system}-{release}-{machine}"
  int cpu_count = 0;     // online logical processors
  std::int64_t uptime_seconds = 0;
  std::string executable;  // absolute path of this process's executable
};

SystemInfo read_system_info();

// Symbolised frames of the calling thread, innermost first, for error reports.
std::vector<std::string> current_stack_frames(int skip = 1);

}  // namespace tavo::platform
