/*
 * Feeds fixed text in the format of the kernel's /proc files to the parsers and compares the sums
 * worked out by hand. The parsers take text instead of opening files, so the results do not depend
 * on the machine running the tests.
 */
#include "platform/linux/proc_load.h"

#include <gtest/gtest.h>

namespace tavo::platform::internal {
namespace {

TEST(ProcLoadTest, ProcessorLinesGiveBusyAndTotalTicksPerProcessor) {
  // The summary "cpu" line and "intr" yield no entry. For cpu0, 5+1+4 ticks are busy, and 80 idle
  // plus 10 iowait bring the total to 100; adding the 3 guest ticks would count them twice.
  auto cpus = parse_cpu_times(
      "cpu  10 0 10 70 10 0 0 0 0 0\n"
      "cpu0 5 1 4 80 10 0 0 0 3 0\n"
      "cpu1 0 0 0 100 0 0 0 0 0 0\n"
      "intr 12345\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].total, 100u);  // guest time is inside user time already
  EXPECT_EQ(cpus[0].busy, 10u);    // idle and iowait are not busy
  EXPECT_EQ(cpus[1].busy, 0u);
  EXPECT_DOUBLE_EQ(cpu_busy_percent({0, 0}, cpus[0]), 10.0);
  // Two equal samples have no ticks between them, so this case must give 0 rather than divide by
  // zero.
  EXPECT_DOUBLE_EQ(cpu_busy_percent(cpus[0], cpus[0]), 0.0);
}

TEST(ProcLoadTest, MemoryFromMeminfo) {
  auto m = parse_meminfo(
      "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     600 kB\n"
      "Buffers:           50 kB\nCached:           300 kB\nSReclaimable:      50 kB\n"
      "SwapTotal:        400 kB\nSwapFree:         300 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_DOUBLE_EQ(m->total, 1000 * 1024.0);
  EXPECT_DOUBLE_EQ(m->available, 600 * 1024.0);
  // Used is total less free, buffers, cached and reclaimable slab: 1000-100-50-300-50 = 500, not
  // the 400 that total less available would give.
  EXPECT_DOUBLE_EQ(m->used, 500 * 1024.0);
  EXPECT_DOUBLE_EQ(m->swap_used, 100 * 1024.0);
  EXPECT_FALSE(parse_meminfo("MemFree: 1 kB\n").ok());
}

TEST(ProcLoadTest, DiskCountersSumTheWholeDisksOnly) {
  // The sda1 line repeats the numbers of sda, so counting the partition would double them. Sectors
  // are 512 bytes: 16+2 read and 8+2 written. The shorter nvme0n1 line must parse too.
  auto d = parse_diskstats(
      "   8       0 sda 4 0 16 20 2 0 8 6 0 0 0 0 0 0 0\n"
      "   8       1 sda1 4 0 16 20 2 0 8 6 0 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 1 0 2 3 1 0 2 4 0 0 0 0\n",
      [](const std::string& name) { return name == "sda" || name == "nvme0n1"; });
  EXPECT_EQ(d.reads, 5u);
  EXPECT_EQ(d.read_bytes, 18u * 512);
  EXPECT_EQ(d.read_ms, 23u);
  EXPECT_EQ(d.writes, 3u);
  EXPECT_EQ(d.write_bytes, 10u * 512);
  EXPECT_EQ(d.write_ms, 10u);
}

TEST(ProcLoadTest, NetworkCountersSumEveryInterface) {
  auto n = parse_net_dev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo:  100 1 0 0 0 0 0 0  100 1 0 0 0 0 0 0\n"
      "  eth0: 2000 5 0 0 0 0 0 0 3000 6 0 0 0 0 0 0\n");
  // Loopback counts as well: 100+2000 received, and 100+3000 sent from the ninth column.
  EXPECT_EQ(n.bytes_recv, 2100u);
  EXPECT_EQ(n.bytes_sent, 3100u);
}

}  // namespace
}  // namespace tavo::platform::internal
