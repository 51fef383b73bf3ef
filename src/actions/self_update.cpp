/*
 * Updates the agent: downloads the package, checks it, gives it a fixed name, reports that it is
 * ready and runs the system's package tool on it. The Linux and macOS functions choose the tool
 * and its arguments; fetch_checked_installer and start_installer do the rest for both, in that
 * order. `action_config` is passed through the whole chain, serving as input and receiving the
 * reason when a download or check fails. UpdateEnvironment supplies the tools, the key and the
 * download, announce and run callbacks, so the flow itself does not depend on how these are
 * carried out.
 */
#include "actions/self_update.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "actions/command_line.h"
#include "actions/download_action.h"
#include "actions/pgp_signature.h"
#include "config/deployment.h"
#include "config/ini.h"
#include "inventory/collector.h"
#include "net/api_service.h"
#include "net/status_update.h"
#include "platform/package_tools.h"

namespace tavo::actions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A missing field and one of another type both give an empty text, so callers treat a wrong type
// as not given.
std::string text_field(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The reason goes into the caller's `action_config`, the only place where it is kept besides the
// log; the result is false so a caller may return it directly.
bool refuse(json& action_config, const std::string& msg, int return_code,
            std::optional<std::string> error_code = std::nullopt) {
  spdlog::error("{}", msg);
  net::update_action_config_return_code(action_config, false, return_code, msg, nullptr,
                                        std::move(error_code));
  return false;
}

// An override from the deployment when it names an absolute path, else the system's tool.
std::string tool_path(const std::string& configured, const std::string& system_default,
                      const char* name) {
  // An empty setting falls back silently, a relative one such as "bin/rpm" with an error in the
  // log. Whether the tool exists is not checked here.
  if (configured.empty()) return system_default;
  if (fs::path(configured).is_absolute()) return configured;
  spdlog::error("The configured {} path '{}' is not absolute; using {}", name, configured,
                system_default);
  return system_default;
}

// Checks what can be checked before anything is fetched, fetches, verifies the signature, and
// gives the installer a name of our own. Returns its absolute path, or absent after writing
// the failure fields.
std::optional<fs::path> fetch_checked_installer(json& action_config, const UpdateEnvironment& env,
                                                const char* extension) {
  // `arg2` is the expected checksum. Without it the update ends before anything is downloaded.
  if (blank(text_field(action_config, "arg2"))) {
    refuse(action_config, kNoChecksumRefusal, kReturnCodeInstallerNotDownloaded);
    return std::nullopt;
  }
  // An unreadable key counts as required, so a deployment that configured one does not fall back
  // to the checksum alone when loading it fails.
  const bool key_required = env.installer_pgp_key_unreadable || !env.installer_pgp_key.empty();
  const std::string signature = text_field(action_config, "pgp_signature");
  if (env.installer_pgp_key_unreadable) {
    refuse(action_config,
           "Agent update refused: the installer key of this deployment is not readable",
           kReturnCodeSignatureFailed, ACTION_SIGNATURE_VERIFICATION_FAILED);
    return std::nullopt;
  }
  // Tested before the download, because a missing signature would make the fetched package
  // useless.
  if (key_required && blank(signature)) {
    refuse(action_config, kNoSignatureRefusal, kReturnCodeSignatureFailed,
           ACTION_SIGNATURE_VERIFICATION_FAILED);
    return std::nullopt;
  }
  auto name = download_agent_installer(action_config, env);
  // No refusal is written here: download_agent_installer has already put the failure into
  // `action_config`.
  if (!name) return std::nullopt;
  std::error_code ec;
  const fs::path directory = env.work_directory.empty() ? fs::current_path(ec) : env.work_directory;
  // If the returned name is absolute, the path operator drops `directory` and uses the name as it
  // is.
  fs::path downloaded = fs::absolute(directory / *name, ec);
  if (key_required) {
    if (!verify_pgp_signature(downloaded, signature, env.installer_pgp_key)) {
      // A package that fails the check is not left in the work directory. The outcome of the
      // removal is ignored, since the update is refused either way.
      fs::remove(downloaded, ec);
      refuse(action_config, kBadSignatureRefusal, kReturnCodeSignatureFailed,
             ACTION_SIGNATURE_VERIFICATION_FAILED);
      return std::nullopt;
    }
    spdlog::info("PGP signature of the installer is valid");
  } else {
    spdlog::info("No installer key in the deployment settings, the checksum is the only check");
  }
  fs::path installer = fs::absolute(directory / (std::string(kInstallerBaseName) + extension), ec);
  // When the download already has the fixed name, both paths are the same file, and the removal
  // below would delete the package just verified. Otherwise an older installer of that name is
  // cleared first; its error does not matter because the rename sets `ec` anew.
  if (installer != downloaded) {
    fs::remove(installer, ec);
    fs::rename(downloaded, installer, ec);
    if (ec) {
      refuse(action_config, "Unable to prepare the installer: " + ec.message(),
             kReturnCodeInstallerNotDownloaded);
      return std::nullopt;
    }
  }
  return installer;
}

// Works on a copy, so the success code and the added null fields stay out of the caller's
// `action_config`.
void announce_ready(const json& action_config, const UpdateEnvironment& env) {
  json ready = action_config;
  // The login flow's record belongs to no job: its job fields go out as null.
  for (const char* key :
       {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition", "command"}) {
    // Only absent fields are filled; a record that does belong to a job keeps its own values.
    if (!ready.contains(key)) ready[key] = nullptr;
  }
  net::update_action_config_return_code(ready, true, 0, std::string(kReadyToInstall));
  spdlog::info("{}", kReadyToInstall);
  if (env.announce) env.announce(ready);
}

// Announces before running, because the package's scripts restart the service and a later message
// might not get out. `env.run` must be set: unlike `env.announce`, it is called without a test.
bool start_installer(json& action_config, const UpdateEnvironment& env,
                     const std::vector<std::string>& argv) {
  announce_ready(action_config, env);
  auto record = parse_action_record(action_config);
  // A record that cannot be parsed does not stop the update; the run then gets a default record
  // that carries only the raw JSON.
  ActionRecord job = record.ok() ? *record : ActionRecord{};
  if (!record.ok()) job.json = action_config;
  ExecuteResult r = env.run(argv, job);
  spdlog::info("installer ended: ok={} return code {}", r.ok,
               r.return_code ? std::to_string(*r.return_code) : "None");
  // True means that the installer was run, not that it succeeded: its return code is only logged.
  return true;
}

}  // namespace

// The callbacks hold `api` by reference, so it must outlive the returned environment; `agent_root`
// is copied into those that need it.
UpdateEnvironment default_update_environment(net::TavoApiService& api, const fs::path& agent_root) {
  const auto& settings = config::deployment();
  platform::PackageTools tools = platform::system_package_tools();
  UpdateEnvironment env;
  env.linux_package_tool = inventory::package_family_tool();
  env.dpkg = tool_path(settings.dpkg_path, tools.dpkg, "dpkg");
  env.rpm = tool_path(settings.rpm_path, tools.rpm, "rpm");
  env.installer = tool_path(settings.installer_path, tools.installer, "installer");
  // With no key configured both key fields stay unset, and fetch_checked_installer then relies on
  // the checksum alone.
  if (!settings.installer_pgp_key.empty()) {
    fs::path key = fs::path(settings.installer_pgp_key);
    // A relative key path is taken from the agent's root, not from the current directory, which
    // may be a work directory.
    if (key.is_relative()) key = agent_root / key;
    auto text = config::read_small_file(key);
    // A blank key file is handled like an unreadable one, since an empty key text would otherwise
    // mean that no key is configured.
    if (text.ok() && !blank(*text)) {
      env.installer_pgp_key = *text;
    } else {
      spdlog::error("Unable to read the installer key {}", key.string());
      env.installer_pgp_key_unreadable = true;
    }
  }
  env.download = [&api, agent_root](const ActionRecord& record) {
    return process_download(api, record, agent_root);
  };
  env.announce = [&api](const json& ready) {
    auto sent = net::post_action_result(api, ready, false);
    // A failed send is only logged; the installation goes on.
    if (!sent.ok) spdlog::error("Unable to send the ready-to-install result");
  };
  env.run = [&api, agent_root](const std::vector<std::string>& argv, const ActionRecord& record) {
    json info = {{"args_splitted", argv}};
    // The package's scripts restart the service; the installer must outlive that.
    PopenFlags flags{.no_kill = true, .found = true, .outside_service = true};
    return execute_action_popen(argv, api, ExecuteJob::filtered(record), agent_root, std::nullopt,
                                flags, info);
  };
  return env;
}

// Reuses the download action by wrapping `arg1` and `arg2` into a list of one download with one
// source. Returns the file name that action reports, or absent after writing the failure fields.
std::optional<std::string> download_agent_installer(json& action_config,
                                                    const UpdateEnvironment& env) {
  json source = {{"url", text_field(action_config, "arg1")}};
  // The algorithm is fixed, so `arg2` has to be a SHA-1 sum.
  json entry = {{"sources", json::array({source})},
                {"checksum_algorithm", "sha1"},
                {"checksum", text_field(action_config, "arg2")}};
  // The download fields go into a copy that keeps the record's other fields; the original changes
  // only on failure.
  json download_config = action_config;
  download_config["downloads"] = json::array({entry});
  if (!env.work_directory.empty()) {
    download_config["destinationDirectory"] = env.work_directory.string();
  }
  auto record = parse_action_record(download_config);
  ActionRecord download;
  if (record.ok()) {
    download = *record;
  } else {
    download.json = download_config;
  }
  ActionResult r = env.download ? env.download(download) : ActionResult{};
  const json* first = nullptr;
  // The shape is tested step by step because indexing JSON of another type throws. `first` points
  // into `r.data` and is valid only as long as `r` is.
  if (r.data.is_object() && r.data.contains("download_results") &&
      r.data["download_results"].is_array() && !r.data["download_results"].empty()) {
    first = &r.data["download_results"][0];
  }
  // The action's own `ok` is not enough: the first result must also report its download as
  // successful and give a file name.
  bool arrived = r.ok && first && first->value("download_ok", false) &&
                 (*first)["filename_after_download"].is_string();
  if (!arrived) {
    // A return code already in the record wins over the default: 7 stays 7, while a missing or
    // null one becomes kReturnCodeInstallerNotDownloaded.
    json::const_iterator code = action_config.find("returnCode");
    json return_code = code != action_config.end() && !code->is_null()
                           ? *code
                           : json(kReturnCodeInstallerNotDownloaded);
    std::string msg = r.msg.value_or(kUnableToDownloadAgent);
    spdlog::error("Unable to download the agent installer: {}", msg);
    net::update_action_config_return_code(action_config, false, return_code, msg);
    return std::nullopt;
  }
  return (*first)["filename_after_download"].get<std::string>();
}

bool process_linux_service_update(net::TavoApiService&, json& action_config, const fs::path&,
                                  const UpdateEnvironment& env) {
  const std::string& family = env.linux_package_tool;
  const char* extension = family == "rpm" ? ".rpm" : ".deb";
  auto installer = fetch_checked_installer(action_config, env, extension);
  if (!installer) return false;
  std::vector<std::string> argv;
  // Both the family and a non-empty tool path are needed; an rpm system without an rpm path ends
  // in the error branch.
  if (family == "rpm" && !env.rpm.empty()) {
    argv = {env.rpm};
  } else if (family == "dpkg" && !env.dpkg.empty()) {
    argv = {env.dpkg};
  } else {
    spdlog::error("{}", kUnknownDistribution);
    return false;
  }
  // Options of the server's choice go before the package, which is always the last argument.
  for (auto& word : split_command_line(text_field(action_config, "arg3"))) argv.push_back(word);
  // With `arg3` "--force" on an rpm system the list is the rpm path, "--force", "-Uvh" and the
  // package path. Each word is an argument of its own.
  argv.push_back(family == "rpm" ? "-Uvh" : "-i");
  argv.push_back(installer->string());
  return start_installer(action_config, env, argv);
}

bool process_mac_os_service_update(net::TavoApiService&, json& action_config, const fs::path&,
                                   const UpdateEnvironment& env) {
  // Tested first, so nothing is downloaded on a system that could not install it.
  if (env.installer.empty()) {
    spdlog::error("No package installer on this system");
    return false;
  }
  auto installer = fetch_checked_installer(action_config, env, ".pkg");
  if (!installer) return false;
  // The target "/" is the running system's volume. `arg3` is not read here, so no extra options
  // reach the macOS installer.
  return start_installer(action_config, env,
                         {env.installer, "-pkg", installer->string(), "-target", "/"});
}

}  // namespace tavo::actions
