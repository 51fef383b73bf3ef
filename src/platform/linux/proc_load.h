// Parsing the /proc load files. Private to the platform component.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/load_counters.h"

namespace tavo::platform::internal {

// The per-processor "cpuN" lines of /proc/stat.
std::vector<CpuTimes> parse_cpu_times(std::string_view proc_stat);
// /proc/meminfo; an error when MemTotal is missing.
StatusOr<MemoryFigures> parse_meminfo(std::string_view meminfo);
// /proc/diskstats, counting only the devices that `is_disk` accepts (whole disks, so that a
// partition is not counted twice).
DiskCounters parse_diskstats(std::string_view diskstats,
                             const std::function<bool(const std::string&)>& is_disk);
// /proc/net/dev, every interface (the loopback one too).
NetCounters parse_net_dev(std::string_view net_dev);

}  // namespace tavo::platform::internal
