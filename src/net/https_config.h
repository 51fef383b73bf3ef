// HTTPS settings of the agent: which trust store to use, whether to verify the server at all,
// and which proxy to go through. They live in "https_config.ini" in the agent root directory so
// that agents behind TLS-inspecting firewalls and company proxies can be told how to reach the
// server; the service and the change-cert-store action toggle the trust store in it.
//
//   HttpsConfigStore store(agent_root);
//   SessionSettings settings = get_configured_session(agent_root, &store);
//   HttpRequest request{.url = url, .session = settings};
//
//   auto [previous, now] = change_cert_store(agent_root);  // "certifi" <-> "system"
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "config/config_store.h"
#include "platform/system_info.h"

namespace tavo::net {

inline constexpr char kHttpsConfigFile[] = "https_config.ini";
inline constexpr char kCertStoreShipped[] = "certifi";  // the CA bundle shipped with the agent
inline constexpr char kCertStoreSystem[] = "system";    // the operating system's trust store

class HttpsConfigStore : public config::ConfigStore {
 public:
  explicit HttpsConfigStore(const std::filesystem::path& agent_root);

  // `cert_store` "certifi", `verify` "True", `http_proxy` and `https_proxy` absent.
  static AllValues https_defaults();

  // The defaults above overlaid with the file.
  AllValues get_all(const AllValues& defaults = https_defaults()) const {
    return ConfigStore::get_all(defaults);
  }
};

// What one request needs to know about TLS and proxies, resolved from the settings.
struct SessionSettings {
  std::optional<std::string> https_proxy;        // used for https:// URLs only
  std::optional<std::filesystem::path> ca_file;  // absent: the system trust store
  bool verify = true;                            // certificate and host-name checks
};

// True unless `value` is "False" (any letter case) or "0". A typo such as "ture" keeps
// verification on: a mistyped setting must never silently disable TLS checks.
bool verify_setting_enabled(std::string_view value);

// Settings for one request. `store` is the caller's loaded copy; without it the file is read
// anew. `ignoreCertificate`, when given, decides verification whatever the file says.
SessionSettings get_configured_session(const std::filesystem::path& agent_root,
                                       const HttpsConfigStore* store = nullptr,
                                       std::optional<bool> ignoreCertificate = std::nullopt);

// Writes the new `cert_store` and returns (previous, new). Without a target the value toggles:
// "system" becomes "certifi", anything else (or nothing) becomes "system". A missing value reads
// as "certifi". A failed write is logged; the pair still says what was asked for.
std::pair<std::string, std::string> change_cert_store(
    const std::filesystem::path& agent_root, std::optional<std::string> target = std::nullopt);

// Refreshes the Windows root store (certutil); provided by the Windows platform layer.
using RootStoreRefresh = std::function<Status()>;

// Windows: refresh the root store through `refresh`, then select "system"; a failure is logged
// and leaves the store as it was. Elsewhere a logged no-op.
void force_cert_store_update(const std::filesystem::path& agent_root,
                             const RootStoreRefresh& refresh = {},
                             platform::OsFamily os = platform::kOsFamily);

// Proxy URL for log lines: user name and password replaced by "***".
std::string mask_proxy_credentials(std::string_view proxy_url);

}  // namespace tavo::net
