/*
 * Turns two CPU counter readings into a busy percentage: busy rising by 30 while total rises by
 * 120 gives 25.
 */
#include "platform/load_counters.h"

namespace tavo::platform {

double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after) {
  // Also keeps the division below from zero.
  if (after.total <= before.total) return 0.0;
  double total = static_cast<double>(after.total - before.total);
  double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  double percent = busy / total * 100.0;
  return percent > 100.0 ? 100.0 : percent;
}

}  // namespace tavo::platform
