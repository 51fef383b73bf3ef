// The update report: the XML document of missing and installed updates that the server reads
// from every platform. On Windows the maker's update tool writes it; on macOS and Linux the
// agent builds one of the same shape from its own update lists. Most of it is fixed text; the
// missing updates, the installed updates and the search result carry the information.
//
//   std::string xml = create_linux_quorbitxml(upgrades, {.today = "2026-12-16"});
//   std::string xml = create_macos_quorbitxml(available, installed, {.today = "2026-12-16"});
//
// An update is named by its identity: "id_" and the MD5 of its `package_version` (or
// `package_id`); the update action selects updates by it.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::inventory {

using json = nlohmann::ordered_json;

// An element name and the rule that computes its text from an update record; an absent text
// gives an empty element.
using PropertyRule = std::function<std::optional<std::string>(const json& record)>;
using PropertyMapping = std::vector<std::pair<std::string, PropertyRule>>;

struct ReportContext {
  bool macos = false;  // the system's name starts with "Darwin"
  std::string today;   // local date, YYYY-MM-DD
  // The search's outcome; the text explains a failed one.
  bool search_succeeded = true;
  std::string failure_text = "Package manager tool not found or not executable";
};

// Today's local date as YYYY-MM-DD.
std::string local_date_today();

std::string get_update_identity(const json& record);

std::string create_quorbitxml(const json& missing, const PropertyMapping& missing_mapping,
                              const json& installed, const PropertyMapping& installed_mapping,
                              const ReportContext& context);

const PropertyMapping& macos_missing_mapping();
const PropertyMapping& macos_installed_mapping();
const PropertyMapping& linux_missing_mapping();

// The macOS report: available and installed updates.
std::string create_macos_quorbitxml(const json& available, const json& installed,
                                    ReportContext context);
// The Linux report: the upgrade list; an absent list is a failed search.
std::string create_linux_quorbitxml(const std::optional<json>& upgrades, ReportContext context);

}  // namespace tavo::inventory
