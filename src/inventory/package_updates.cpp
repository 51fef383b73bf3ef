/*
 * Lists pending package updates through apt, dnf or zypper, refreshes the package cache when it is
 * too old, and builds the command lines that install updates. The package family given at
 * construction and the programs found on the host choose the manager, and that choice is made anew
 * on each call. Commands and file checks go through the host object, and the text that comes back
 * goes to one parser per manager, which yields records of one shape. Those records can then be
 * extended with apt details or passed back, as a selection, to build an install command. The
 * install and upgrade commands are only returned here, not run.
 */
#include "inventory/package_updates.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "common/encoding.h"
#include "config/deployment.h"

namespace tavo::inventory {

namespace {

constexpr auto kListTimeout = std::chrono::seconds(600);
constexpr auto kShowTimeout = std::chrono::seconds(60);
constexpr auto kUpdateTimeout = std::chrono::seconds(1800);

// Keeps debconf from asking questions, which would leave an unattended run waiting until its
// timeout. The apt, apt-cache and dpkg calls get it; the dnf and zypper calls do not.
std::vector<std::string> package_environment() {
  return {"DEBIAN_FRONTEND=noninteractive", "DEBCONF_NONINTERACTIVE_SEEN=true"};
}

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // Runs of blanks and tabs count as one separator, so no empty field is made. The test j > i
  // matters for trailing blanks, where nothing is left to add.
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

json upgrade_record(const std::string& package, const std::string& source,
                    const std::string& version, const std::string& arch, const std::string& info,
                    const std::string& package_version) {
  // package_version joins name and version in the manager's own form: "vim=9.1" for apt, "vim-9.1"
  // for dnf and zypper. For apt it is later passed to apt-cache as the package to show.
  return {{"package", package}, {"source", source},     {"version", version},
          {"arch", arch},       {"upgrade_info", info}, {"package_version", package_version}};
}

std::string first_line_or(const std::string& text, const std::string& fallback) {
  // Returns all of the trimmed text, inner line breaks included; the fallback is used only when
  // nothing but blanks is there.
  std::string t = trim(text);
  return t.empty() ? fallback : t;
}

class RealPackageHost : public PackageHost {
 public:
  StatusOr<platform::CommandOutput> run(const platform::CommandSpec& spec) override {
    return platform::system_command_runner()->run(spec);
  }
  bool exists(const std::string& path) override {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error; a path that cannot be
    // checked counts as absent.
    return std::filesystem::exists(path, ec);
  }
  std::optional<double> age_seconds(const std::string& path) override {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // Both times are from the file system's own clock, whose epoch may differ from that of
    // system_clock. A file dated in the future gives a negative age, which the caller treats as
    // fresh.
    auto age = std::filesystem::file_time_type::clock::now() - written;
    return std::chrono::duration<double>(age).count();
  }
};

}  // namespace

PackageTools package_tools_from_deployment() {
  PackageTools tools;
  const auto& paths = config::deployment().update_tool_paths;
  auto take = [&](const char* name, std::string& field) {
    if (auto it = paths.find(name); it != paths.end() && !it->second.empty()) field = it->second;
  };
  auto take_list = [&](const char* name, std::vector<std::string>& field) {
    // One configured path replaces the whole list of candidates, so the default locations are no
    // longer searched.
    if (auto it = paths.find(name); it != paths.end() && !it->second.empty()) field = {it->second};
  };
  take("apt_path", tools.apt);
  take("apt_get_path", tools.apt_get);
  take("apt_cache_path", tools.apt_cache);
  take("dpkg_path", tools.dpkg);
  take_list("dnf_path", tools.dnf);
  take_list("zypper_path", tools.zypper);
  take("apt_pkgcache_file", tools.apt_pkgcache);
  take("dnf_cache_dir", tools.dnf_cache);
  return tools;
}

json parse_apt_upgradable(std::string_view text) {
  // "vim/stable 9.1 amd64 [upgradable from: 9.0]" splits into package vim, source stable, version
  // 9.1, arch amd64 and the bracketed rest as info. A heading without a slash does not match and
  // is skipped with a log line.
  static const std::regex kLine(R"(^([^/]+)/(\S+) (\S+) (\S+) (.*)$)");
  json out = json::array();
  for (std::string_view line : lines_of(text)) {
    std::cmatch m;
    if (!std::regex_match(line.begin(), line.end(), m, kLine)) {
      spdlog::info("_get_upgrades_apt: Line did not match expected format and will be skipped: {}",
                   line);
      continue;
    }
    std::string package = m[1], version = m[3];
    out.push_back(upgrade_record(package, m[2], version, m[4], m[5], package + "=" + version));
  }
  return out;
}

json parse_dnf_check_update(std::string_view text) {
  json out = json::array();
  for (std::string_view line : lines_of(text)) {
    auto f = fields_of(line);
    // A package line has at least name, version and repository. The test for "Last" drops dnf's
    // notice about its last metadata check, which has enough words to look like a package.
    if (f.size() < 3 || line.substr(0, 4) == "Last") continue;
    std::string package = f[0], arch = "unknown";
    // The last dot is the one that counts, because names can contain dots: "python3.11.x86_64"
    // gives python3.11 and x86_64. Without a dot the arch stays "unknown".
    if (size_t dot = f[0].rfind('.'); dot != std::string::npos) {
      package = f[0].substr(0, dot);
      arch = f[0].substr(dot + 1);
    }
    out.push_back(upgrade_record(package, f[2], f[1], arch, "[upgradable from: " + f[2] + "]",
                                 package + "-" + f[1]));
  }
  return out;
}

json parse_zypper_list_updates(std::string_view text) {
  json out = json::array();
  bool in_table = false;
  for (std::string_view line : lines_of(text)) {
    if (!in_table) {
      // Everything up to and including the ruler of dashes is skipped, so messages and the column
      // titles never become records.
      in_table = line.substr(0, 2) == "--";
      continue;
    }
    if (line.find('|') == std::string_view::npos) continue;
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
      size_t bar = line.find('|', start);
      // The last cell has no bar after it; npos then takes the rest of the line, and the loop ends
      // after adding it.
      cells.push_back(trim(line.substr(start, bar == std::string_view::npos ? bar : bar - start)));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    // Cells 1 to 5 are read as repository, name, current version, available version and arch. "v |
    // main | vim | 9.0 | 9.1 | x86_64" gives vim at 9.1, upgradable from 9.0.
    if (cells.size() < 6) continue;
    const std::string& name = cells[2];
    const std::string& available = cells[4];
    out.push_back(upgrade_record(name, cells[1], available, cells[5],
                                 "[upgradable from: " + cells[3] + "]", name + "-" + available));
  }
  return out;
}

void apply_apt_cache_show(json& record, std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    // Lines that start with a blank continue the field above, such as a long description, and are
    // not fields of their own.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos || sep == 0) continue;
    std::string_view key = line.substr(0, sep);
    if (key.find_first_of(" \t") != std::string_view::npos) continue;
    // Keys keep their capitals, so "Version" stands beside the record's own "version" and does not
    // replace it. If a field occurs more than once, the last value stays.
    record[std::string(key)] = std::string(line.substr(sep + 2));
  }
}

