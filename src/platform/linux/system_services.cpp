/*
 * Queries, controls and lists systemd services by running systemctl and interpreting what it
 * prints or how it exits. Each of these operations builds an argument vector from the configured
 * tool path, runs it through run_tool with the configured timeout, and handles a failed run before
 * looking at the result. A query judges by the printed word, while control and listing judge by
 * the exit status.
 */
#include "platform/system_services.h"

#include <string>

#include "platform/tool_runner.h"

namespace tavo::platform {

namespace {

const char* verb_of(ServiceOperation op) {
  switch (op) {
    case ServiceOperation::kStart:
      return "start";
    case ServiceOperation::kStop:
      return "stop";
    case ServiceOperation::kRestart:
      return "restart";
    case ServiceOperation::kEnable:
      return "enable";
    case ServiceOperation::kDisable:
      return "disable";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

ServiceTools default_service_tools() { return {.systemctl = "/bin/systemctl"}; }

ServiceQuery query_service(const ServiceTools& tools, const std::string& name) {
  const std::string test = "Linux Service Status";
  // "--" ends the options: whatever the name says, the tool reads it as a unit name.
  auto run = run_tool(
      {.argv = {tools.systemctl.string(), "is-active", "--", name}, .timeout = tools.timeout});
  if (!run.ok()) {
    std::string message = "Error querying service '" + printable_service_name(name) +
                          "' with systemctl: " + run.message();
    return {false, test, message, run.message()};
  }
  // The tool ends its answer with a newline, which would defeat the exact comparison below.
  std::string output = trimmed(run->out);
  // The exit status is not consulted, because is-active also exits non-zero for a unit that is
  // merely stopped. Any other word, "activating" included, counts as not running.
  if (output == "active") {
    return {true, test, "Service '" + name + "' is running.", output};
  }
  return {false, test, "Service '" + name + "' is NOT running. systemctl output: " + output,
          output};
}

ToolOutcome control_service(const ServiceTools& tools, ServiceOperation op,
                            const std::string& name) {
  auto run = run_tool(
      {.argv = {tools.systemctl.string(), verb_of(op), "--", name}, .timeout = tools.timeout});
  if (!run.ok()) return {.ok = false, .error = run.message()};
  // The tool ran but refused or failed the operation; its error text becomes the reason, and is
  // empty if it printed none.
  if (run->exit_status != 0) return {.ok = false, .error = trimmed(run->err)};
  return {.ok = true};
}

StatusOr<std::vector<ServiceRecord>> list_services(const ServiceTools& tools, bool only_running) {
  std::vector<std::string> argv = {tools.systemctl.string(),
                                   "list-units",
                                   "--type=service",
                                   "--no-pager",
                                   "--plain",
                                   "--no-legend"};
  // Without this filter the list is still not every installed service, since list-units covers
  // units systemd holds in memory.
  if (only_running) argv.push_back("--state=running");
  // A machine can have many units, so this call sets its own output limit of 16 * 1,048,576 =
  // 16,777,216.
  auto run = run_tool({.argv = argv, .timeout = tools.timeout, .output_limit = 16 << 20});
  if (!run.ok()) return run.status();
  if (run->exit_status != 0) {
    return Status::Error("systemctl list-units ended with status " +
                         std::to_string(run->exit_status) + ": " + trimmed(run->err));
  }
  return parse_systemctl_units(run->out);
}

}  // namespace tavo::platform
