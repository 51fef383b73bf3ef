// Dispatch of one action record by its actor and command, with the feature gates of the
// feature file. The result ends up in the record (`ok`, `returnCode`, `msg`, `error_code`,
// `return_data`); a record left without one is reported as "no return code" by the sender.
//
//   bool ok = process_action(record, {.agent_root = root, .api = &api});
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/action_record.h"
#include "net/api_service.h"

namespace tavo::engine {

// Error codes of action results; each value equals its name.
inline constexpr const char* ACTION_TIMEOUT = "ACTION_TIMEOUT";
inline constexpr const char* ACTION_KILLED = "ACTION_KILLED";
inline constexpr const char* ACTION_CRASHED = "ACTION_CRASHED";
inline constexpr const char* ACTION_DECRYPTION_FAILED = "ACTION_DECRYPTION_FAILED";
inline constexpr const char* FEATURE_NOT_ENABLED = "FEATURE_NOT_ENABLED";
inline constexpr const char* ACTION_NOT_IMPLEMENTED = "ACTION_NOT_IMPLEMENTED";

inline constexpr int kReturnCodeNotImplemented = 991;
inline constexpr int kReturnCodeFeatureNotEnabled = 996;

struct DispatchContext {
  std::filesystem::path agent_root;
  net::TavoApiService* api = nullptr;
  // The typed fields of the record being dispatched; set by process_action.
  const ActionRecord* record = nullptr;
};

// Dispatches by the record's actor and command; the handlers below get its JSON to read the
// action-specific fields from and to write the result into.
bool process_action(ActionRecord& record, const DispatchContext& context);

bool handle_service_actions(const std::string& command, nlohmann::ordered_json& action_config,
                            const DispatchContext& context);
bool handle_quorbit_actions(nlohmann::ordered_json& action_config, const DispatchContext& context);
bool handle_user_context_ui_actions(const std::string& command,
                                    nlohmann::ordered_json& action_config,
                                    const DispatchContext& context);
bool handle_user_management_actions(const std::string& command,
                                    nlohmann::ordered_json& action_config,
                                    const DispatchContext& context);
bool handle_systemservice_actions(const std::string& command, nlohmann::ordered_json& action_config,
                                  const DispatchContext& context);

}  // namespace tavo::engine
