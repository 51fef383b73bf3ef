#include "background/monitoring.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <numeric>

#include "config/deployment.h"
#include "net/api_service.h"
#include "platform/process_info.h"

namespace tavo::background {

using json = nlohmann::ordered_json;
using platform::CpuTimes;

// build_payload walks this table, so an entry here is what puts a figure in the report, and its
// name becomes the key under metrics. summary_lines has its own list and does not follow changes
// made here.
const std::array<SampleField, 14> kSampleFields = {{
    {"cpu_percent", &MonitoringSample::cpu_percent},
    {"cpu_max_core", &MonitoringSample::cpu_max_core},
    {"ram_percent", &MonitoringSample::ram_percent},
    {"ram_used_mb", &MonitoringSample::ram_used_mb},
    {"ram_total_mb", &MonitoringSample::ram_total_mb},
    {"commit_percent", &MonitoringSample::commit_percent},
    {"commit_used_mb", &MonitoringSample::commit_used_mb},
    {"commit_total_mb", &MonitoringSample::commit_total_mb},
    {"disk_read_mb", &MonitoringSample::disk_read_mb},
    {"disk_write_mb", &MonitoringSample::disk_write_mb},
    {"disk_read_latency_ms", &MonitoringSample::disk_read_latency_ms},
    {"disk_write_latency_ms", &MonitoringSample::disk_write_latency_ms},
    {"net_sent_mb", &MonitoringSample::net_sent_mb},
    {"net_recv_mb", &MonitoringSample::net_recv_mb},
}};

namespace {

constexpr double kMB = 1048576.0;
constexpr Seconds kTokenMargin{60};
constexpr const char* kTokenEnded =
    "Bearer token expired or invalid, terminating monitoring subprocess for restart";

// A counter that went backwards (a device removed, a counter wrapped) gives no amount.
double delta(std::uint64_t before, std::uint64_t after) {
  // Both operands are unsigned: without the test, a counter falling from 100 to 40 would wrap to a
  // huge number instead of giving 0.
  return after >= before ? static_cast<double>(after - before) : 0.0;
}

std::string memory_text(double total_mb, double used_mb) {
  return fmt::format("total={:.0f} MB used={:.0f} MB | ", total_mb, used_mb);
}

// The newest sample gives the current value and field_stats the figures of each window. The extra
// text goes in unchanged before the current value, so it must bring its own separator, as
// memory_text does with its trailing bar.
std::string summary_line(const char* label, double MonitoringSample::*field, const char* unit,
                         int decimals, const std::string& extra,
                         const std::deque<MonitoringSample>& samples) {
  auto num = [decimals](double v) { return fmt::format("{:.{}f}", v, decimals); };
  std::string line =
      fmt::format("{}: {}current={}{}", label, extra, num(samples.back().*field), unit);
  // Runs parallel to kWindows: at ten seconds a sample, 6, 30 and 90 samples are 1, 5 and 15
  // minutes. The windows count samples, not time, so the labels rest on that interval.
  const char* names[] = {" | 1min  avg=", " | 5min  avg=", " | 15min avg="};
  for (size_t i = 0; i < kWindows.size(); ++i) {
    Stats s = field_stats(field, kWindows[i], samples);
    line += fmt::format("{}{}{} min={}{} max={}{}", names[i], num(s.avg), unit, num(s.min), unit,
                        num(s.max), unit);
  }
  return line;
}

}  // namespace

Stats stats(const std::vector<double>& values) {
  Stats s;
  // An empty list would divide by zero here and dereference end iterators below, so callers must
  // pass at least one value.
  s.avg = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  s.min = *lo;
  s.max = *hi;
  // Summing rounds: the average of equal samples may otherwise land a hair beyond them.
  s.avg = std::clamp(s.avg, s.min, s.max);
  return s;
}

Stats field_stats(double MonitoringSample::*field, size_t window,
                  const std::deque<MonitoringSample>& samples) {
  // With 4 samples a window of 6 uses all 4; with 40 samples a window of 30 uses the last 30. The
  // limit also keeps the iterator below from starting before the first sample.
  size_t n = std::min(window, samples.size());
  std::vector<double> values;
  for (auto it = samples.end() - static_cast<std::ptrdiff_t>(n); it != samples.end(); ++it)
    values.push_back((*it).*field);
  return stats(values);
}

// Needs at least one sample. Each metric becomes an object with its current value and an
// avg/min/max object per window. Up to the sixth sample the three windows cover the same samples
// and agree; samples_count lets the reader of the report see how far they are filled.
json build_payload(const std::deque<MonitoringSample>& samples, int send_interval_minutes) {
  json metrics = json::object();
  for (const auto& f : kSampleFields) {
    json metric = {{"current", samples.back().*f.member}};
    const char* names[] = {"1min", "5min", "15min"};
    for (size_t i = 0; i < kWindows.size(); ++i) {
      Stats s = field_stats(f.member, kWindows[i], samples);
      metric[names[i]] = json{{"avg", s.avg}, {"min", s.min}, {"max", s.max}};
    }
    metrics[f.name] = std::move(metric);
  }
  return json{{"send_interval_minutes", send_interval_minutes},
              {"samples_count", samples.size()},
              {"metrics", std::move(metrics)}};
}

// Needs at least one sample. The total and used amounts in the two memory lines come from the
// newest sample only, while the percentages beside them also get window statistics.
std::vector<std::string> summary_lines(const std::deque<MonitoringSample>& samples) {
  const MonitoringSample& s = samples.back();
  using M = MonitoringSample;
  return {
      summary_line("CPU          ", &M::cpu_percent, "%  ", 1, "", samples),
      summary_line("CPU max core ", &M::cpu_max_core, "%  ", 1, "", samples),
      summary_line("Physical RAM ", &M::ram_percent, "% ", 1,
                   memory_text(s.ram_total_mb, s.ram_used_mb), samples),
      summary_line("RAM + Swap   ", &M::commit_percent, "% ", 1,
                   memory_text(s.commit_total_mb, s.commit_used_mb), samples),
      summary_line("Disk read    ", &M::disk_read_mb, " MB", 2, "", samples),
      summary_line("Disk write   ", &M::disk_write_mb, " MB", 2, "", samples),
      summary_line("Disk read lat", &M::disk_read_latency_ms, " ms", 2, "", samples),
      summary_line("Disk write lat", &M::disk_write_latency_ms, " ms", 2, "", samples),
      summary_line("Net sent     ", &M::net_sent_mb, " MB", 2, "", samples),
      summary_line("Net recv     ", &M::net_recv_mb, " MB", 2, "", samples),
  };
}

// The two baselines differ in age: the processor readings are from the start of the measuring
// interval, the disk and network ones from the end of the previous cycle. Disk and network figures
// are therefore amounts since the last sample, not rates per second.
MonitoringSample make_sample(const std::vector<CpuTimes>& cpu_before, const LoadReadings& now,
                             const platform::DiskCounters& disk_before,
                             const platform::NetCounters& net_before) {
  MonitoringSample s;
  // Uses only as many cores as both readings have, in case the number changed in between. Cores at
  // 90 and 10 percent give cpu_percent 50 and cpu_max_core 90; with no core in common both are 0.
  size_t cpus = std::min(cpu_before.size(), now.cpu.size());
  double sum = 0;
  for (size_t i = 0; i < cpus; ++i) {
    double busy = platform::cpu_busy_percent(cpu_before[i], now.cpu[i]);
    sum += busy;
    s.cpu_max_core = std::max(s.cpu_max_core, busy);
  }
  s.cpu_percent = cpus ? sum / static_cast<double>(cpus) : 0.0;

  const auto& m = now.memory;
  s.ram_total_mb = m.total / kMB;
  s.ram_used_mb = m.used / kMB;
  // Counts what is not available, whereas ram_used_mb takes the separate used figure, so the two
  // need not match: 16000 in total with 4000 available is 75 percent whatever used says.
  s.ram_percent = m.total > 0 ? (m.total - m.available) / m.total * 100.0 : 0.0;
  double commit_total = m.total + m.swap_total;
  double commit_used = m.used + m.swap_used;
  s.commit_total_mb = commit_total / kMB;
  s.commit_used_mb = commit_used / kMB;
  // RAM and swap taken together: 8 of 16 GB of RAM and 1 of 4 GB of swap are 9 of 20, or 45
  // percent.
  s.commit_percent = commit_total > 0 ? commit_used / commit_total * 100.0 : 0.0;

  const auto& d = now.disk;
  s.disk_read_mb = delta(disk_before.read_bytes, d.read_bytes) / kMB;
  s.disk_write_mb = delta(disk_before.write_bytes, d.write_bytes) / kMB;
  double reads = delta(disk_before.reads, d.reads);
  double writes = delta(disk_before.writes, d.writes);
  // Average time per read since the last sample: 200 ms over 50 reads gives 4 ms. Without reads
  // there is nothing to divide by, and the latency is 0.
  s.disk_read_latency_ms = reads > 0 ? delta(disk_before.read_ms, d.read_ms) / reads : 0.0;
  s.disk_write_latency_ms = writes > 0 ? delta(disk_before.write_ms, d.write_ms) / writes : 0.0;

  s.net_sent_mb = delta(net_before.bytes_sent, now.net.bytes_sent) / kMB;
  s.net_recv_mb = delta(net_before.bytes_recv, now.net.bytes_recv) / kMB;
  return s;
}

namespace {

// A reading that fails gives zeros for its figures and a line in the log, never an end.
class SystemLoad final : public LoadSource {
 public:
  std::vector<CpuTimes> cpu() override { return value(platform::read_cpu_times(), "processor"); }
  platform::MemoryFigures memory() override { return value(platform::read_memory(), "memory"); }
  platform::DiskCounters disk() override { return value(platform::read_disk_counters(), "disk"); }
  platform::NetCounters net() override { return value(platform::read_net_counters(), "network"); }

