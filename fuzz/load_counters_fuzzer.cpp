// The /proc load files the monitoring child samples (stat, meminfo, diskstats, net/dev) and a
// process's stat file. The first byte picks the reader, the rest is its input.
#include <cmath>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/linux/proc_load.h"
#include "platform/linux/proc_stat.h"

using namespace tavo;
namespace pi = tavo::platform::internal;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 5);
  if (!input) return 0;
  std::string_view text = input->text;
  switch (input->reader) {
    case 0: {
      auto cpus = pi::parse_cpu_times(text);
      for (size_t i = 1; i < cpus.size(); ++i) {
        double busy = platform::cpu_busy_percent(cpus[i - 1], cpus[i]);
        if (!(busy >= 0 && busy <= 100)) std::abort();
      }
      break;
    }
    case 1:
      (void)pi::parse_meminfo(text);
      break;
    case 2:
      (void)pi::parse_diskstats(text, [](const std::string& name) { return name.size() % 2; });
      break;
    case 3:
      (void)pi::parse_net_dev(text);
      break;
    case 4:
      (void)pi::parse_proc_stat(text);
      break;
  }
  return 0;
}
