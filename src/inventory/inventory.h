// The inventory document: what the server learns about this computer, shaped after Windows
// management classes on every system. The full document goes with the `fullInventory` action
// and the registration, the fast one with `fastInventory`.
//
//   auto collector = make_collector();
//   json doc = get_full_inventory_dict(std::nullopt, agent_root, *collector);
//   doc = dump_inventory(doc, "full_inventory.json");
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "inventory/collector.h"

namespace tavo::inventory {

using json = nlohmann::ordered_json;

inline constexpr char kFullInventoryFile[] = "full_inventory.json";
inline constexpr char kFastInventoryFile[] = "fast_inventory.json";
inline constexpr char kRegistrationInventoryFile[] = "full_inventory_for_registratioin.json";

// The top-level keys of the two documents, in their order.
inline constexpr const char* kFullInventoryKeys[] = {"version",
                                                     "softwareList",
                                                     "hardwareList",
                                                     "agent_self_test",
                                                     "scheduled_tasks_list",
                                                     "reboot_required",
                                                     "restricted_features",
                                                     "agent",
                                                     "hyper_v_guest_parameters",
                                                     "wsus_parameters",
                                                     "timezone",
                                                     "local_users",
                                                     "https_config"};
inline constexpr const char* kFastInventoryKeys[] = {
    "version",    "hardwareList", "reboot_required", "local_users",
    "cert_store", "http_proxy",   "https_proxy"};

// The full document; `action_record` is absent for the registration. Fails only when the
// collector's hardware text is no JSON object.
StatusOr<json> get_full_inventory_dict(const std::optional<json>& action_record,
                                       const std::filesystem::path& agent_root,
                                       Collector& collector);

// The fast document: hardware, pending reboot, HTTPS settings.
StatusOr<json> get_fast_inventory_dict(const std::filesystem::path& agent_root,
                                       Collector& collector);

// Writes the document with 4-space indentation to `file` and returns what is to be sent.
json dump_inventory(const json& inventory, const std::filesystem::path& file);

// Abbreviation, UTC offset and IANA name of the local zone.
json get_time_zone();

// All four pending-reboot values false (nothing on Linux and macOS tells them).
json no_reboot_required();

// A proxy URL without its user name and password ("http://u:p@host:3128" -> "http://host:3128").
std::string strip_proxy_credentials(std::string_view proxy_url);

// The hardware text of a collector as JSON; text that is no JSON object is an error.
StatusOr<json> parse_hardware_text(const std::string& text);

}  // namespace tavo::inventory