PackageUpdates::PackageUpdates(std::shared_ptr<PackageHost> host, PackageTools tools,
                               bool rpm_family)
    : host_(std::move(host)), tools_(std::move(tools)), rpm_family_(rpm_family) {}

std::optional<std::string> PackageUpdates::first_existing(
    const std::vector<std::string>& candidates) {
  // The order of the candidates is the order of preference.
  for (const auto& path : candidates) {
    if (host_->exists(path)) return path;
  }
  return std::nullopt;
}

PackageManager PackageUpdates::manager() {
  // Outside the rpm family apt is assumed without a look at the host; a missing apt shows only
  // when a command fails to run. Within it, dnf wins over zypper when both exist.
  if (!rpm_family_) return PackageManager::kApt;
  if (first_existing(tools_.dnf)) return PackageManager::kDnf;
  if (first_existing(tools_.zypper)) return PackageManager::kZypper;
  return PackageManager::kNone;
}

void PackageUpdates::warn_if_dpkg_unhealthy() {
  auto out = host_->run({.argv = {tools_.dpkg, "--audit"},
                         .timeout = kShowTimeout,
                         .extra_environment = package_environment()});
  if (!out.ok()) return;  // no dpkg here
  std::string text = trim(out->stdout_text);
  // dpkg --audit prints nothing when all is in order, so any output is the finding. It is only
  // logged: the caller goes on with its apt command either way.
  if (text.empty()) return;
  spdlog::warn(
      "dpkg audit found packages in an inconsistent state (dpkg --configure may have crashed). "
      "Run 'dpkg --configure -a' to fix. Details:\n{}",
      text);
}

