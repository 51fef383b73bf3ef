// The agent's self-update: fetch the installer of a newer build, check it, tell the server that
// it is about to install ("ready to install"), and run the system's package tool, which
// replaces the running agent. The login flow calls it when the server orders an update; the
// `update` command of the action engine calls it on macOS.
//
//   UpdateEnvironment env = default_update_environment(api, agent_root);
//   bool started = process_linux_service_update(api, action_config, agent_root, env);
//
// Downloaded code never runs unchecked: an installer without an expected checksum is refused
// before anything is fetched, and where the deployment holds an installer key a valid detached
// OpenPGP signature (`pgp_signature`) is required too. The package tool is run by its absolute
// path with an argument list; the downloaded file is renamed to a name of the agent's own first,
// so no name chosen by a server ever reaches an argument.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_result.h"
#include "actions/execute_action.h"
#include "common/action_record.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr const char* kReadyToInstall = "Agent downloaded, ready to install";
inline constexpr const char* kUnableToDownloadAgent = "Unable to download agent";
inline constexpr const char* kNoChecksumRefusal =
    "Agent update refused: no checksum was given for the installer";
inline constexpr const char* kNoSignatureRefusal =
    "Agent update refused: the installer has no PGP signature, and this deployment requires one";
inline constexpr const char* kBadSignatureRefusal =
    "Agent update refused: the PGP signature of the installer is not valid";
inline constexpr const char* kUnknownDistribution =
    "Unknown Linux distribution, cannot determine package manager";
inline constexpr const char* ACTION_SIGNATURE_VERIFICATION_FAILED =
    "ACTION_SIGNATURE_VERIFICATION_FAILED";
inline constexpr int kReturnCodeInstallerNotDownloaded = 3;
inline constexpr int kReturnCodeSignatureFailed = 4;
// The names the installer gets before it is run.
inline constexpr const char* kInstallerBaseName = "tavo-agent-update";

// What an update needs beyond the record; tests replace the parts that reach out.
struct UpdateEnvironment {
  // Where the installer goes; empty: the current directory (an action's work directory).
  std::filesystem::path work_directory;
  // "dpkg", "rpm" or empty (any other Linux family).
  std::string linux_package_tool;
  // Absolute paths of the tools; an empty one refuses that install.
  std::string dpkg, rpm, installer;
  // The deployment's armoured installer key; empty when it holds none.
  std::string installer_pgp_key;
  // The deployment names a key that could not be read: every update is refused.
  bool installer_pgp_key_unreadable = false;
  // Fetches the `downloads` of the record into the current directory (default: `download2`).
  std::function<ActionResult(const ActionRecord&)> download;
  // Sends the intermediate result (default: the action-result call).
  std::function<void(const nlohmann::ordered_json&)> announce;
  // Runs the installer to its end (default: the execute action's supervised start, its output
  // streamed, not killable by the server).
  std::function<ExecuteResult(const std::vector<std::string>& argv, const ActionRecord&)> run;
};

// The system's tools, the deployment's key and overrides, and the real download, announcement
// and start.
UpdateEnvironment default_update_environment(net::TavoApiService& api,
                                             const std::filesystem::path& agent_root);

// The installer's file name in the work directory, or absent after the failure fields were
// written into `action_config`.
std::optional<std::string> download_agent_installer(nlohmann::ordered_json& action_config,
                                                    const UpdateEnvironment& env);

// True when the installer was started. A refusal or failure writes its result fields.
bool process_linux_service_update(net::TavoApiService& api, nlohmann::ordered_json& action_config,
                                  const std::filesystem::path& agent_root,
                                  const UpdateEnvironment& env);
bool process_mac_os_service_update(net::TavoApiService& api, nlohmann::ordered_json& action_config,
                                   const std::filesystem::path& agent_root,
                                   const UpdateEnvironment& env);

}  // namespace tavo::actions
