// Reading /proc/<pid>/stat. Private to the platform component.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform::internal {

struct ProcStat {
  std::string name;  // the command name, cut by the kernel to 15 bytes
  char state = '?';
  pid_t ppid = -1;
  std::uint64_t start_time = 0;  // clock ticks since boot
};

// The fields the process tree needs, from the whole content of a stat file; std::nullopt when
// the content is cut short or malformed.
std::optional<ProcStat> parse_proc_stat(std::string_view content);

// The stat of a live process; std::nullopt when it is gone or a zombie.
std::optional<ProcStat> read_stat(pid_t pid);

}  // namespace tavo::platform::internal
