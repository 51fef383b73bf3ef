// The update actions of the actor "quorbit" on Linux and macOS: search for operating-system
// updates, download or install all of them or the server's selection, and send the server an
// update report (quorbit.xml) of what is missing.
//
//   bool ok = process_linux_quorbit(api, record, agent_root);   // result fields in the record
//
// Searching is always allowed; installing and downloading need the feature "install_updates".
// A `match` or `nomatch` that is given but is not a list of texts fails the action: read as no
// selection it would install everything.
// Package names and labels reach the tools as separate arguments, never inside a shell line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "actions/execute_action.h"
#include "common/action_record.h"
#include "inventory/macos_updates.h"
#include "inventory/package_updates.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr char kQuorbitXmlFile[] = "quorbit.xml";
inline constexpr int kUploadQuorbitAttempts = 3;
inline constexpr auto kUploadQuorbitRetryWait = std::chrono::seconds(60);

// What the update actions use of their surroundings; tests replace each part.
struct UpdateActionEnvironment {
  std::filesystem::path work_dir;                            // empty: the current directory
  std::function<std::string()> today;                        // empty: the local date
  std::shared_ptr<inventory::PackageUpdates> linux_updates;  // null: this machine's
  std::shared_ptr<inventory::MacUpdateSource> mac_updates;   // null: this machine's
};

struct QuorbitUpload {
  bool ok = true;
  std::optional<std::string> msg;
};

// Writes the report to "quorbit.xml" in the work directory and posts it, up to three attempts
// a minute apart; failures are appended to `msg`.
QuorbitUpload upload_quorbit_xml(net::TavoApiService& api, const nlohmann::ordered_json& record,
                                 const std::optional<std::string>& report,
                                 std::optional<std::string> msg,
                                 const std::filesystem::path& work_dir);

// The records the server selected by identity (`match`, else all but `nomatch`); absent when
// neither list is given, meaning all.
std::optional<nlohmann::ordered_json> get_matching_available_updates(
    const nlohmann::ordered_json& record, const nlohmann::ordered_json& updates);

// After `softwareupdate -i` ended with 0: the requested updates that are still offered were
// not installed, whatever the exit status says.
ExecuteResult verify_macOS_updates_installed(const nlohmann::ordered_json& requested,
                                             ExecuteResult run,
                                             const inventory::AvailableUpdates& available_after);

bool process_linux_quorbit(net::TavoApiService& api, ActionRecord& record,
                           const std::filesystem::path& agent_root,
                           UpdateActionEnvironment environment = {});

bool process_macOS_quorbit(net::TavoApiService& api, ActionRecord& record,
                           const std::filesystem::path& agent_root,
                           UpdateActionEnvironment environment = {});

}  // namespace tavo::actions
