// The "save_state" and "check_state" actions: a snapshot of the running services and the
// listening TCP and UDP ports, saved under a name and later compared with the machine; the
// comparison goes to the server.
//
//   auto saved = save_state("before-update", agent_root, {});
//   auto checked = check_state("before-update", agent_root, {}, {}, &status);
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "actions/action_result.h"
#include "common/action_record.h"

namespace tavo::net {
class TavoApiService;
class GenericStatusUpdate;
}  // namespace tavo::net

namespace tavo::actions {

inline constexpr const char* SAVE_STATE_FAILED = "SAVE_STATE_FAILED";
inline constexpr const char* CHECK_STATE_FAILED = "CHECK_STATE_FAILED";

struct StateFilter {
  std::set<std::string> services;
  std::set<int> tcp_ports;
  std::set<int> udp_ports;
};

struct StateOutcome {
  bool ok = false;
  std::string message;
  nlohmann::ordered_json data;  // null: none
};

// A port number given as a number or as decimal text; absent for anything else.
std::optional<int> port_number(const nlohmann::ordered_json& value);

// The filter lists of a record ("ignoreServices", "ignoreTcpPorts", ... or with prefix
// "includeOnly").
StateFilter state_filter(const nlohmann::ordered_json& record, const std::string& prefix);

// The name must be letters, digits, ".", "_" and "-" (and not "." or ".."), at most 200 bytes;
// absent name: the default snapshot in the working directory.
StateOutcome save_state(const std::optional<std::string>& name,
                        const std::filesystem::path& agent_root, const StateFilter& ignore);
StateOutcome check_state(const std::optional<std::string>& name,
                         const std::filesystem::path& agent_root, const StateFilter& ignore,
                         const StateFilter& include_only, net::GenericStatusUpdate* progress);

// The lines a check reports to the job's output: the counts, then each non-empty list.
std::string summary_text(const nlohmann::ordered_json& check_data);

nlohmann::ordered_json calculate_delta(const nlohmann::ordered_json& saved,
                                       const nlohmann::ordered_json& current);

ActionResult process_save_state(net::TavoApiService& api, const ActionRecord& record,
                                const std::filesystem::path& agent_root);
ActionResult process_check_state(net::TavoApiService& api, const ActionRecord& record,
                                 const std::filesystem::path& agent_root);

}  // namespace tavo::actions
