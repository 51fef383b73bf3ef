// Package updates on Linux: which installed packages have a newer version, keeping the package
// index fresh, and the argument lists that install a selection or upgrade everything, for the
// three package managers the agent knows (apt on Debian-like systems, dnf and zypper on
// RPM-based ones).
//
//   PackageUpdates updates(host, tools, /*rpm_family=*/false);
//   updates.apt_update_if_required(300);
//   UpgradeList list = updates.get_upgrades();
//   updates.extend_upgrade_info(list);
//   if (list.records) install(updates.apt_upgrade_match(selection));
//
// Every tool runs through `PackageHost` with its arguments as a list; what it prints goes
// through the pure parse functions below, which the tests feed with fixtures.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/command_runner.h"

namespace tavo::inventory {

using json = nlohmann::ordered_json;

// What the package-update code reads from the machine.
class PackageHost {
 public:
  virtual ~PackageHost() = default;
  virtual StatusOr<platform::CommandOutput> run(const platform::CommandSpec& spec) = 0;
  virtual bool exists(const std::string& path) = 0;
  // Seconds since the path was last modified; absent when its time cannot be read.
  virtual std::optional<double> age_seconds(const std::string& path) = 0;
};

// Where the tools and the index files are. Defaults are the system's own; a deployment may
// point them elsewhere (test installations use stand-ins and a private apt state).
struct PackageTools {
  std::string apt = "apt";
  std::string apt_get = "apt-get";
  std::string apt_cache = "apt-cache";
  std::string dpkg = "dpkg";
  // A dnf or zypper is there when one of its candidates exists; the first one found runs.
  std::vector<std::string> dnf = {"/usr/bin/dnf", "/bin/dnf"};
  std::vector<std::string> zypper = {"/usr/bin/zypper", "/bin/zypper"};
  std::string apt_pkgcache = "/var/cache/apt/pkgcache.bin";
  std::string dnf_cache = "/var/cache/dnf";
};

// The tool paths of the deployment settings over the defaults.
PackageTools package_tools_from_deployment();

enum class PackageManager { kNone, kApt, kDnf, kZypper };

// The upgrade list, or why there is none: a listing that failed is not an empty list.
struct UpgradeList {
  std::optional<json> records;  // array of upgrade records
  std::string error;            // set when `records` is absent
};

// ---- pure parsing

// `apt list --upgradable`; lines of another shape are logged and skipped.
json parse_apt_upgradable(std::string_view text);
// `dnf check-update --quiet`.
json parse_dnf_check_update(std::string_view text);
// `zypper --non-interactive list-updates`.
json parse_zypper_list_updates(std::string_view text);
// Sets each "Key: value" line of `apt-cache show` as a field of the record.
void apply_apt_cache_show(json& record, std::string_view text);

// ---- the package manager of this machine

class PackageUpdates {
 public:
  PackageUpdates(std::shared_ptr<PackageHost> host, PackageTools tools, bool rpm_family);

  // dnf, else zypper on the RPM family; apt everywhere else.
  PackageManager manager();
  UpgradeList get_upgrades();
  // Adds the `apt-cache show` fields of each record's version (apt only).
  void extend_upgrade_info(UpgradeList& list);
  // Refreshes the index when it is older than `max_age_seconds` (-1: always). True when the
  // index is fresh or was refreshed.
  bool apt_update_if_required(double max_age_seconds = 3600);
  // The install command for the selection; empty for an empty selection.
  std::vector<std::string> apt_upgrade_match(const json& selected);
  std::vector<std::string> apt_upgrade_all();
  void warn_if_dpkg_unhealthy();

 private:
  std::optional<std::string> first_existing(const std::vector<std::string>& candidates);
  UpgradeList upgrades_apt();
  UpgradeList upgrades_dnf(const std::string& dnf);
  UpgradeList upgrades_zypper(const std::string& zypper);

  std::shared_ptr<PackageHost> host_;
  PackageTools tools_;
  bool rpm_family_;
};

// The machine's own host and package family.
std::shared_ptr<PackageHost> real_package_host();
bool is_rpm_family();

}  // namespace tavo::inventory
