// Deployment settings: every built-in secret and host of the agent.
//
// They are read once per process from "deployment.ini" (section [deployment]) in the agent
// root directory; an option that is missing keeps its compiled-in development default, an
// unreadable file is logged and ignored. Nothing else in the code holds these values.
//
//   load_deployment_settings(agent_root);           // at process start
//   const auto& key = deployment().connection_file_aes_key;
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavo::config {

inline constexpr char kDeploymentFile[] = "deployment.ini";

struct DeploymentSettings {
  std::string connection_file_aes_key;           // Base64 text of the 16-byte AES-128 key
  std::string private_key_password_prefix;       // prefix of the identity key's password
  std::string machine_guid_salt;                 // salt of the machine-GUID hash
  std::vector<std::string> server_signing_keys;  // Base64 DER SubjectPublicKeyInfo, up to three
  std::string installer_pgp_key;                 // armored public key file, relative to the root
  std::string code_signing_subject;
  std::string default_api_host;
  std::string default_ws_host;
  std::string portal_address;
  std::string help_url;
  std::string support_mail;
  std::string error_reporting_endpoint;
  std::string error_reporting_key;
  std::string ca_bundle;  // shipped CA bundle, relative to the agent root
  // Whether the service may ask the system's service manager to restart, disable or remove
  // it. Development and test installations that are not real services switch it off.
  bool service_manager_commands = true;
  // Seconds between two attempts to deliver an action's final result. Only test
  // installations shorten it, to see a server outage outlast every attempt.
  int result_retry_wait_seconds = 60;
  // Whether the wake-up connection may fall back to plain ws:// when wss:// fails. The token
  // would then cross the network readable by anyone on the way, so it is off unless a
  // deployment that terminates TLS in front of the agent asks for it.
  bool allow_plain_websocket = false;
  // Seconds between two monitoring samples. Only test installations shorten it.
  int monitoring_sample_seconds = 10;
  // Seconds between two polls of the logged-on users once a report reached the server. Only
  // test installations shorten it.
  int logon_poll_seconds = 15;
  // The login records file (utmp) read for the logged-on users; empty: the system's. Test
  // installations point it at a file of their own.
  std::string utmp_path;
  // The service manager's tools; empty: the system's own. Test installations point them at
  // stand-ins.
  std::string systemctl_path;
  std::string launchctl_path;
  // The update tools and the files they keep (apt_path, apt_get_path, apt_cache_path,
  // dpkg_path, dnf_path, zypper_path, softwareupdate_path, apt_pkgcache_file, dnf_cache_dir,
  // install_history_plist); a missing name means the system's own.
  std::map<std::string, std::string> update_tool_paths;
  // The package and power tools that replace or restart the agent; empty: the system's own.
  // Each must be an absolute path: it is run as given, never looked up.
  std::string dpkg_path;
  std::string rpm_path;
  std::string installer_path;
  std::string shutdown_path;
};

// The compiled-in development defaults.
DeploymentSettings default_deployment_settings();

// Defaults overlaid with "<root>/deployment.ini".
DeploymentSettings read_deployment_settings(const std::filesystem::path& agent_root);

// Process-wide settings: load once at start, read from anywhere afterwards.
void load_deployment_settings(const std::filesystem::path& agent_root);
const DeploymentSettings& deployment();

}  // namespace tavo::config
