// The "systemservice" actions: start, stop, restart, enable or disable a named service of the
// system through the ServiceManager.
//
//   ActionResult r = process_systemservice(api, record, agent_root);
#pragma once

#include <filesystem>

#include "actions/action_result.h"
#include "common/action_record.h"
#include "platform/system_services.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr const char* MISSING_SERVICE_NAME = "MISSING_SERVICE_NAME";
inline constexpr const char* MISSING_OPERATION = "MISSING_OPERATION";
inline constexpr const char* INVALID_OPERATION = "INVALID_OPERATION";
inline constexpr const char* SERVICE_OPERATION_FAILED = "SERVICE_OPERATION_FAILED";
inline constexpr const char* EXCEPTION = "EXCEPTION";

ActionResult process_systemservice(net::TavoApiService& api, const ActionRecord& record,
                                   const std::filesystem::path& agent_root);

// The same with the tools given, for tests.
ActionResult process_systemservice(const ActionRecord& record, const platform::ServiceTools& tools);

}  // namespace tavo::actions
