// The service lists the service managers' tools print: `systemctl list-units --type=service
// --plain --no-legend` and `launchctl list`, with the look-up of one job's `launchctl list` line.
// The first byte picks the reader: systemctl, launchctl, or the look-up of the label before
// "\n--\n" in the listing after it. Every service read has a name that is one column of its
// line, and the records written back in the tool's own layout read back the same.
#include <cstdlib>

#include "common/encoding.h"
#include "fuzz_support.h"
#include "platform/system_services.h"

using namespace tavo;
using platform::ServiceRecord;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

// One column of a tool's line: not empty, no blank, tab or line end.
bool is_column(std::string_view text) {
  return !text.empty() && text.find_first_of(" \t\r\n") == std::string_view::npos;
}

bool same(const std::vector<ServiceRecord>& a, const std::vector<ServiceRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].state != b[i].state || a[i].has_pid != b[i].has_pid ||
        a[i].pid != b[i].pid) {
      return false;
    }
  }
  return true;
}

void systemctl(std::string_view text) {
  auto records = platform::parse_systemctl_units(text);
  if (records.size() > lines_of(text).size()) std::abort();
  std::string written;
  for (const auto& r : records) {
    if (!is_column(r.name) || r.has_pid || r.pid) std::abort();
    if (r.state != "running" && r.state != "stopped") std::abort();
    if (text.find(r.name + ".service") == std::string_view::npos) std::abort();
    written += r.name + ".service loaded " + (r.state == "running" ? "active" : "inactive") +
               " running Description of the unit\n";
  }
  if (!same(platform::parse_systemctl_units(written), records)) std::abort();
}

void launchctl(std::string_view text) {
  auto records = platform::parse_launchctl_list(text);
  size_t lines = lines_of(text).size();
  if (records.size() > (lines == 0 ? 0 : lines - 1)) std::abort();
  std::string written = "PID\tStatus\tLabel\n";
  for (const auto& r : records) {
    if (!is_column(r.name) || !r.has_pid) std::abort();
    bool running = r.state == "running";
    if (!running && r.state != "stopped") std::abort();
    if (running != r.pid.has_value()) std::abort();
    if (r.pid && (!is_column(*r.pid) || *r.pid == "-")) std::abort();
    // The job's own line is found by its label: the first line of that label.
    auto line = platform::launchctl_line_of(text, r.name);
    if (!line || text.find(*line) == std::string_view::npos) std::abort();
    if (line->find(r.name) == std::string::npos) std::abort();
    written += r.pid.value_or("-") + "\t0\t" + r.name + "\n";
  }
  if (!same(platform::parse_launchctl_list(written), records)) std::abort();
}

void look_up(std::string_view label, std::string_view listing) {
  auto line = platform::launchctl_line_of(listing, label);
  if (!line) return;
  // A line of the listing (the first is its heading) whose third column is the label.
  auto lines = lines_of(listing);
  bool found = false;
  for (size_t i = 1; i < lines.size() && !found; ++i) found = lines[i] == *line;
  if (!found) std::abort();
  auto records = platform::parse_launchctl_list(std::string("PID\tStatus\tLabel\n") + *line);
  if (records.size() != 1 || records[0].name != label) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 3);
  if (!input) return 0;
  switch (input->reader) {
    case 0:
      systemctl(input->text);
      break;
    case 1:
      launchctl(input->text);
      break;
    case 2: {
      auto [label, listing] = fuzz::split_once(input->text, "\n--\n");
      look_up(label, listing);
      break;
    }
  }
  return 0;
}
