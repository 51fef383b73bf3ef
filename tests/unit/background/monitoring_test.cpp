/*
 * Checks how CPU, memory, disk and network readings become samples, windowed statistics, a JSON
 * payload and log lines. The calculation helpers get hand-made samples or counter readings whose
 * results can be worked out on paper. The loop tests plug a fake LoadSource and a FakeClock into
 * MonitoringLoop, so minutes of sampling pass without real waiting. CPU, disk and network counters
 * are cumulative: a sample comes from the difference between two readings, so a source must move
 * its counters while the clock sleeps for load to show up.
 */
#include "background/monitoring.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tavo::background {
namespace {

using platform::CpuTimes;

MonitoringSample with_cpu(double v) {
  MonitoringSample s;
  s.cpu_percent = v;
  return s;
}

TEST(MonitoringStatsTest, WindowsCoverTheNewestSamplesOrAllThereAre) {
  // Three samples are fewer than even the one-minute window holds, so all windows agree: (1 + 2 +
  // 6) / 3 = 3. The last element is the newest and supplies "current".
  std::deque<MonitoringSample> three = {with_cpu(1), with_cpu(2), with_cpu(6)};
  auto payload = build_payload(three, 5);
  EXPECT_EQ(payload["samples_count"], 3);
  EXPECT_EQ(payload["send_interval_minutes"], 5);
  for (const char* window : {"1min", "5min", "15min"}) {
    EXPECT_DOUBLE_EQ(payload["metrics"]["cpu_percent"][window]["avg"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(payload["metrics"]["cpu_percent"][window]["min"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(payload["metrics"]["cpu_percent"][window]["max"].get<double>(), 6.0);
  }
  EXPECT_DOUBLE_EQ(payload["metrics"]["cpu_percent"]["current"].get<double>(), 6.0);
  std::vector<std::string> names;
  for (auto& [name, _] : payload["metrics"].items()) names.push_back(name);
  // The payload must carry one metric for each entry of kSampleFields; the two checks below pin
  // the ends of their order.
  ASSERT_EQ(names.size(), kSampleFields.size());
  EXPECT_EQ(names.front(), "cpu_percent");
  EXPECT_EQ(names.back(), "net_recv_mb");
}

TEST(MonitoringStatsTest, TheAverageOfEqualSamplesNeverLiesOutsideTheirRange) {
  // Adding equal doubles and dividing by their count can round past the value itself: 0.1 + 0.1 +
  // 0.1 over 3 gives 0.10000000000000002, which is above the maximum of 0.1.
  for (double value : {3.2635675433912636, 0.1, 99.7}) {
    for (size_t count : {3, 7, 12, 30, 90}) {
      Stats s = stats(std::vector<double>(count, value));
      EXPECT_LE(s.min, s.avg) << value << " x" << count;
      EXPECT_LE(s.avg, s.max) << value << " x" << count;
    }
  }
}

TEST(MonitoringStatsTest, OneHundredSamplesKeepNinetyAndEachWindowItsNewest) {
  // Samples 1..100 through the loop itself, in virtual time.
  struct Counting final : LoadSource {
    // Running totals shared with the clock callback below; cpu() reports them as a single core.
    std::uint64_t busy = 0, total = 0;
    std::vector<CpuTimes> cpu() override { return {{busy, total}}; }
    platform::MemoryFigures memory() override { return {}; }
    platform::DiskCounters disk() override { return {}; }
    platform::NetCounters net() override { return {}; }
  } source;
  FakeClock clock;
  int step = 0;
  // Sample n is n % busy over the interval: the clock's sleep moves the counters.
  clock.on_advance = [&](Millis) {
    ++step;
    // Busy grows by n while total grows by 100, so the difference between two readings is n
    // percent; at step 95 that is 95 of 100. This needs the loop to take its first reading before
    // its first sleep.
    source.busy += static_cast<std::uint64_t>(step);
    source.total += 100;
  };
  MonitoringLoop loop({.clock = &clock, .source = &source});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(loop.cycle());
  // The ten oldest samples, 1 to 10, have been dropped, leaving 11 to 100.
  ASSERT_EQ(loop.samples().size(), 90u);
  auto payload = build_payload(loop.samples(), 5);
  EXPECT_EQ(payload["samples_count"], 90);
  auto cpu = payload["metrics"]["cpu_percent"];
  // At ten seconds a sample, one minute holds six: 95 to 100, with an average of 97.5. Five
  // minutes hold 30, from 71 up, and fifteen minutes hold all 90, from 11 up.
  EXPECT_DOUBLE_EQ(cpu["1min"]["min"].get<double>(), 95.0);
  EXPECT_DOUBLE_EQ(cpu["1min"]["avg"].get<double>(), 97.5);
  EXPECT_DOUBLE_EQ(cpu["5min"]["min"].get<double>(), 71.0);
  EXPECT_DOUBLE_EQ(cpu["15min"]["min"].get<double>(), 11.0);
  EXPECT_DOUBLE_EQ(cpu["15min"]["max"].get<double>(), 100.0);
  // Every sample waited one ten-second interval, and nothing else.
  EXPECT_EQ(clock.sleeps(), std::vector<Millis>(100, Seconds(10)));
}

TEST(MonitoringSampleTest, FiguresFollowTheirDefinitions) {
  LoadReadings now;
  // One core busy the whole interval, three idle.
  std::vector<CpuTimes> before = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
  // Each pair is busy then total time. The cores are at 100, 0, 0 and 0 percent, which gives an
  // average of 25 and a busiest core of 100.
  now.cpu = {{100, 100}, {0, 100}, {0, 100}, {0, 100}};
  double mb = 1048576.0;
  now.memory = {.total = 1000 * mb, .available = 600 * mb, .used = 300 * mb};  // no swap
  platform::DiskCounters disk_before{.read_bytes = 10 * 1048576, .write_bytes = 500,
                                     .reads = 10, .writes = 7, .read_ms = 100, .write_ms = 9};
  now.disk = {.read_bytes = 12 * 1048576, .write_bytes = 100,  // writes went backwards
              .reads = 14, .writes = 7, .read_ms = 120, .write_ms = 9};
  platform::NetCounters net_before{.bytes_sent = 0, .bytes_recv = 4 * 1048576};
  now.net = {.bytes_sent = 1048576, .bytes_recv = 1048576};

  MonitoringSample s = make_sample(before, now, disk_before, net_before);
  EXPECT_DOUBLE_EQ(s.cpu_percent, 25.0);
  EXPECT_DOUBLE_EQ(s.cpu_max_core, 100.0);
  // Derived from available memory: (1000 - 600) / 1000 is 40 percent, although used memory alone
  // would give 30.
  EXPECT_DOUBLE_EQ(s.ram_percent, 40.0);
  EXPECT_DOUBLE_EQ(s.ram_used_mb, 300.0);
  EXPECT_DOUBLE_EQ(s.commit_total_mb, s.ram_total_mb);
  EXPECT_DOUBLE_EQ(s.commit_percent, 30.0);  // used over total, not total minus available
  EXPECT_DOUBLE_EQ(s.disk_read_mb, 2.0);
  // A counter that went backwards, here from 500 to 100, counts as no traffic instead of a
  // negative amount. The received network bytes below follow the same rule.
  EXPECT_DOUBLE_EQ(s.disk_write_mb, 0.0);
  // Time spent per finished operation: (120 - 100) ms over 14 - 10 reads is 5 ms. No write
  // finished in the interval, so the write latency must be 0 and not a division by zero.
  EXPECT_DOUBLE_EQ(s.disk_read_latency_ms, 5.0);
  EXPECT_DOUBLE_EQ(s.disk_write_latency_ms, 0.0);
  EXPECT_DOUBLE_EQ(s.net_sent_mb, 1.0);
  EXPECT_DOUBLE_EQ(s.net_recv_mb, 0.0);
}

TEST(MonitoringLogTest, SummaryLinesHaveTheirLabelsUnitsAndDecimals) {
  MonitoringSample a, b;
  a.cpu_percent = 10;
  b.cpu_percent = 20;
  b.ram_total_mb = 2048;
  b.ram_used_mb = 1024.4;
  b.ram_percent = 50;
  b.disk_write_latency_ms = 1.5;
  // The order matters: b comes last, so it is the newest sample and supplies the current figures
  // and the RAM totals. Fields left unset in a count as 0, hence the RAM average of 25.0% and
  // minimum of 0.0%.
  auto lines = summary_lines({a, b});
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0],
            "CPU          : current=20.0%   | 1min  avg=15.0%   min=10.0%   max=20.0%   | 5min  "
            "avg=15.0%   min=10.0%   max=20.0%   | 15min avg=15.0%   min=10.0%   max=20.0%  ");
  EXPECT_TRUE(lines[2].starts_with(
      "Physical RAM : total=2048 MB used=1024 MB | current=50.0%  | 1min  avg=25.0%  min=0.0% "))
      << lines[2];
  EXPECT_TRUE(lines[7].starts_with("Disk write lat: current=1.50 ms | 1min  avg=0.75 ms min=0.00 ms"))
      << lines[7];
}

TEST(MonitoringLoopTest, ReportsEveryThirtySamplesAndEndsAtTheReportNearTheTokensEnd) {
  struct Idle final : LoadSource {
    std::vector<CpuTimes> cpu() override { return {{0, 0}}; }
    platform::MemoryFigures memory() override { return {}; }
    platform::DiskCounters disk() override { return {}; }
    platform::NetCounters net() override { return {}; }
  } source;
  FakeClock clock;
  std::vector<int> report_counts;
  // A token with ten minutes left: the first report after five minutes, the end at the second.
  MonitoringLoop loop({.clock = &clock,
                       .source = &source,
                       .send = [&](const nlohmann::ordered_json& r) {
                         report_counts.push_back(r["samples_count"].get<int>());
                       },
                       .token_deadline = clock.steady_now() + std::chrono::minutes(10)});
  loop.run();
  // Thirty samples of ten seconds make five minutes. The second report would have carried 60
  // samples, but it falls due just as the token's ten minutes are over, so the loop ends without
  // sending it.
  EXPECT_EQ(report_counts, std::vector<int>{30});
  EXPECT_EQ(clock.sleeps().size(), 60u);
}

}  // namespace
}  // namespace tavo::background
