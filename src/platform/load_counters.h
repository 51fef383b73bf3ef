// The machine's load counters: processor times, memory, disk and network totals, as the
// monitoring child samples them.
//
//   auto before = read_cpu_times();  clock.sleep_for(10s);  auto after = read_cpu_times();
//   double busy = cpu_busy_percent(before->at(0), after->at(0));
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"

namespace tavo::platform {

// Time one logical processor spent, in the system's ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct MemoryFigures {  // bytes
  double total = 0;
  double available = 0;
  double used = 0;  // as the operating system counts it
  double swap_total = 0;
  double swap_used = 0;
};

struct DiskCounters {  // summed over all disks since boot
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t read_ms = 0;
  std::uint64_t write_ms = 0;
};

struct NetCounters {  // summed over all interfaces since boot
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_recv = 0;
};

// One entry per logical processor.
StatusOr<std::vector<CpuTimes>> read_cpu_times();
StatusOr<MemoryFigures> read_memory();
StatusOr<DiskCounters> read_disk_counters();
StatusOr<NetCounters> read_net_counters();

// Busy share of one processor between two readings, 0 to 100 (0 when no time passed).
double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after);

}  // namespace tavo::platform