UpgradeList PackageUpdates::get_upgrades() {
  switch (manager()) {
    case PackageManager::kDnf:
      // The path can be dereferenced because manager() chose this case by finding one in the same
      // list.
      return upgrades_dnf(*first_existing(tools_.dnf));
    case PackageManager::kZypper:
      return upgrades_zypper(*first_existing(tools_.zypper));
    case PackageManager::kNone:
      spdlog::error("RPM-based system but neither dnf nor zypper found");
      return {std::nullopt, "RPM-based system but neither dnf nor zypper found"};
    case PackageManager::kApt:
      break;
  }
  return upgrades_apt();
}

UpgradeList PackageUpdates::upgrades_apt() {
  warn_if_dpkg_unhealthy();
  auto out = host_->run({.argv = {tools_.apt, "list", "--upgradable"},
                         .timeout = kListTimeout,
                         .extra_environment = package_environment()});
  // Two failures are kept apart: apt could not be run, or it ran and returned an error. In both,
  // records stay absent, which callers can tell from an empty list meaning no updates.
  if (!out.ok()) {
    spdlog::error("apt list --upgradeable failed: {}", out.message());
    return {std::nullopt, "apt not found or not executable"};
  }
  if (out->exit_code != 0) {
    std::string why = "apt list --upgradable failed with exit code " +
                      std::to_string(out->exit_code) + ": " + trim(out->stderr_text);
    spdlog::error("apt list --upgradeable failed: {}", why);
    return {std::nullopt, why};
  }
  return {parse_apt_upgradable(out->stdout_text), ""};
}

UpgradeList PackageUpdates::upgrades_dnf(const std::string& dnf) {
  auto out = host_->run({.argv = {dnf, "check-update", "--quiet"}, .timeout = kListTimeout});
  if (!out.ok()) {
    spdlog::error("dnf not found or not executable: {}", out.message());
    return {std::nullopt, "dnf not found or not executable"};
  }
  // dnf check-update exits with 0 when nothing is pending and with 100 when updates are listed. A
  // 100 with no output names no package, so it is treated as a failure and not as an empty list.
  bool listed = out->exit_code == 0 || (out->exit_code == 100 && !trim(out->stdout_text).empty());
  if (!listed) {
    // A dnf that ran and failed has not said that nothing is missing.
    std::string why = "dnf check-update failed with exit code " + std::to_string(out->exit_code) +
                      ": " + first_line_or(out->stderr_text, first_line_or(out->stdout_text, ""));
    spdlog::error("dnf check-update failed: {}", why);
    return {std::nullopt, why};
  }
  return {parse_dnf_check_update(out->stdout_text), ""};
}

UpgradeList PackageUpdates::upgrades_zypper(const std::string& zypper) {
  auto out =
      host_->run({.argv = {zypper, "--non-interactive", "list-updates"}, .timeout = kListTimeout});
  if (!out.ok() || out->exit_code != 0) {
    std::string why = !out.ok()
                          ? out.message()
                          : "zypper list-updates failed with exit code " +
                                std::to_string(out->exit_code) + ": " + trim(out->stderr_text);
    spdlog::error("zypper list-updates failed: {}", why);
    // If zypper could not be run, the caller gets a fixed text and the detailed message goes to
    // the log only; otherwise both get the same reason.
    return {std::nullopt, !out.ok() ? "zypper not found or not executable" : why};
  }
  return {parse_zypper_list_updates(out->stdout_text), ""};
}

void PackageUpdates::extend_upgrade_info(UpgradeList& list) {
  if (!list.records || manager() != PackageManager::kApt) return;
  for (json& record : *list.records) {
    // Name and version together, such as "vim=9.1", ask for the details of exactly the version on
    // offer, not of every version apt knows.
    std::string package_version = record.value("package_version", "");
    auto out = host_->run({.argv = {tools_.apt_cache, "show", package_version},
                           .timeout = kShowTimeout,
                           .extra_environment = package_environment()});
    if (!out.ok() || out->exit_code != 0) {
      spdlog::error("apt-cache show {} failed", package_version);
      // One failed lookup leaves that record as it was and does not stop the others.
      continue;
    }
    apply_apt_cache_show(record, out->stdout_text);
  }
}

