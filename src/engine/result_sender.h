// The one road of an action's final result to the server, for the job handler (results of
// actions that never ran or whose child died) and for the action child (the action's own).
//
//   send_action_result(api, record.json);                                  // as the action left it
//   send_action_result(api, record.json, "Failed to decrypt action payload",
//                      ACTION_DECRYPTION_FAILED);
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/api_service.h"

namespace tavo::engine {

// Delivers the record with its result (`msg` and `error_code` replace the record's when
// given); false when the server did not take it after every retry. The result is spooled
// first and stays spooled until the server took it, so a false result is delivered later by
// the service's drain (result_spool.h).
bool send_action_result(net::TavoApiService& api, nlohmann::ordered_json& record,
                        std::optional<std::string> msg = std::nullopt,
                        std::optional<std::string> error_code = std::nullopt);

// The message of a result for a record whose fields cannot be read.
std::string invalid_record_message(const std::string& why);

}  // namespace tavo::engine