 private:
  template <class T>
  T value(StatusOr<T> reading, const char* what) {
    if (reading.ok()) return std::move(*reading);
    spdlog::warn("could not read the {} counters: {}", what, reading.message());
    // For the processor this is an empty vector, so make_sample finds no common core and gives 0
    // percent.
    return T{};
  }
};

}  // namespace

LoadSource& system_load() {
  // Created on the first call and kept until the process exits, so a loop can hold a plain pointer
  // to it.
  static SystemLoad load;
  return load;
}

MonitoringLoop::MonitoringLoop(MonitoringOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &real_clock();
  if (!options_.source) options_.source = &system_load();
  // The source must be settled before this line. Reading the counters now gives the first cycle
  // something to subtract; from zero baselines its sample would show everything counted so far.
  disk_baseline_ = options_.source->disk();
  net_baseline_ = options_.source->net();
}

bool MonitoringLoop::cycle() {
  LoadSource& source = *options_.source;
  auto cpu_before = source.cpu();
  // What the last report and its request left behind goes back to the system for the wait.
  platform::release_idle_memory();
  // The measuring interval is the loop's only pace.
  options_.clock->sleep_for(options_.sample_interval);
  LoadReadings now{source.cpu(), source.memory(), source.disk(), source.net()};
  samples_.push_back(make_sample(cpu_before, now, disk_baseline_, net_baseline_));
  if (samples_.size() > kRingCapacity) samples_.pop_front();
  disk_baseline_ = now.disk;
  net_baseline_ = now.net;
  for (const auto& line : summary_lines(samples_)) spdlog::info("{}", line);

  ++cycles_since_report_;
  int per_report = options_.send_interval_minutes * kSamplesPerMinute;
  if (options_.send && cycles_since_report_ >= per_report) {
    cycles_since_report_ = 0;
    if (options_.token_deadline &&
        options_.clock->steady_now() >= *options_.token_deadline - kTokenMargin) {
      spdlog::warn(kTokenEnded);
      return false;
    }
    options_.send(build_payload(samples_, options_.send_interval_minutes));
  }
  return true;
}

void MonitoringLoop::run() {
  while (cycle()) {
  }
}

int monitoring_subprocess(const std::string& server_config, const std::string& token,
                          int send_interval_minutes) {
  MonitoringOptions options;
  options.send_interval_minutes = send_interval_minutes;
  options.sample_interval = Seconds(config::deployment().monitoring_sample_seconds);
  // Declared outside the block because the send lambda refers to it. The loop is a later local and
  // is destroyed first, so the reference holds for as long as the loop exists.
  std::optional<net::TavoApiService> api;
  if (!server_config.empty()) {
    auto parsed = json::parse(server_config, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      spdlog::error("the server configuration given to the monitoring child is not a JSON object");
      return 1;
    }
    api.emplace(parsed);
    if (!token.empty()) api->set_bearer_token(token);
    std::int64_t remaining = token.empty() ? 0 : api->get_jwt_remaining_seconds();
    spdlog::info("JWT remaining seconds: {}", remaining);
    // A configuration without a token arrives here with remaining 0 and ends the child with exit
    // code 0, just like a token with less than a minute left.
    if (remaining < kTokenMargin.count()) {
      spdlog::warn(kTokenEnded);
      return 0;
    }
    // Fixed as a point on the steady clock, so later changes to the system time do not move it.
    options.token_deadline = real_clock().steady_now() + Seconds(remaining);
    options.send = [&api](const json& report) {
      auto answer = api->request("POST", net::TAVO_API_SAVE_MONITORING, {.json = report});
      // A failed report is only logged. Its samples stay in the queue, so later reports still
      // include them as long as they are among the newest 90.
      if (!answer.ok) spdlog::warn("send_monitoring_data failed: {}", answer.error.value_or(""));
    };
  }
  MonitoringLoop loop(std::move(options));
  loop.run();
  return 0;
}

}  // namespace tavo::background
