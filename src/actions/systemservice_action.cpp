/*
 * Turns an action record into one service operation and its outcome into an ActionResult. The
 * entry point that takes the api only adds the configured tools and forwards to the overload,
 * which checks name and operation before it builds a ServiceManager. Bad input, a failed operation
 * and an exception each end in return code 1 and differ by their error code.
 */
#include "actions/systemservice_action.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <exception>

#include "actions/service_manager.h"
#include "common/json_fields.h"

namespace tavo::actions {

namespace {

// Feeds both the validity check and the list in the refusal texts. A new entry also needs its own
// branch in the dispatch, or it would run disable_service().
constexpr std::array<const char*, 5> kOperations = {"start", "stop", "restart", "enable",
                                                    "disable"};

ActionResult refused(std::string message, const char* code) {
  spdlog::error(message);
  return {.ok = false, .msg = std::move(message), .return_code = 1, .error_code = code};
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which plain char can hold for non-ASCII bytes,
  // hence the unsigned char parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ActionResult process_systemservice(net::TavoApiService&, const ActionRecord& record,
                                   const std::filesystem::path&) {
  return process_systemservice(record, configured_service_tools());
}

ActionResult process_systemservice(const ActionRecord& record,
                                   const platform::ServiceTools& tools) {
  std::string name = string_field(record.json, "service_name");
  std::string operation = lower(string_field(record.json, "command"));
  if (name.empty()) {
    return refused("Service name (service_name) is required", MISSING_SERVICE_NAME);
  }
  std::string operations;
  for (const char* op : kOperations)
    operations += (operations.empty() ? "" : ", ") + std::string(op);
  if (operation.empty()) {
    return refused("Operation (command) is required. Must be one of: " + operations,
                   MISSING_OPERATION);
  }
  if (std::find(kOperations.begin(), kOperations.end(), operation) == kOperations.end()) {
    return refused("Invalid operation '" + operation + "'. Must be one of: " + operations,
                   INVALID_OPERATION);
  }
  // For the log and the error text only; the manager and the result data get the name as it came.
  std::string shown = platform::printable_service_name(name);
  try {
    spdlog::info("Processing systemservice: {} for service '{}'", operation, shown);
    ServiceManager manager(name, tools);
    // The check against kOperations has passed, so the last branch can only mean "disable".
    ServiceOutcome outcome = operation == "start"     ? manager.start_service()
                             : operation == "stop"    ? manager.stop_service()
                             : operation == "restart" ? manager.restart_service()
                             : operation == "enable"  ? manager.enable_service()
                                                      : manager.disable_service();
    nlohmann::ordered_json data = {
        {"service_name", name}, {"operation", operation}, {"success", outcome.success}};
    // A failed operation still carries its data, unlike a refusal.
    return {.ok = outcome.success,
            .msg = outcome.message,
            .data = std::move(data),
            .return_code = outcome.success ? 0 : 1,
            .error_code = outcome.success ? std::nullopt
                                          : std::optional<std::string>(SERVICE_OPERATION_FAILED)};
  } catch (const std::exception& e) {
    return refused("Error executing " + operation + " on service '" + shown + "': " + e.what(),
                   EXCEPTION);
  }
}

}  // namespace tavo::actions
