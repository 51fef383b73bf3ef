// The monitoring child: samples processor, memory, disk and network load, keeps the last
// fifteen minutes of samples, logs a summary per metric after each sample and reports the
// figures with their one-, five- and fifteen-minute statistics to the server.
//
//   MonitoringLoop loop({.clock = real_clock(), .source = system_load(), .send = send});
//   loop.run();  // returns only at the token's deadline
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "platform/load_counters.h"

namespace tavo::background {

struct MonitoringSample {
  double cpu_percent = 0;
  double cpu_max_core = 0;
  double ram_percent = 0;
  double ram_used_mb = 0;
  double ram_total_mb = 0;
  double commit_percent = 0;
  double commit_used_mb = 0;
  double commit_total_mb = 0;
  double disk_read_mb = 0;
  double disk_write_mb = 0;
  double disk_read_latency_ms = 0;
  double disk_write_latency_ms = 0;
  double net_sent_mb = 0;
  double net_recv_mb = 0;
};

struct SampleField {
  const char* name;
  double MonitoringSample::*member;
};
// The fields in report order.
extern const std::array<SampleField, 14> kSampleFields;

inline constexpr size_t kRingCapacity = 90;
inline constexpr std::array<size_t, 3> kWindows = {6, 30, 90};
inline constexpr int kSamplesPerMinute = 6;

struct Stats {
  double avg = 0;
  double min = 0;
  double max = 0;
};

// Mean, minimum and maximum of a non-empty list.
Stats stats(const std::vector<double>& values);
// Over the newest `window` samples (all of them when there are fewer).
Stats field_stats(double MonitoringSample::*field, size_t window,
                  const std::deque<MonitoringSample>& samples);

nlohmann::ordered_json build_payload(const std::deque<MonitoringSample>& samples,
                                     int send_interval_minutes);

// The ten summary lines written after each sample.
std::vector<std::string> summary_lines(const std::deque<MonitoringSample>& samples);

// One sample from the readings at both ends of the measuring interval.
struct LoadReadings {
  std::vector<platform::CpuTimes> cpu;
  platform::MemoryFigures memory;
  platform::DiskCounters disk;
  platform::NetCounters net;
};
MonitoringSample make_sample(const std::vector<platform::CpuTimes>& cpu_before,
                             const LoadReadings& now, const platform::DiskCounters& disk_before,
                             const platform::NetCounters& net_before);

// Where the readings come from; tests give canned ones.
class LoadSource {
 public:
  virtual ~LoadSource() = default;
  virtual std::vector<platform::CpuTimes> cpu() = 0;
  virtual platform::MemoryFigures memory() = 0;
  virtual platform::DiskCounters disk() = 0;
  virtual platform::NetCounters net() = 0;
};
LoadSource& system_load();

struct MonitoringOptions {
  Clock* clock = nullptr;
  LoadSource* source = nullptr;
  Millis sample_interval{std::chrono::seconds(10)};
  int send_interval_minutes = 5;
  // Absent: the samples are only logged.
  std::function<void(const nlohmann::ordered_json&)> send;
  // The token's end on the steady clock; the loop ends at the first report time within a
  // minute of it.
  std::optional<MonoTime> token_deadline;
};

class MonitoringLoop {
 public:
  explicit MonitoringLoop(MonitoringOptions options);
  // Samples until the token runs out (for ever without a deadline).
  void run();
  // One measuring interval, its sample and its log lines; false when the loop must end.
  bool cycle();
  const std::deque<MonitoringSample>& samples() const { return samples_; }

 private:
  MonitoringOptions options_;
  std::deque<MonitoringSample> samples_;
  platform::DiskCounters disk_baseline_;
  platform::NetCounters net_baseline_;
  int cycles_since_report_ = 0;
};

// The body of the child process. `server_config` may be empty (then nothing is sent).
int monitoring_subprocess(const std::string& server_config, const std::string& token,
                          int send_interval_minutes);

}  // namespace tavo::background
