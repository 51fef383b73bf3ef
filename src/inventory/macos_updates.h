// macOS update lists: the updates `softwareupdate` offers, and those already installed as
// `softwareupdate --history` and the installer's receipts (InstallHistory.plist) record them,
// merged without counting one installation twice.
//
//   MacUpdateSource source(runner, {.softwareupdate = "/usr/sbin/softwareupdate"});
//   json available = source.get_available_os_updates();   // [{label, title, version, ...}]
//   json installed = source.get_installed_os_updates();   // sorted by installation time
//
// The parse steps are pure functions of what the tools print, tested with fixtures.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "platform/command_runner.h"

namespace tavo::inventory {

using json = nlohmann::ordered_json;

inline constexpr char INSTALL_HISTORY_PLIST[] = "/Library/Receipts/InstallHistory.plist";
inline constexpr const char* UPDATE_INSTALL_PROCESSES[] = {"softwareupdated", "softwareupdate",
                                                           "XProtectUpdateService", "bootinstalld"};

// `softwareupdate -l`: the available update records in the order printed. An entry without
// its "Title:"/"Version:" line has nothing to identify or install it by and is left out.
json parse_softwareupdate_list(std::string_view text);

// A date of `softwareupdate --history` (local time in one of the regional layouts) as ISO
// 8601 with the local offset; absent when no layout fits.
std::optional<std::string> parse_date(std::string_view text);

// `softwareupdate --history`: installed update records.
json parse_softwareupdate_history(std::string_view text);

// The install history property list (XML or binary): the receipts written by update
// processes.
json parse_install_history(std::string_view plist_bytes);

// History records first, then the receipts that are not the same installation (same version
// on the same local day), sorted by installation time with undated records last.
json merge_installed_updates(const json& history, const json& receipts);

struct MacUpdateTools {
  std::string softwareupdate = "/usr/sbin/softwareupdate";
  std::string install_history = INSTALL_HISTORY_PLIST;
};

// The tool paths of the deployment settings over the defaults.
MacUpdateTools mac_update_tools_from_deployment();

// Available updates, or why `softwareupdate -l` gave none.
struct AvailableUpdates {
  std::optional<json> records;
  std::string error;
};

class MacUpdateSource {
 public:
  MacUpdateSource(std::shared_ptr<platform::CommandRunner> runner, MacUpdateTools tools)
      : runner_(std::move(runner)), tools_(std::move(tools)) {}

  AvailableUpdates get_available_os_updates();
  json get_installed_os_updates();
  const MacUpdateTools& tools() const { return tools_; }

 private:
  std::shared_ptr<platform::CommandRunner> runner_;
  MacUpdateTools tools_;
};

}  // namespace tavo::inventory
