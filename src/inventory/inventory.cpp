/*
 * Builds the full and the fast inventory documents from a collector, the agent's configuration and
 * the HTTPS settings, and stores a document on disk. Hardware arrives as text and is parsed first;
 * if that fails, no document is built, while other absent values become null or a default. The
 * documents are ordered JSON, so the order of the assignments is the order of the keys in the
 * output. dump_inventory then writes the result and hands back the form to be sent.
 */
#include "inventory/inventory.h"

#include <spdlog/spdlog.h>

#include <future>

#include "config/agent_version.h"
#include "config/features.h"
#include "net/https_config.h"
#include "platform/file_stream.h"
#include "platform/time_zone.h"

namespace tavo::inventory {

namespace {

// An absent setting stays in the document as null, so its key does not vanish.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json optional_proxy(const std::optional<std::string>& v) {
  return v ? json(strip_proxy_credentials(*v)) : json(nullptr);
}

json agent_record(const std::filesystem::path& agent_root) {
  config::AgentInfo info = config::get_agent_info(agent_root);
  // The cast makes uptime a floating-point JSON number whatever type the agent info holds.
  return json{{"version", info.version},
              {"os_name", info.os_name},
              {"os_platform", info.os_platform},
              {"os_release", info.os_release},
              {"os_version", info.os_version},
              {"os_system", info.os_system},
              {"os_machine", info.os_machine},
              {"os_processor", info.os_processor},
              {"os_cpu_count", info.os_cpu_count},
              {"uptime", static_cast<double>(info.uptime)},
              {"os_executable", info.os_executable}};
}

json restricted_features(const std::filesystem::path& agent_root) {
  config::RestrictedFeatures r = config::get_restricted_features(agent_root);
  return json{{"features", r.features},
              {"secure_execute_directories", r.secure_execute_directories}};
}

// Values that JSON cannot carry (text that is no UTF-8) become their replacement characters.
std::string dump_text(const json& doc, int indent) {
  return doc.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string strip_proxy_credentials(std::string_view url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Limits the search for '@' to the host part, so one in a path or query is not taken for the end
  // of the credentials.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(authority.substr(at + 1)) +
         std::string(end == std::string_view::npos ? "" : url.substr(end));
}

json no_reboot_required() {
  return json{{"Overall_Reboot_Required", false},
              {"Component_Based_Servicing", false},
              {"Auto_Update", false},
              {"Session_Manager", false}};
}

json get_time_zone() {
  platform::LocalZone zone = platform::local_time_zone();
  if (!zone.iana_name) spdlog::warn("Exception in getting timezone {}", "no IANA zone name found");
  // An unknown offset is null and not 0, because 0 would read as UTC.
  return json{{"timezone_system_tzname", zone.abbreviation},
              {"timezone_utcoffset_sec",
               zone.utc_offset_seconds ? json(*zone.utc_offset_seconds) : json(nullptr)},
              {"timezone_iana", optional_text(zone.iana_name)}};
}

StatusOr<json> parse_hardware_text(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value. Valid JSON of another kind, such
  // as a list, is refused as well, because the document needs an object here.
  json hardware = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (hardware.is_discarded() || !hardware.is_object()) {
    return Status::Error("hardware inventory is not a JSON object");
  }
  return hardware;
}

StatusOr<json> get_full_inventory_dict(const std::optional<json>& action_record,
                                       const std::filesystem::path& agent_root,
                                       Collector& collector) {
  net::HttpsConfigStore https(agent_root);
  auto cert_store = https.get("cert_store");
  auto http_proxy = https.get("http_proxy");
  auto verify = https.get("verify");

  // The package list and the hardware tools do not wait for each other.
  auto software_f =
      std::async(std::launch::async, [&collector] { return collector.get_software_inventory(); });
  auto hardware = parse_hardware_text(collector.get_register_json());
  json software = software_f.get();
  if (!hardware.ok()) return hardware.status();

  json doc;
  // Keep these assignments in step with kFullInventoryKeys, which lists the same keys in the same
  // order.
  doc["version"] = "v2";
  doc["softwareList"] = software.is_array() ? software : json::array();
  doc["hardwareList"] = std::move(*hardware);
  doc["agent_self_test"] = nullptr;
  doc["scheduled_tasks_list"] = nullptr;
  doc["reboot_required"] = no_reboot_required();
  doc["restricted_features"] = restricted_features(agent_root);
  doc["agent"] = agent_record(agent_root);
  doc["hyper_v_guest_parameters"] = json::object();
  doc["wsus_parameters"] = json::object();
  doc["timezone"] = get_time_zone();
  doc["local_users"] = nullptr;
  // Without a stored setting verify_ssl is reported as true.
  doc["https_config"] = json{{"cert_store", optional_text(cert_store)},
                             {"http_proxy", optional_proxy(http_proxy)},
                             {"verify_ssl", verify ? json(*verify) : json(true)}};
  return doc;
}

StatusOr<json> get_fast_inventory_dict(const std::filesystem::path& agent_root,
                                       Collector& collector) {
  // The fast document leaves out the package list, so nothing runs in parallel here; its keys
  // follow kFastInventoryKeys.
  net::HttpsConfigStore https(agent_root);
  auto hardware = parse_hardware_text(collector.get_register_json());
  if (!hardware.ok()) return hardware.status();
  json doc;
  doc["version"] = "v2";
  doc["hardwareList"] = std::move(*hardware);
  doc["reboot_required"] = no_reboot_required();
  doc["local_users"] = nullptr;
  doc["cert_store"] = optional_text(https.get("cert_store"));
  doc["http_proxy"] = optional_proxy(https.get("http_proxy"));
  doc["https_proxy"] = optional_proxy(https.get("https_proxy"));
  return doc;
}

json dump_inventory(const json& inventory, const std::filesystem::path& file) {
  std::string text;
  json sent = inventory;
  try {
    // The strict dump throws on text that is not UTF-8, which leads to the repair below.
    text = inventory.dump(4);
  } catch (const std::exception& ex) {
    spdlog::warn("Inventory: {}", dump_text(inventory, -1));
    spdlog::error("Exception in storing inventory {}", ex.what());
    spdlog::info("try to fix the inventory");
    text = dump_text(inventory, 4);
    // Parsing the repaired text back gives the caller the same replacement characters as the file
    // has; the unrepaired document would make a later strict dump throw again.
    sent = json::parse(text, nullptr, false);
    if (sent.is_discarded()) sent = inventory;
  }
  platform::OutputFile out(file);
  out << text;
  // A failed write is logged but does not stop the caller, who still gets the document to send.
  if (!out.close()) {
    spdlog::error("Still Exception in storing inventory {}", "cannot write " + file.string());
  }
  return sent;
}

}  // namespace tavo::inventory
