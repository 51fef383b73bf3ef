// The parts of the service layer that are the same on every system: the name check and the
// parse steps of the tools' output.
#include "platform/system_services.h"

#include <cstdio>
#include <utility>

#include "common/encoding.h"

namespace tavo::platform {

namespace {

// Columns are separated by blanks, tabs or a stray carriage return (a line end of the tool's
// output that was not the last one), which is never part of a name.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits at runs of blanks without producing empty fields: "a  b\r" gives "a" and "b". The views
// point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// Returns the error for the first offending character. NUL is tested before is_control, which
// would match it too, so that it gets its own message. Bytes from 0x80 up pass, so UTF-8 names are
// accepted.
Status check_service_name(std::string_view name) {
  if (name.empty()) return Status::Error("the service name is empty");
  if (name.front() == '-') return Status::Error("a service name must not start with \"-\"");
  for (unsigned char c : name) {
    if (c == '/') return Status::Error("a service name must not hold \"/\"");
    if (c == 0) return Status::Error("a service name must not hold a NUL character");
    if (is_control(c)) return Status::Error("a service name must not hold a control character");
  }
  return Status::Ok();
}

std::string printable_service_name(std::string_view name) {
  std::string shown;
  for (unsigned char c : name) {
    if (is_control(c)) {
      // Room for the backslash, the x, two hex digits and the closing NUL; a line feed becomes
      // \x0a.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// Expects unit, load state and active state as the first three columns: "ssh.service loaded active
// running" gives "ssh", running. The third column decides, so a unit that is active but has exited
// counts as running, while "failed" and "activating" count as stopped.
std::vector<ServiceRecord> parse_systemctl_units(std::string_view text) {
  std::vector<ServiceRecord> records;
  constexpr std::string_view kSuffix = ".service";
  for (std::string_view line : lines_of(text)) {
    auto fields = fields_of(line);
    if (fields.size() < 3) continue;
    std::string_view unit = fields[0];
    // Drops headings, summary lines and other unit types. The size test also rejects a bare
    // ".service", which would leave an empty name.
    if (unit.size() <= kSuffix.size() || !unit.ends_with(kSuffix)) continue;
    unit.remove_suffix(kSuffix.size());
    records.push_back(
        {.name = std::string(unit), .state = fields[2] == "active" ? "running" : "stopped"});
  }
  return records;
}

// Expects process id, last exit status and label: "312 0 tool.job" is running with pid "312",
// while "- 0 tool.job" is stopped without a pid. has_pid is set in both cases.
std::vector<ServiceRecord> parse_launchctl_list(std::string_view text) {
  std::vector<ServiceRecord> records;
  bool heading = true;
  for (std::string_view line : lines_of(text)) {
    // The first line is skipped whatever it holds; a heading "PID Status Label" has three fields
    // and would otherwise become a running service named "Label".
    if (std::exchange(heading, false)) continue;
    auto fields = fields_of(line);
    if (fields.size() < 3) continue;
    bool running = fields[0] != "-";
    records.push_back({.name = std::string(fields[2]),
                       .state = running ? "running" : "stopped",
                       .has_pid = true,
                       .pid = running ? std::optional<std::string>(fields[0]) : std::nullopt});
  }
  return records;
}

// Compares the whole label, so "tool.job" does not find "tool.job.helper". The matching line is
// returned as it stands, with its original spacing, and later matches are ignored.
std::optional<std::string> launchctl_line_of(std::string_view text, std::string_view label) {
  bool heading = true;
  for (std::string_view line : lines_of(text)) {
    if (std::exchange(heading, false)) continue;
    auto fields = fields_of(line);
    if (fields.size() >= 3 && fields[2] == label) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace tavo::platform
