/*
 * Reads the machine's load from the kernel: processor ticks, memory and swap, disk traffic and
 * network traffic. The readers share no state and can be called in any order. Processor, disk and
 * network figures are running totals, so a rate comes from the difference between two readings. A
 * reader returns an error when its main query fails, while a missing disk statistic counts as
 * zero.
 */
#include "platform/load_counters.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/storage/IOBlockStorageDriver.h>
#include <mach/mach.h>
#include <mach/mach_error.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tavo::platform {

namespace {

Status mach_error(const char* what, kern_return_t kr) {
  return Status::Error(std::string(what) + ": " + ::mach_error_string(kr));
}

// A missing key, a value that is no number and a negative number all give 0, so callers can add
// the result without checks. The dictionary keeps ownership of the value; the key string made here
// is released.
std::uint64_t number_of(CFDictionaryRef dict, const char* key) {
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  auto value = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, name));
  CFRelease(name);
  std::int64_t n = 0;
  if (value && CFGetTypeID(value) == CFNumberGetTypeID()) {
    CFNumberGetValue(value, kCFNumberSInt64Type, &n);
  }
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace

StatusOr<std::vector<CpuTimes>> read_cpu_times() {
  natural_t cpus = 0;
  processor_info_array_t info = nullptr;
  mach_msg_type_number_t info_count = 0;
  kern_return_t kr =
      ::host_processor_info(::mach_host_self(), PROCESSOR_CPU_LOAD_INFO, &cpus, &info, &info_count);
  if (kr != KERN_SUCCESS) return mach_error("host_processor_info", kr);
  std::vector<CpuTimes> times;
  // The kernel maps this array into the process, one group of tick counters per processor. It has
  // to be unmapped after copying, or each reading would leak it.
  auto* load = reinterpret_cast<processor_cpu_load_info_t>(info);
  for (natural_t i = 0; i < cpus; ++i) {
    const auto& ticks = load[i].cpu_ticks;
    CpuTimes t;
    // Widening the first counter makes the whole sum 64-bit; 3000000000 user and 2000000000 system
    // ticks would wrap in 32 bits. With 300 user, 100 system, 0 nice and 600 idle ticks, busy is
    // 400 and total 1000.
    t.busy = std::uint64_t{ticks[CPU_STATE_USER]} + ticks[CPU_STATE_SYSTEM] + ticks[CPU_STATE_NICE];
    t.total = t.busy + ticks[CPU_STATE_IDLE];
    times.push_back(t);
  }
  ::vm_deallocate(::mach_task_self(), reinterpret_cast<vm_address_t>(info),
                  info_count * sizeof(integer_t));
  return times;
}

StatusOr<MemoryFigures> read_memory() {
  std::uint64_t total = 0;
  size_t size = sizeof total;
  if (::sysctlbyname("hw.memsize", &total, &size, nullptr, 0) != 0) {
    return Status::Error(std::string("hw.memsize: ") + std::strerror(errno));
  }
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  kern_return_t kr = ::host_statistics64(::mach_host_self(), HOST_VM_INFO64,
                                         reinterpret_cast<host_info64_t>(&vm), &count);
  if (kr != KERN_SUCCESS) return mach_error("host_statistics64", kr);
  vm_size_t page = 0;
  ::host_page_size(::mach_host_self(), &page);
  // The kernel counts pages, so the sums below are multiplied by this: 1000 pages of 16384 bytes
  // are 16384000 bytes.
  double p = static_cast<double>(page);
  MemoryFigures m;
  m.total = static_cast<double>(total);
  // Inactive and speculative pages are given back at once when a program asks for memory.
  m.available = (static_cast<double>(vm.free_count) + vm.inactive_count + vm.speculative_count) * p;
  // What Activity Monitor calls memory used: app, wired and compressed memory.
  m.used = (static_cast<double>(vm.internal_page_count) - vm.purgeable_count + vm.wire_count +
            vm.compressor_page_count) *
           p;
  xsw_usage swap{};
  size = sizeof swap;
  // Swap is optional: when this query fails, its fields keep their initial values and the memory
  // figures are still returned.
  if (::sysctlbyname("vm.swapusage", &swap, &size, nullptr, 0) == 0) {
    m.swap_total = static_cast<double>(swap.xsu_total);
    m.swap_used = static_cast<double>(swap.xsu_used);
  }
  return m;
}

StatusOr<DiskCounters> read_disk_counters() {
  io_iterator_t drives = 0;
  // This call consumes the matching dictionary, which leaves the iterator and the drives it yields
  // to release.
  kern_return_t kr = ::IOServiceGetMatchingServices(
      kIOMainPortDefault, ::IOServiceMatching(kIOBlockStorageDriverClass), &drives);
  if (kr != KERN_SUCCESS) return mach_error("IOServiceGetMatchingServices", kr);
  DiskCounters d;
  while (io_registry_entry_t drive = ::IOIteratorNext(drives)) {
    CFTypeRef stats = ::IORegistryEntryCreateCFProperty(
        drive, CFSTR(kIOBlockStorageDriverStatisticsKey), kCFAllocatorDefault, 0);
    if (stats && CFGetTypeID(stats) == CFDictionaryGetTypeID()) {
      auto dict = static_cast<CFDictionaryRef>(stats);
      d.read_bytes += number_of(dict, kIOBlockStorageDriverStatisticsBytesReadKey);
      d.write_bytes += number_of(dict, kIOBlockStorageDriverStatisticsBytesWrittenKey);
      d.reads += number_of(dict, kIOBlockStorageDriverStatisticsReadsKey);
      d.writes += number_of(dict, kIOBlockStorageDriverStatisticsWritesKey);
      // The driver counts its time in nanoseconds.
      d.read_ms += number_of(dict, kIOBlockStorageDriverStatisticsTotalReadTimeKey) / 1000000;
      d.write_ms += number_of(dict, kIOBlockStorageDriverStatisticsTotalWriteTimeKey) / 1000000;
    }
    if (stats) CFRelease(stats);
    ::IOObjectRelease(drive);
  }
  ::IOObjectRelease(drives);
  return d;
}

StatusOr<NetCounters> read_net_counters() {
  // The interface list in its second form carries 64-bit counters; getifaddrs gives 32-bit
  // ones that wrap after 4 GiB.
  int mib[] = {CTL_NET, PF_ROUTE, 0, 0, NET_RT_IFLIST2, 0};
  size_t size = 0;
  if (::sysctl(mib, 6, nullptr, &size, nullptr, 0) != 0) {
    return Status::Error(std::string("NET_RT_IFLIST2: ") + std::strerror(errno));
  }
  // The first call only asked for the size. The second sets size to the bytes really written, so
  // the loop is bounded by size and not by the buffer's length.
  std::vector<char> buffer(size);
  if (::sysctl(mib, 6, buffer.data(), &size, nullptr, 0) != 0) {
    return Status::Error(std::string("NET_RT_IFLIST2: ") + std::strerror(errno));
  }
  NetCounters n;
  for (size_t offset = 0; offset + sizeof(if_msghdr) <= size;) {
    auto* header = reinterpret_cast<const if_msghdr*>(buffer.data() + offset);
    // A message of length zero would keep the offset where it is and loop forever.
    if (header->ifm_msglen == 0) break;
    if (header->ifm_type == RTM_IFINFO2) {
      auto* info = reinterpret_cast<const if_msghdr2*>(header);
      n.bytes_sent += info->ifm_data.ifi_obytes;
      n.bytes_recv += info->ifm_data.ifi_ibytes;
    }
    offset += header->ifm_msglen;
  }
  return n;
}

}  // namespace tavo::platform
