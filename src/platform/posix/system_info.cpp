/*
 * Collects kernel, processor, uptime and executable facts into one SystemInfo, and turns the
 * calling thread's stack into text. A failing uname, sysconf or clock query leaves empty strings
 * or 0 in its own fields and the remaining ones are still filled.
 */
#include "platform/system_info.h"

#include <execinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "platform/process_info.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace tavo::platform {

namespace {

std::int64_t uptime_seconds() {
#if defined(__APPLE__)
  struct timeval boot {};
  size_t size = sizeof(boot);
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  if (sysctl(mib, 2, &boot, &size, nullptr, 0) != 0) return 0;
  return static_cast<std::int64_t>(::time(nullptr) - boot.tv_sec);
#else
  // CLOCK_BOOTTIME keeps counting while suspended, as uptime does.
  struct timespec ts {};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec);
#endif
}

}  // namespace

SystemInfo read_system_info() {
  SystemInfo info;
  info.os_name = "posix";
  struct utsname names {};
  if (uname(&names) == 0) {
    info.system = names.sysname;
    info.release = names.release;
    info.version = names.version;
    info.machine = names.machine;
  }
  // Gives for example "Linux-6.1.0-x86_64"; when uname failed, all three parts are empty and the
  // result is "--".
  info.platform = info.system + "-" + info.release + "-" + info.machine;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info.cpu_count = cpus > 0 ? static_cast<int>(cpus) : 0;
  info.uptime_seconds = uptime_seconds();
  info.executable = executable_path().string();
  return info;
}

std::vector<std::string> current_stack_frames(int skip) {
  std::array<void*, 64> addresses{};
  int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
  // backtrace_symbols returns one malloc'ed block that holds both the pointers and the texts, so a
  // single free releases everything and each text has to be copied out before that.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(addresses.data(), count),
                                                       &std::free);
  std::vector<std::string> frames;
  if (!symbols) return frames;
  // Frame 0 is this function itself, which the default skip of 1 leaves out; a skip of count or
  // more gives an empty list.
  for (int i = skip; i < count; ++i) frames.emplace_back(symbols.get()[i]);
  return frames;
}

}  // namespace tavo::platform
