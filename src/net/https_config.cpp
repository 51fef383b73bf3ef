/*
 * Turns the agent's HTTPS ini file into the settings one request needs, and writes the trust store
 * choice back to it. get_configured_session reads single keys through an HttpsConfigStore, the
 * caller's or one it opens itself, and fills in a fallback for each missing value.
 * force_cert_store_update ends in change_cert_store, which writes the key that
 * get_configured_session reads for later requests.
 */
#include "net/https_config.h"

#include <spdlog/spdlog.h>

#include "common/encoding.h"
#include "config/deployment.h"

namespace tavo::net {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCertStoreKey = "cert_store";
constexpr std::string_view kVerifyKey = "verify";
constexpr std::string_view kHttpsProxyKey = "https_proxy";

// An entry that is present but blank counts as absent, so the caller's fallback applies to it too.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

HttpsConfigStore::HttpsConfigStore(const fs::path& agent_root)
    : ConfigStore(agent_root / kHttpsConfigFile) {}

// get_configured_session applies its own fallbacks for `verify` and `cert_store`, so a default
// changed here has to be changed there as well.
config::ConfigStore::AllValues HttpsConfigStore::https_defaults() {
  return {{std::string(config::kDefaultSection),
           {{"http_proxy", std::nullopt},
            {"https_proxy", std::nullopt},
            {"verify", "True"},
            {"cert_store", kCertStoreShipped}}}};
}

// The whole text is compared, so "no", "off" and an empty value also leave verification on.
bool verify_setting_enabled(std::string_view value) {
  return !(iequals(value, "false") || value == "0");
}

std::string mask_proxy_credentials(std::string_view proxy_url) {
  size_t authority = proxy_url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  // The search for '@' stops at the path, query or fragment, so an '@' further on is not taken for
  // the end of credentials. Without any of these `end` is npos and substr takes the rest.
  size_t end = proxy_url.find_first_of("/?#", authority);
  std::string_view host_part = proxy_url.substr(authority, end - authority);
  size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy_url);
  return std::string(proxy_url.substr(0, authority)) + "***" +
         std::string(proxy_url.substr(authority + at));
}

SessionSettings get_configured_session(const fs::path& agent_root, const HttpsConfigStore* store,
                                       std::optional<bool> ignoreCertificate) {
  // Declared at function level because `store` may point into it until the last read.
  std::optional<HttpsConfigStore> fresh;
  if (store == nullptr) store = &fresh.emplace(agent_root);

  SessionSettings settings;
  settings.https_proxy = non_empty(store->get(kHttpsProxyKey));
  if (settings.https_proxy) {
    spdlog::debug("Using https proxy {}", mask_proxy_credentials(*settings.https_proxy));
  }

  std::string cert_store = non_empty(store->get(kCertStoreKey)).value_or(kCertStoreShipped);
  std::optional<std::string> verify_text = store->get(kVerifyKey);
  if (ignoreCertificate) {
    // The argument is the inverse of `verify`: an explicit false turns verification on even where
    // the file says "False".
    settings.verify = !*ignoreCertificate;
  } else {
    settings.verify = verify_setting_enabled(verify_text.value_or("True"));
  }
  // Only "system" selects the operating system's store; every other value keeps the shipped
  // bundle, which is also what a client without own trust settings would use.
  if (cert_store != kCertStoreSystem)
    settings.ca_file = agent_root / config::deployment().ca_bundle;

  if (cert_store == kCertStoreShipped && settings.verify && !ignoreCertificate) {
    spdlog::debug("Using certifi default certificate store");
  } else {
    spdlog::debug("Using certificate store {} with verify={}", cert_store,
                  settings.verify ? "True" : "False");
  }
  return settings;
}

std::pair<std::string, std::string> change_cert_store(const fs::path& agent_root,
                                                      std::optional<std::string> target) {
  HttpsConfigStore store(agent_root);
  std::string previous = store.get(kCertStoreKey).value_or(kCertStoreShipped);
  std::string next;
  if (target) {
    next = *target;
  } else {
    // An empty entry is not "system" either, so it toggles to "system".
    next = previous == kCertStoreSystem ? kCertStoreShipped : kCertStoreSystem;
  }
  if (Status written = store.set(kCertStoreKey, next); !written.ok()) {
    spdlog::error("Unable to write {}: {}", store.file().string(), written.message());
  } else {
    spdlog::info("Changed cert store from {} to {}", previous, next);
  }
  return {previous, next};
}

void force_cert_store_update(const fs::path& agent_root, const RootStoreRefresh& refresh,
                             platform::OsFamily os) {
  // Checked before `refresh`, so a caller on another platform can leave it empty without an error.
  if (os != platform::OsFamily::kWindows) {
    spdlog::info("Not Windows, no need to force cert store update");
    return;
  }
  if (!refresh) {
    spdlog::error("Error during cert store update: no root store refresh available");
    return;
  }
  if (Status refreshed = refresh(); !refreshed.ok()) {
    spdlog::error("Error during cert store update: {}", refreshed.message());
    return;
  }
  change_cert_store(agent_root, std::string(kCertStoreSystem));
}

}  // namespace tavo::net
