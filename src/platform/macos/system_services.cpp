/*
 * Queries, controls and lists launchd jobs by running launchctl with the paths and timeout in
 * ServiceTools. Start, stop and restart address a job by its label, while enable and disable first
 * find the job's property list, because load and unload take a file. Nothing is kept between
 * calls, so each answer reflects launchctl's output at that moment.
 */
#include "platform/system_services.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/file_stream.h"
#include "platform/macos/plist_readers.h"
#include "platform/tool_runner.h"

namespace tavo::platform {

namespace {

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Success needs both a completed run and exit status 0. On failure ok is false and error holds the
// run's message or the tool's trimmed error output, which may be empty, so callers should test ok
// and not error.
ToolOutcome launchctl(const ServiceTools& tools, std::vector<std::string> args) {
  // The program goes in front of the arguments, so {"stop", name} becomes {"/bin/launchctl",
  // "stop", name}.
  args.insert(args.begin(), tools.launchctl.string());
  auto run = run_tool({.argv = std::move(args), .timeout = tools.timeout});
  if (!run.ok()) return {.ok = false, .error = run.message()};
  if (run->exit_status != 0) return {.ok = false, .error = trimmed(run->err)};
  return {.ok = true};
}

// The job's property list (XML or binary) names the job by its Label; a file of that name
// that describes another job is not this job's file.
bool describes_job(const std::filesystem::path& file, const std::string& label) {
  platform::InputFile in(file);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that failed without reaching its end counts as no match, so unread data is not
  // parsed.
  if (!in.good() && !in.eof()) return false;
  auto job = macos_plist::job_label_of(data);
  return job && *job == label;
}

// Only a checked name reaches here, so "{name}.plist" stays inside each folder.
std::optional<std::filesystem::path> job_file(const ServiceTools& tools, const std::string& name) {
  // Directories are tried in their listed order and the first matching file wins; with the
  // defaults, the /Library folders come before those under /System.
  for (const auto& dir : tools.job_directories) {
    std::filesystem::path file = dir / (name + ".plist");
    std::error_code ec;
    // With the error code, a missing or unreadable folder means moving on to the next one instead
    // of an exception.
    if (std::filesystem::is_regular_file(file, ec) && describes_job(file, name)) return file;
  }
  return std::nullopt;
}

}  // namespace

ServiceTools default_service_tools() {
  return {.launchctl = "/bin/launchctl",
          .job_directories = {"/Library/LaunchDaemons", "/Library/LaunchAgents",
                              "/System/Library/LaunchDaemons", "/System/Library/LaunchAgents"}};
}

ServiceQuery query_service(const ServiceTools& tools, const std::string& name) {
  const std::string test = "macOS Service Status";
  auto run = run_tool({.argv = {tools.launchctl.string(), "list"}, .timeout = tools.timeout});
  if (!run.ok()) {
    return {false, test, "Error querying service '" + name + "' with launchctl: " + run.message(),
            run.message()};
  }
  // The exact label decides: another job whose label merely contains this one says nothing.
  auto line = launchctl_line_of(run->out, name);
  // The full launchctl output goes along as detail here, while the answers below carry just the
  // job's own line.
  if (!line) return {false, test, "Service '" + name + "' is NOT running or not loaded.", run->out};
  std::string pid = *line;
  pid = pid.substr(0, pid.find_first_of(" \t"));
  // launchctl puts the PID in the first column and "-" for a job without a process. So "412 0
  // com.example.job" is running with PID 412, and "- 0 com.example.job" is loaded but not running.
  bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  if (digits) return {true, test, "Service '" + name + "' is running with PID " + pid + ".", *line};
  return {false, test, "Service '" + name + "' is loaded but not running.", *line};
}

ToolOutcome control_service(const ServiceTools& tools, ServiceOperation op,
                            const std::string& name) {
  switch (op) {
    case ServiceOperation::kStart:
      return launchctl(tools, {"start", name});
    case ServiceOperation::kStop:
      return launchctl(tools, {"stop", name});
    case ServiceOperation::kRestart: {
      ToolOutcome stopped = launchctl(tools, {"stop", name});
      // A failed stop ends the restart before any start is tried, and the message names the step
      // that failed. A job that is not loaded may therefore fail here.
      if (!stopped.ok) {
        return {.ok = false,
                .error = stopped.error,
                .message = "Failed to stop service: Error stopping service '" + name +
                           "': " + stopped.error};
      }
      // launchd needs a moment to notice the end before a start counts.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ToolOutcome started = launchctl(tools, {"start", name});
      if (!started.ok) {
        return {.ok = false,
                .error = started.error,
                .message = "Failed to start service: Error starting service '" + name +
                           "': " + started.error};
      }
      return {.ok = true};
    }
    case ServiceOperation::kEnable:
    case ServiceOperation::kDisable: {
      auto file = job_file(tools, name);
      if (!file) {
        return {.ok = false,
                .error = "no job file",
                .message = "Could not find plist file for service '" + name + "'"};
      }
      // The -w flag also records the choice in launchd's override settings, so it outlasts a
      // reboot.
      return launchctl(tools,
                       {op == ServiceOperation::kEnable ? "load" : "unload", "-w", file->string()});
    }
  }
  // Reached only with a value outside the cases above, since each of them returns.
  return {.ok = false, .error = "unknown operation"};
}

StatusOr<std::vector<ServiceRecord>> list_services(const ServiceTools& tools, bool only_running) {
  auto run = run_tool({.argv = {tools.launchctl.string(), "list"},
                       .timeout = tools.timeout,
                       .output_limit = 16 << 20});
  if (!run.ok()) return run.status();
  // A failed listing is an error, so callers do not mistake it for a system without services.
  if (run->exit_status != 0) {
    return Status::Error("launchctl list ended with status " + std::to_string(run->exit_status));
  }
  std::vector<ServiceRecord> records = parse_launchctl_list(run->out);
  // The filter runs on the parsed state, so loaded jobs without a process are dropped only when
  // the caller asks for running ones.
  if (only_running) std::erase_if(records, [](const auto& r) { return r.state != "running"; });
  return records;
}

}  // namespace tavo::platform