bool PackageUpdates::apt_update_if_required(double max_age_seconds) {
  const bool rpm = rpm_family_;
  const std::string& cache = rpm ? tools_.dnf_cache : tools_.apt_pkgcache;
  const char* name = rpm ? "dnf" : "apt";
  // Stays false when the age cannot be read, so a missing cache leads to a refresh.
  bool fresh = false;
  if (auto age = host_->age_seconds(cache)) {
    // An age equal to the limit is already too old.
    fresh = *age < max_age_seconds;
    spdlog::info("{} cache age: {} seconds. up_to_date: {}", name, *age, fresh ? "True" : "False");
  } else {
    spdlog::info("unable to get modified timestamp of {} cache: {}", name, cache);
  }
  if (fresh) return true;
  if (rpm) {
    spdlog::info("need to execute dnf makecache");
    // If no candidate exists, the first one is run anyway, so the list must not be empty.
    auto dnf = first_existing(tools_.dnf).value_or(tools_.dnf.front());
    auto out = host_->run({.argv = {dnf, "makecache", "--quiet"}, .timeout = kUpdateTimeout});
    if (out.ok() && out->exit_code == 0) return true;
    spdlog::error("dnf makecache failed");
    return false;
  }
  spdlog::info("need to execute apt update");
  warn_if_dpkg_unhealthy();
  auto out = host_->run({.argv = {tools_.apt, "update"},
                         .timeout = kUpdateTimeout,
                         .extra_environment = package_environment()});
  if (!out.ok()) {
    spdlog::error("apt not found or not executable");
    return false;
  }
  if (out->exit_code == 0) return true;
  // Code 100 is accepted as done and its messages are only logged, so a true result does not mean
  // that every repository was reached.
  if (out->exit_code == 100) {
    spdlog::info("apt update completed with warnings (some repos may be unavailable): {}",
                 trim(out->stderr_text));
    return true;
  }
  spdlog::error("apt update failed with exit code {}: {}", out->exit_code, trim(out->stderr_text));
  return false;
}

std::vector<std::string> PackageUpdates::apt_upgrade_match(const json& selected) {
  // Nothing selected gives an empty command, so callers have to check for that before running it.
  if (!selected.is_array() || selected.empty()) return {};
  std::vector<std::string> args;
  // Appends to args, so each case must assign the fixed part first; an assignment made afterwards
  // would wipe the packages. Package vim, version 9.1 and joiner "=" add the single argument
  // "vim=9.1".
  auto add_each = [&](const char* joiner) {
    for (const json& r : selected) {
      args.push_back(r.value("package", "") + joiner + r.value("version", ""));
    }
  };
  switch (manager()) {
    case PackageManager::kZypper:
      // zypper names a version as a capability: name=version.
      args = {*first_existing(tools_.zypper), "--non-interactive", "install"};
      add_each("=");
      return args;
    case PackageManager::kDnf:
    case PackageManager::kNone:
      // With no manager found, the bare name "dnf" is used, so a command line still comes back.
      args = {rpm_family_ && first_existing(tools_.dnf) ? *first_existing(tools_.dnf) : "dnf",
              "install", "--assumeyes"};
      add_each("-");
      return args;
    case PackageManager::kApt:
      break;
  }
  // The two dpkg options settle changed configuration files without a prompt: take the default
  // action where there is one, otherwise keep the installed file. Each list element is one
  // argument, so no shell quoting is needed.
  args = {tools_.apt_get, "--yes",
          "-o",           "Dpkg::Options::=--force-confdef",
          "-o",           "Dpkg::Options::=--force-confold",
          "install"};
  add_each("=");
  return args;
}

std::vector<std::string> PackageUpdates::apt_upgrade_all() {
  switch (manager()) {
    case PackageManager::kZypper:
      return {*first_existing(tools_.zypper), "--non-interactive", "update"};
    case PackageManager::kDnf:
    case PackageManager::kNone:
      // Covers both cases: the dnf path that was found or, with no manager, the bare name.
      return {first_existing(tools_.dnf).value_or("dnf"), "upgrade", "--assumeyes"};
    case PackageManager::kApt:
      break;
  }
  // Uses the same configuration file options as the install of selected packages, so both ways of
  // updating treat local changes alike.
  return {tools_.apt_get, "--yes",
          "-o",           "Dpkg::Options::=--force-confdef",
          "-o",           "Dpkg::Options::=--force-confold",
          "upgrade"};
}

std::shared_ptr<PackageHost> real_package_host() { return std::make_shared<RealPackageHost>(); }

}  // namespace tavo::inventory
