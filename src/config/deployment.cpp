/*
 * Builds the agent's settings by laying the options of one ini section over the compiled-in
 * defaults, then keeps the result in one process-wide object behind a mutex. A missing, unreadable
 * or unparsable file leaves the defaults whole, and a bad number costs only its own field, so the
 * reader returns usable defaults in those cases instead of an error. Loading replaces the shared
 * object, which holds the defaults until then.
 */
#include "config/deployment.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <mutex>
#include <system_error>

#include "common/encoding.h"
#include "config/ini.h"

namespace tavo::config {

namespace {

constexpr std::string_view kSection = "deployment";

// Splits at commas, trims each piece and drops the empty ones, so "a, ,b," gives a and b. The last
// pass takes the end of the text as its comma and sets start to size + 1, which ends the loop.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = trim(text.substr(start, comma - start));
    if (!item.empty()) items.push_back(item);
    start = comma + 1;
  }
  return items;
}

// Built on first use, so the lock exists even for a call made during static initialisation. Both
// callers of process_settings take it first.
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

DeploymentSettings& process_settings() {
  static DeploymentSettings settings = default_deployment_settings();
  return settings;
}

}  // namespace

DeploymentSettings default_deployment_settings() {
  DeploymentSettings s;
  // Development values only: a packaged agent ships a deployment.ini with its own.
  s.connection_file_aes_key = "k3Ix2vVw5Eh8Im9Ze2Fq0V==";
  s.private_key_password_prefix = "tavo-dev-key-";
  s.machine_guid_salt = "TavoDevSalt026";
  // Deliberately empty: an agent must never accept replies signed with a key whose private
  // half lies in a source tree.
  s.server_signing_keys = {};
  s.ca_bundle = "cacert.pem";
  return s;
}

DeploymentSettings read_deployment_settings(const std::filesystem::path& agent_root) {
  DeploymentSettings s = default_deployment_settings();
  std::filesystem::path file = agent_root / kDeploymentFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    spdlog::debug("No {}, using the built-in deployment settings", file.string());
    return s;
  }
  auto content = read_small_file(file);
  if (!content.ok()) {
    spdlog::error("could not read deployment settings: {}", content.message());
    return s;
  }
  auto doc = IniDocument::parse(*content, IniDocument::kFoldToLower);
  if (!doc.ok()) {
    spdlog::error("could not read deployment settings {}: {}", file.string(), doc.message());
    return s;
  }
  auto take = [&](std::string_view option, std::string& field) {
    // An option that is present but empty still overwrites the default, because get returns a
    // value for it; only an absent one leaves the field alone.
    if (auto value = doc->get(kSection, option)) field = *value;
  };
  take("connection_file_aes_key", s.connection_file_aes_key);
  take("private_key_password_prefix", s.private_key_password_prefix);
  take("machine_guid_salt", s.machine_guid_salt);
  take("systemctl_path", s.systemctl_path);
  take("launchctl_path", s.launchctl_path);
  take("utmp_path", s.utmp_path);
  for (const char* name :
       {"apt_path", "apt_get_path", "apt_cache_path", "dpkg_path", "dnf_path", "zypper_path",
        "softwareupdate_path", "apt_pkgcache_file", "dnf_cache_dir", "install_history_plist"}) {
    // Only names found in the file enter the map. The option dpkg_path is also copied to its own
    // field below, so one line in the file feeds both.
    if (auto value = doc->get(kSection, name)) s.update_tool_paths[name] = trim(*value);
  }
  take("dpkg_path", s.dpkg_path);
  take("rpm_path", s.rpm_path);
  take("installer_path", s.installer_path);
  take("shutdown_path", s.shutdown_path);
  if (auto keys = doc->get(kSection, "server_signing_keys"))
    s.server_signing_keys = split_list(*keys);
  take("installer_pgp_key", s.installer_pgp_key);
  take("code_signing_subject", s.code_signing_subject);
  take("default_api_host", s.default_api_host);
  take("default_ws_host", s.default_ws_host);
  take("portal_address", s.portal_address);
  take("help_url", s.help_url);
  take("support_mail", s.support_mail);
  take("error_reporting_endpoint", s.error_reporting_endpoint);
  take("error_reporting_key", s.error_reporting_key);
  take("ca_bundle", s.ca_bundle);
  // Stays on unless the value is off, false or 0, so a misspelt word leaves the commands enabled.
  if (auto value = doc->get(kSection, "service_manager_commands")) {
    s.service_manager_commands =
        !(iequals(trim(*value), "off") || iequals(trim(*value), "false") || trim(*value) == "0");
  }

  // The reverse of the switch above: only on, true or 1 enables it, so "yes" or a typo keeps it
  // off.
  if (auto value = doc->get(kSection, "allow_plain_websocket")) {
    std::string text = trim(*value);
    s.allow_plain_websocket = iequals(text, "on") || iequals(text, "true") || text == "1";
  }
  if (auto value = doc->get(kSection, "monitoring_sample_seconds")) {
    int seconds = 0;
    std::string text = trim(*value);
    // from_chars stops at the first character that is not part of the number, hence the test that
    // it reached the end: "10s" parses as 10 but is refused. A refused value, such as 0 or 61, is
    // logged and the default stays.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 60) {
      s.monitoring_sample_seconds = seconds;
    } else {
      spdlog::error("monitoring_sample_seconds in {} is not a number of seconds from 1 to 60",
                    file.string());
    }
  }

  if (auto value = doc->get(kSection, "logon_poll_seconds")) {
    int seconds = 0;
    std::string text = trim(*value);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 60) {
      s.logon_poll_seconds = seconds;
    } else {
      spdlog::error("logon_poll_seconds in {} is not a number of seconds from 1 to 60",
                    file.string());
    }
  }

  if (auto value = doc->get(kSection, "result_retry_wait_seconds")) {
    int seconds = 0;
    std::string text = trim(*value);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Zero is accepted here, unlike in the two intervals above.
    if (ec == std::errc() && end == text.data() + text.size() && seconds >= 0 && seconds <= 3600) {
      s.result_retry_wait_seconds = seconds;
    } else {
      spdlog::error("result_retry_wait_seconds in {} is not a number of seconds from 0 to 3600",
                    file.string());
    }
  }

  auto aes_key = base64_decode(s.connection_file_aes_key);
  if (!aes_key || aes_key->size() != 16) {
    // The value itself is a secret and stays out of the log.
    spdlog::error("connection_file_aes_key in {} is not the Base64 text of 16 bytes",
                  file.string());
  }
  return s;
}

void load_deployment_settings(const std::filesystem::path& agent_root) {
  // The file is read before the lock is taken, so a slow disk does not hold up threads that call
  // deployment().
  DeploymentSettings loaded = read_deployment_settings(agent_root);
  std::lock_guard lock(settings_mutex());
  process_settings() = std::move(loaded);
}

const DeploymentSettings& deployment() {
  // The lock covers only obtaining the reference, and callers read the fields after it is
  // released. Loading must therefore be finished before other threads start using the settings.
  std::lock_guard lock(settings_mutex());
  return process_settings();
}

}  // namespace tavo::config
