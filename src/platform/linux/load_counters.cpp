/*
 * Takes one snapshot of the machine's load from text files under /proc. Each public reader loads
 * its file whole, returns a read failure as its status, and hands the text to a parser in internal
 * that opens no file itself. The parsers share helpers that cut text into lines and lines into
 * words, then pick numbers by position or label. Processor, disk and network figures are running
 * totals, so a rate takes two snapshots; memory figures stand alone.
 */
#include "platform/load_counters.h"

#include "platform/file_stream.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/proc_load.h"

namespace tavo::platform {

namespace internal {

namespace {

// The views point into the caller's buffer, which must outlive them. An inner empty line is kept,
// but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Reads leading digits and stops at the first other character. A word without digits, or one too
// large for 64 bits, leaves 0, so a malformed field adds nothing instead of failing the parse.
std::uint64_t number(std::string_view word) {
  std::uint64_t value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

}  // namespace

std::vector<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  std::vector<CpuTimes> cpus;
  for (auto line : split_lines(proc_stat)) {
    auto words = split_words(line);
    // "cpu" alone is the sum; "cpuN" is one logical processor.
    if (words.size() < 5 || !words[0].starts_with("cpu") || words[0] == "cpu") continue;
    CpuTimes t;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    for (size_t i = 1; i < words.size() && i <= 8; ++i) t.total += number(words[i]);
    // Waiting for I/O counts as idle. With "cpu0 100 0 50 800 50" the total is 1000, idle is 800 +
    // 50 = 850, and busy is 150.
    std::uint64_t idle = number(words[4]) + (words.size() > 5 ? number(words[5]) : 0);
    t.busy = t.total >= idle ? t.total - idle : 0;
    cpus.push_back(t);
  }
  return cpus;
}

StatusOr<MemoryFigures> parse_meminfo(std::string_view meminfo) {
  std::optional<double> total;
  // A negative available marks the MemAvailable line as not seen, since a real reading of 0 must
  // stay distinguishable from a missing one.
  double free = 0, available = -1, buffers = 0, cached = 0, reclaimable = 0, swap_total = 0,
         swap_free = 0;
  for (auto line : split_lines(meminfo)) {
    auto words = split_words(line);
    if (words.size() < 2) continue;
    double kib = static_cast<double>(number(words[1])) * 1024.0;
    if (words[0] == "MemTotal:") total = kib;
    else if (words[0] == "MemFree:") free = kib;
    else if (words[0] == "MemAvailable:") available = kib;
    else if (words[0] == "Buffers:") buffers = kib;
    else if (words[0] == "Cached:") cached = kib;
    else if (words[0] == "SReclaimable:") reclaimable = kib;
    else if (words[0] == "SwapTotal:") swap_total = kib;
    else if (words[0] == "SwapFree:") swap_free = kib;
  }
  if (!total) return Status::Error("no MemTotal in /proc/meminfo");
  MemoryFigures m;
  m.total = *total;
  m.available = available >= 0 ? available : free + buffers + cached;
  m.used = m.total - free - buffers - cached - reclaimable;
  // The cache figures can add up to more than the total. With total 100, free 20, buffers 10,
  // cached 60 and reclaimable 20 the difference is -10, so used becomes 100 - 20 = 80.
  if (m.used < 0) m.used = m.total - free;
  m.swap_total = swap_total;
  m.swap_used = swap_total > swap_free ? swap_total - swap_free : 0;
  return m;
}

DiskCounters parse_diskstats(std::string_view diskstats,
                             const std::function<bool(const std::string&)>& is_disk) {
  DiskCounters d;
  constexpr std::uint64_t kSector = 512;  // the unit of /proc/diskstats, whatever the device
  for (auto line : split_lines(diskstats)) {
    auto w = split_words(line);
    // Three identifying columns, the third being the device name, precede the eleven classic
    // counters, hence 14 words.
    if (w.size() < 14 || !is_disk(std::string(w[2]))) continue;
    d.reads += number(w[3]);
    d.read_bytes += number(w[5]) * kSector;
    d.read_ms += number(w[6]);
    d.writes += number(w[7]);
    d.write_bytes += number(w[9]) * kSector;
    d.write_ms += number(w[10]);
  }
  return d;
}

NetCounters parse_net_dev(std::string_view net_dev) {
  NetCounters n;
  for (auto line : split_lines(net_dev)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Cutting at the colon, not at blanks, also handles a counter printed right against it, as in
    // "eth0:1234". The heading lines have no colon and are already skipped.
    auto name = split_words(line.substr(0, colon));
    if (name.size() != 1) continue;
    auto w = split_words(line.substr(colon + 1));
    if (w.size() < 9) continue;
    n.bytes_recv += number(w[0]);
    // Eight receive columns come first, so index 8 is the first transmit column, its bytes.
    n.bytes_sent += number(w[8]);
  }
  return n;
}

}  // namespace internal

namespace {

StatusOr<std::string> slurp(const char* path) {
  platform::InputFile in(path);
  if (!in) return Status::Error(std::string("cannot read ") + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Whole disks are the entries of /sys/block; RAM disks and loop devices carry no disk traffic
// of their own.
bool is_whole_disk(const std::string& name) {
  if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram"))
    return false;
  std::error_code ec;
  // A partition such as sda1 sits below its disk's directory, not directly in /sys/block, so it is
  // rejected. The error_code overload makes a failed lookup count as "not a disk" instead of
  // throwing.
  return std::filesystem::exists(std::filesystem::path("/sys/block") / name, ec);
}

}  // namespace

StatusOr<std::vector<CpuTimes>> read_cpu_times() {
  auto text = slurp("/proc/stat");
  if (!text.ok()) return text.status();
  auto cpus = internal::parse_cpu_times(*text);
  if (cpus.empty()) return Status::Error("no processor lines in /proc/stat");
  return cpus;
}

StatusOr<MemoryFigures> read_memory() {
  auto text = slurp("/proc/meminfo");
  if (!text.ok()) return text.status();
  return internal::parse_meminfo(*text);
}

StatusOr<DiskCounters> read_disk_counters() {
  auto text = slurp("/proc/diskstats");
  if (!text.ok()) return text.status();
  return internal::parse_diskstats(*text, is_whole_disk);
}

StatusOr<NetCounters> read_net_counters() {
  auto text = slurp("/proc/net/dev");
  if (!text.ok()) return text.status();
  return internal::parse_net_dev(*text);
}

}  // namespace tavo::platform
