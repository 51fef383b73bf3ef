/*
 * Starts, stops, restarts, enables, disables, queries and lists system services through the
 * platform layer, and turns control outcomes into messages that are both logged and returned. The
 * five control calls differ only in the operation they hand to the shared control(), which checks
 * the service name, runs the tool and words the result. An object holds just a service name and a
 * set of tools, so no call depends on an earlier one.
 */
#include "actions/service_manager.h"

#include <spdlog/spdlog.h>

#include "config/deployment.h"
#include "platform/system_info.h"

namespace tavo::actions {

namespace {

using platform::ServiceOperation;

// Verb forms of one operation: the first completes the success message, the second the failure
// prefix, as in "Error starting service 'cron': ".
struct Wording {
  const char* done;   // "started"
  const char* doing;  // "starting"
};

Wording wording_of(ServiceOperation op) {
  switch (op) {
    case ServiceOperation::kStart:
      return {"started", "starting"};
    case ServiceOperation::kStop:
      return {"stopped", "stopping"};
    case ServiceOperation::kRestart:
      return {"restarted", "restarting"};
    case ServiceOperation::kEnable:
      return {"enabled", "enabling"};
    case ServiceOperation::kDisable:
      return {"disabled", "disabling"};
  }
  // Reached only by a value outside the five enumerators; a new operation needs its own case, or
  // its messages lack the verb.
  return {"", ""};
}

}  // namespace

platform::ServiceTools configured_service_tools() {
  platform::ServiceTools tools = platform::default_service_tools();
  const auto& settings = config::deployment();
  // Each override stands alone: an empty setting keeps the platform's default for that tool.
  if (!settings.systemctl_path.empty()) tools.systemctl = settings.systemctl_path;
  if (!settings.launchctl_path.empty()) tools.launchctl = settings.launchctl_path;
  return tools;
}

ServiceManager::ServiceManager(std::string name, platform::ServiceTools tools)
    : name_(std::move(name)), tools_(std::move(tools)) {
  auto info = platform::read_system_info();
  spdlog::info("ServiceManager initialized for OS: {}, Platform: {}, Service: {}", info.os_name,
               info.system, platform::printable_service_name(name_));
}

platform::ServiceQuery ServiceManager::get_service_status() const {
  // The name is checked before query_service, so a refused name never reaches a tool.
  if (Status valid = platform::check_service_name(name_); !valid.ok()) {
    std::string message = "Error querying service '" + platform::printable_service_name(name_) +
                          "': " + valid.message();
    spdlog::error(message);
    return {false, "Service Status", message, message};
  }
  return platform::query_service(tools_, name_);
}

ServiceOutcome ServiceManager::control(ServiceOperation op) const {
  Wording words = wording_of(op);
  std::string shown = platform::printable_service_name(name_);
  std::string failure = std::string("Error ") + words.doing + " service '" + shown + "': ";
  if (Status valid = platform::check_service_name(name_); !valid.ok()) {
    spdlog::error("{}{}", failure, valid.message());
    return {false, failure + valid.message()};
  }
  platform::ToolOutcome outcome = platform::control_service(tools_, op, name_);
  if (outcome.ok) {
    std::string message = "Service '" + shown + "' " + words.done + " successfully.";
    spdlog::info(message);
    return {true, message};
  }
  // A message supplied by the tool layer replaces the whole text; without one, the prefix and the
  // raw error are joined.
  std::string message = outcome.message.value_or(failure + outcome.error);
  spdlog::error(message);
  return {false, message};
}

ServiceOutcome ServiceManager::start_service() const { return control(ServiceOperation::kStart); }
ServiceOutcome ServiceManager::stop_service() const { return control(ServiceOperation::kStop); }
ServiceOutcome ServiceManager::restart_service() const {
  return control(ServiceOperation::kRestart);
}
ServiceOutcome ServiceManager::enable_service() const { return control(ServiceOperation::kEnable); }
ServiceOutcome ServiceManager::disable_service() const {
  return control(ServiceOperation::kDisable);
}

std::vector<platform::ServiceRecord> ServiceManager::get_all_running_services(
    bool only_running, const platform::ServiceTools& tools) {
  auto records = platform::list_services(tools, only_running);
  if (!records.ok()) {
    spdlog::error("Error getting running services: {}", records.message());
    return {};
  }
  // Dereferencing gives a reference into the StatusOr, so without the move the whole list would be
  // copied.
  return std::move(*records);
}

}  // namespace tavo::actions
