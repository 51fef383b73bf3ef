/*
 * Answers whether this machine is rpm-based, running the detection on the first call and keeping
 * the answer for the life of the process.
 */
#include "inventory/linux/linux_collector.h"
#include "inventory/package_updates.h"

namespace tavo::inventory {

bool is_rpm_family() {
  static const bool rpm = [] {
    auto system = linux_collector::real_linux_system();
    return linux_collector::detect_package_family(*system) == linux_collector::PackageFamily::kRpm;
  }();
  return rpm;
}

}  // namespace tavo::inventory
