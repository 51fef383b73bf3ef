/*
 * Records the running services and listening ports of the machine as a JSON document, and later
 * compares a saved document with the present one. Saving gathers the lists, drops ignored entries
 * and writes the file atomically. Checking loads the file, gathers a fresh document in the same
 * way, splits each kind into added, removed and unchanged by key, narrows that to the included
 * entries and counts what is left. The two process functions take names and filters from the
 * action record; the check also streams progress and posts its full result to the server.
 */
#include "actions/state_snapshot.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <fstream>
#include <map>

#include "actions/service_manager.h"
#include "common/encoding.h"
#include "common/json_parse.h"
#include "common/time_format.h"
#include "net/api_service.h"
#include "net/status_update.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/listening_ports.h"
#include "platform/system_info.h"

namespace tavo::actions {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Ports from here up are handed out for outgoing connections and come and go by themselves.
constexpr int kDynamicPortStart = 49152;
constexpr const char* kDefaultStateName = "save_state";
constexpr const char* kStatesFolder = "saved_states";
constexpr std::size_t kMaxStateNameBytes = 200;

struct StateFile {
  std::string name;  // effective name
  fs::path path;
};

// Maps a requested state name to its file. No name means save_state.json, relative to the current
// directory; a name such as "web-1" means saved_states/web-1.json under the root, with the folder
// created on demand. An empty string is not the same as no name: it is refused.
StatusOr<StateFile> state_file(const std::optional<std::string>& name, const fs::path& root) {
  if (!name)
    return StateFile{kDefaultStateName, fs::path(std::string(kDefaultStateName) + ".json")};
  const std::string& n = *name;
  // The name becomes part of a path, so separators are excluded by the character set and the two
  // special directory names by hand; the result therefore stays inside the states folder.
  bool plain = !n.empty() && n != "." && n != "..";
  // The unsigned type matters: std::isalnum has undefined behaviour for negative values, which
  // bytes above 127 can be as plain char.
  for (unsigned char c : n) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') plain = false;
  }
  if (!plain) {
    return Status::Error("a state name may hold only letters, digits, \".\", \"_\" and \"-\"");
  }
  // With ".json" and the suffix of the file written beside it, a file name stays within the
  // 255 bytes that file systems allow.
  if (n.size() > kMaxStateNameBytes) {
    return Status::Error("a state name may have at most " + std::to_string(kMaxStateNameBytes) +
                         " bytes");
  }
  fs::path folder = root / kStatesFolder;
  Status made = platform::create_directory(folder, fs::perms::owner_all);
  if (!made.ok()) return made;
  return StateFile{n, folder / (n + ".json")};
}

// Lists the running services that are not ignored, matching names exactly and with regard to case.
json service_records(const StateFilter& ignore) {
  json services = json::array();
  for (const auto& s : ServiceManager::get_all_running_services(true)) {
    if (ignore.services.count(s.name)) continue;
    json record = {{"name", s.name}};
    // Two different absences are kept apart: no "pid" field when the listing has no such notion,
    // and a null when it has one but this service shows no process.
    if (s.has_pid) record["pid"] = s.pid ? json(*s.pid) : json(nullptr);
    record["state"] = s.state;
    services.push_back(std::move(record));
  }
  if (!ignore.services.empty()) {
    spdlog::debug("Filtered out {} ignored services", ignore.services.size());
  }
  return services;
}

json port_records(platform::PortProtocol protocol, const std::set<int>& ignore) {
  json ports = json::array();
  auto listed = platform::listening_ports(protocol);
  if (!listed.ok()) {
    spdlog::error("Error getting listening {} ports: {}",
                  protocol == platform::PortProtocol::kTcp ? "TCP" : "UDP", listed.message());
    return ports;
  }
  for (const auto& p : *listed) {
    // Port 49151 is kept and 49152 dropped, for TCP and UDP alike. This happens while gathering,
    // so an include list applied later cannot bring a dropped port back.
    if (p.port >= kDynamicPortStart || ignore.count(p.port)) continue;
    json record = {{"port", p.port}, {"address", p.address}};
    // The field is left out when the owner is not known, and null when the owner is known but has
    // no name to show.
    if (p.owner_known) record["process_name"] = p.process_name ? json(*p.process_name) : json();
    ports.push_back(std::move(record));
  }
  return ports;
}

json state_document(const std::string& name, json services, json tcp, json udp) {
  return {{"state_name", name},
          {"timestamp", local_iso(real_clock().now())},
          {"platform", platform::read_system_info().platform},
          {"services", std::move(services)},
          {"tcp_ports", std::move(tcp)},
          {"udp_ports", std::move(udp)}};
}

json current_state(const std::string& name, const StateFilter& ignore) {
  return state_document(name, service_records(ignore),
                        port_records(platform::PortProtocol::kTcp, ignore.tcp_ports),
                        port_records(platform::PortProtocol::kUdp, ignore.udp_ports));
}

// Writes indented JSON that only the owner may read or write. dump() throws on text that is not
// valid UTF-8; both callers run this inside a try block that turns the exception into a failed
// outcome.
Status write_state(const fs::path& path, const json& state) {
  return platform::write_file_atomically(path, state.dump(2),
                                         fs::perms::owner_read | fs::perms::owner_write);
}

// Returns a reference into the document, so the document must outlive it; the fallback is static
// for the same reason. A saved file with a missing or mistyped list, or one that is not an object
// at all, counts as having no entries there.
const json& list_of(const json& state, const char* key) {
  static const json empty = json::array();
  auto it = state.find(key);
  return it != state.end() && it->is_array() ? *it : empty;
}

// Records by key; of two records with one key the later counts.
template <class Key, class KeyOf>
std::map<Key, json> by_key(const json& records, KeyOf key_of) {
  // Records without a usable key are left out. The map also sorts, so the delta lists come out
  // ordered by key whatever order the system listed them in.
  std::map<Key, json> keyed;
  for (const auto& r : records) {
    if (auto key = key_of(r)) keyed[*key] = r;
  }
  return keyed;
}

// Compares two lists by key alone. With ports 80 and 443 saved and 80 and 8080 current on one
// address, 8080 is added, 443 removed and 80 unchanged.
template <class Key, class KeyOf>
json delta_of(const json& saved, const json& current, KeyOf key_of) {
  auto before = by_key<Key>(saved, key_of);
  auto now = by_key<Key>(current, key_of);
  json delta = {{"added", json::array()}, {"removed", json::array()}, {"unchanged", json::array()}};
  for (const auto& [key, record] : now) {
    // The current record is the one reported, so a service that only changed its pid or state is
    // still unchanged, and shows its new values.
    delta[before.count(key) ? "unchanged" : "added"].push_back(record);
  }
  for (const auto& [key, record] : before) {
    if (!now.count(key)) delta["removed"].push_back(record);
  }
  return delta;
}

std::optional<std::string> service_key(const json& r) {
  // The presence test has to come first: on a const object, operator[] requires that the key
  // exists.
  if (!r.is_object() || !r.contains("name") || !r["name"].is_string()) return std::nullopt;
  return r["name"].get<std::string>();
}

std::optional<std::pair<int, std::string>> port_key(const json& r) {
  if (!r.is_object()) return std::nullopt;
  auto port = port_number(r.value("port", json()));
  if (!port) return std::nullopt;
  auto address = r.value("address", json());
  // An address that is not text is compared by its JSON form; a missing one becomes "null", so
  // records without an address still match each other.
  return std::make_pair(*port, address.is_string() ? address.get<std::string>() : address.dump());
}

// Reduces a list in place to the wanted entries. Exactly one of the two sets must be given: names
// is read only when ports is null. Ports match by number alone, so 80 keeps that port on every
// address.
void keep_only(json& list, const std::set<int>* ports, const std::set<std::string>* names) {
  json kept = json::array();
  for (auto& r : list) {
    bool keep = ports ? (port_number(r.value("port", json())).has_value() &&
                         ports->count(*port_number(r.value("port", json()))))
                      : (service_key(r) && names->count(*service_key(r)));
    if (keep) kept.push_back(std::move(r));
  }
  list = std::move(kept);
}

void report(net::GenericStatusUpdate* progress, const std::string& text) {
  if (progress) progress->append_stdout(text + "\n");
}

// Shortened: the name comes from the server and may be any length.
std::string name_or_default(const std::optional<std::string>& name) {
  return shortened(name.value_or("default"));
}

void log_list(const json& delta, const char* title, const char* key, char sign, bool ports) {
  const json& list = delta[key];
  if (list.empty()) return;
  spdlog::info("{} ({}):", title, list.size());
  for (const auto& r : list) {
    // Values that are not text are printed as JSON, so a numeric port appears as 80; a missing or
    // null field appears as N/A.
    auto text = [&](const char* field) {
      auto v = r.value(field, json());
      return v.is_string() ? v.get<std::string>() : v.is_null() ? "N/A" : v.dump();
    };
    if (ports) {
      spdlog::info("  {} {}:{} ({})", sign, text("address"), text("port"), text("process_name"));
    } else {
      spdlog::info("  {} {} - {}", sign, text("name"), text("display_name"));
    }
  }
}

// An absent or null name selects the default state. Other types are turned into their JSON text:
// the number 7 names the state "7", while an object yields braces, which state_file refuses.
std::optional<std::string> state_name_of(const ActionRecord& record) {
  auto it = record.json.find("stateName");
  if (it == record.json.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Formats the data of a successful check for the action's output: three lines of counts, then one
// section for each list that has entries. The "summary" and "delta" objects must be present, so
// the null data of a failed check must not be passed in.
std::string summary_text(const json& data) {
  const json& s = data["summary"];
  const json& d = data["delta"];
  std::string out = "State check complete:\n";
  out += "  Services: +" + s["services_added"].dump() + " -" + s["services_removed"].dump() + "\n";
  out +=
      "  TCP ports: +" + s["tcp_ports_added"].dump() + " -" + s["tcp_ports_removed"].dump() + "\n";
  out +=
      "  UDP ports: +" + s["udp_ports_added"].dump() + " -" + s["udp_ports_removed"].dump() + "\n";
  // Each row picks a list by kind and change, then gives its heading, its sign and the field that
  // identifies an entry.
  struct Part {
    const char* kind;
    const char* list;
    const char* heading;
    const char* sign;
    const char* field;
  } parts[] = {{"services", "added", "Services added:", "+", "name"},
               {"services", "removed", "Services removed:", "-", "name"},
               {"tcp_ports", "added", "TCP ports added:", "+", "port"},
               {"tcp_ports", "removed", "TCP ports removed:", "-", "port"},
               {"udp_ports", "added", "UDP ports added:", "+", "port"},
               {"udp_ports", "removed", "UDP ports removed:", "-", "port"}};
  for (const auto& p : parts) {
    const json& list = d[p.kind][p.list];
    if (list.empty()) continue;
    out += std::string("\n") + p.heading + "\n";
    for (const auto& r : list) {
      auto v = r.value(p.field, json());
      out += std::string("  ") + p.sign + " " + (v.is_string() ? v.get<std::string>() : v.dump()) +
             "\n";
    }
  }
  return out;
}

// Accepts a port as an integer or as decimal text, from 0 to 65535. Fractions such as 80.0 and all
// other types give no value.
std::optional<int> port_number(const json& value) {
  if (value.is_number_integer()) {
    // An unsigned number too large for 64 signed bits turns negative here, and so fails the range
    // test as well.
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    int n = 0;
    // The text must be consumed to its end: "443" passes, while "443/tcp", " 443" and "+443" do
    // not. Numbers too large for int are reported through ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && n >= 0 &&
        n <= 65535) {
      return n;
    }
  }
  return std::nullopt;
}

// Builds a filter from three lists whose keys start with the prefix: "ignore" reads
// ignoreServices, ignoreTcpPorts and ignoreUdpPorts. Missing lists stay empty, and entries of the
// wrong type or range are skipped without an error.
StateFilter state_filter(const json& record, const std::string& prefix) {
  StateFilter filter;
  auto list = [&](const std::string& key) -> const json& {
    static const json empty = json::array();
    auto it = record.find(key);
    return it != record.end() && it->is_array() ? *it : empty;
  };
  for (const auto& v : list(prefix + "Services")) {
    if (v.is_string()) filter.services.insert(v.get<std::string>());
  }
  for (const auto& v : list(prefix + "TcpPorts")) {
    if (auto p = port_number(v)) filter.tcp_ports.insert(*p);
  }
  for (const auto& v : list(prefix + "UdpPorts")) {
    if (auto p = port_number(v)) filter.udp_ports.insert(*p);
  }
  return filter;
}

json calculate_delta(const json& saved, const json& current) {
  return {{"services", delta_of<std::string>(list_of(saved, "services"),
                                             list_of(current, "services"), service_key)},
          {"tcp_ports", delta_of<std::pair<int, std::string>>(
                            list_of(saved, "tcp_ports"), list_of(current, "tcp_ports"), port_key)},
          {"udp_ports", delta_of<std::pair<int, std::string>>(
                            list_of(saved, "udp_ports"), list_of(current, "udp_ports"), port_key)}};
}

// Gathers the state and overwrites the file of that name. Failures inside are raised as exceptions
// so that one handler words, logs and returns them; the data is then null.
StateOutcome save_state(const std::optional<std::string>& name, const fs::path& agent_root,
                        const StateFilter& ignore) {
  std::string requested = shortened(name.value_or(kDefaultStateName));
  try {
    auto file = state_file(name, agent_root);
    if (!file.ok()) throw std::runtime_error(file.message());
    spdlog::info("Gathering state information for '{}'", file->name);
    json state = current_state(file->name, ignore);
    Status written = write_state(file->path, state);
    if (!written.ok()) throw std::runtime_error(written.message());
    std::size_t n = state["services"].size(), m = state["tcp_ports"].size(),
                k = state["udp_ports"].size();
    std::string message = "State '" + file->name + "' saved successfully with " +
                          std::to_string(n) + " services, " + std::to_string(m) +
                          " TCP ports, and " + std::to_string(k) + " UDP ports";
    spdlog::info(message);
    return {true,
            message,
            {{"state_name", file->name},
             {"state_file", file->path.string()},
             {"services_count", n},
             {"tcp_ports_count", m},
             {"udp_ports_count", k}}};
  } catch (const std::exception& e) {
    std::string message = "Error saving state '" + requested + "': " + e.what();
    spdlog::error(message);
    return {false, message, nullptr};
  }
}

// Compares the saved state with the present one. The ignore filter acts while the current state is
// gathered, include_only on the finished delta. A null progress only silences the progress lines.
StateOutcome check_state(const std::optional<std::string>& name, const fs::path& agent_root,
                         const StateFilter& ignore, const StateFilter& include_only,
                         net::GenericStatusUpdate* progress) {
  std::string requested = shortened(name.value_or(kDefaultStateName));
  try {
    auto file = state_file(name, agent_root);
    if (!file.ok()) throw std::runtime_error(file.message());
    json saved;
    std::error_code ec;
    if (!fs::exists(file->path, ec)) {
      spdlog::info("State '{}' not found at {}. Creating empty state file.", file->name,
                   file->path.string());
      report(progress, "State file not found. Creating empty state '" + file->name + "'...");
      // The comparison goes on against this empty baseline, so everything found now counts as
      // added. The gathered state is not stored here: later checks keep comparing with the empty
      // file until save_state replaces it.
      saved = state_document(file->name, json::array(), json::array(), json::array());
      Status written = write_state(file->path, saved);
      if (!written.ok()) throw std::runtime_error(written.message());
      report(progress, "Empty state '" + file->name + "' created successfully.");
    } else {
      platform::InputFile in(file->path);
      auto parsed = parse_json_limited<json>(in);
      if (!parsed.ok()) throw std::runtime_error(parsed.message());
      saved = std::move(*parsed);
    }
    // Guarded because value() throws on anything but an object; without a timestamp the result
    // carries null.
    auto timestamp = saved.is_object() ? saved.value("timestamp", json()) : json();
    spdlog::info("Loaded saved state '{}' from {}", file->name,
                 timestamp.is_string() ? timestamp.get<std::string>() : timestamp.dump());
    spdlog::info("Gathering current state information");
    report(progress, "Gathering current state information...");
    json current = current_state(file->name, ignore);
    json delta = calculate_delta(saved, current);
    // An empty include set means no restriction, and each kind is judged by itself: naming only
    // TCP ports leaves services and UDP ports untouched. The loop covers added, removed and
    // unchanged alike.
    if (!include_only.services.empty()) {
      for (auto& [k, list] : delta["services"].items())
        keep_only(list, nullptr, &include_only.services);
    }
    if (!include_only.tcp_ports.empty()) {
      for (auto& [k, list] : delta["tcp_ports"].items())
        keep_only(list, &include_only.tcp_ports, nullptr);
    }
    if (!include_only.udp_ports.empty()) {
      for (auto& [k, list] : delta["udp_ports"].items())
        keep_only(list, &include_only.udp_ports, nullptr);
    }
    // Counting comes after the narrowing, so the summary, the change flag, the log and the message
    // agree with the lists returned. It must also come before delta is moved into the result.
    auto count = [&](const char* kind, const char* list) { return delta[kind][list].size(); };
    json summary = {{"services_added", count("services", "added")},
                    {"services_removed", count("services", "removed")},
                    {"tcp_ports_added", count("tcp_ports", "added")},
                    {"tcp_ports_removed", count("tcp_ports", "removed")},
                    {"udp_ports_added", count("udp_ports", "added")},
                    {"udp_ports_removed", count("udp_ports", "removed")}};
    bool changes = false;
    // Unchanged entries are not in the summary, so they never set the flag.
    for (const auto& [k, v] : summary.items()) changes = changes || v.get<std::size_t>() > 0;
    log_list(delta["services"], "Services added", "added", '+', false);
    log_list(delta["services"], "Services removed", "removed", '-', false);
    log_list(delta["tcp_ports"], "TCP ports added", "added", '+', true);
    log_list(delta["tcp_ports"], "TCP ports removed", "removed", '-', true);
    log_list(delta["udp_ports"], "UDP ports added", "added", '+', true);
    log_list(delta["udp_ports"], "UDP ports removed", "removed", '-', true);
    std::string message = "State comparison complete: " + summary["services_added"].dump() +
                          " services added, " + summary["services_removed"].dump() +
                          " services removed, " + summary["tcp_ports_added"].dump() +
                          " TCP ports added, " + summary["tcp_ports_removed"].dump() +
                          " TCP ports removed, " + summary["udp_ports_added"].dump() +
                          " UDP ports added, " + summary["udp_ports_removed"].dump() +
                          " UDP ports removed";
    spdlog::info(message);
    // The name is reported as it was requested: null when none was given, although the file used
    // is save_state.json.
    return {true,
            message,
            {{"state_name", name ? json(*name) : json()},
             {"saved_timestamp", timestamp},
             {"has_changes", changes},
             {"delta", std::move(delta)},
             {"summary", std::move(summary)}}};
  } catch (const std::exception& e) {
    std::string message = "Error checking state '" + requested + "': " + e.what();
    spdlog::error(message);
    return {false, message, nullptr};
  }
}

ActionResult process_save_state(net::TavoApiService&, const ActionRecord& record,
                                const fs::path& agent_root) {
  auto name = state_name_of(record);
  spdlog::info("Processing save_state for state '{}'", name_or_default(name));
  StateOutcome r = save_state(name, agent_root, state_filter(record.json, "ignore"));
  return {.ok = r.ok,
          .msg = r.message,
          .data = r.data,
          .return_code = r.ok ? 0 : 1,
          .error_code = r.ok ? std::nullopt : std::optional<std::string>(SAVE_STATE_FAILED)};
}

// Runs the check with live progress, then posts the full result. The sender is a shared instance,
// so it is bound to this action before it starts and stopped on every way out of the check.
ActionResult process_check_state(net::TavoApiService& api, const ActionRecord& record,
                                 const fs::path& agent_root) {
  auto name = state_name_of(record);
  spdlog::info("Processing check_state for state '{}'", name_or_default(name));
  auto& progress = net::GenericStatusUpdate::instance();
  progress.set_api_service(&api, record, /*no_kill=*/false);
  progress.start_periodic_send();
  StateOutcome r;
  try {
    progress.update_stage("checking_state");
    report(&progress, "Checking state '" + name_or_default(name) + "'...");
    r = check_state(name, agent_root, state_filter(record.json, "ignore"),
                    state_filter(record.json, "includeOnly"), &progress);
    progress.append_stdout(r.ok ? summary_text(r.data) : "Check state failed: " + r.message + "\n");
  } catch (...) {
    progress.stop_periodic_send();
    throw;
  }
  progress.stop_periodic_send();
  // Data is null after a failed check, and then nothing is posted. A failed post is only logged:
  // the action's success depends on the comparison alone.
  if (!r.data.is_null()) {
    try {
      spdlog::info("Sending check_state result to server");
      spdlog::debug("check_state result: {}", r.data.dump());
      net::ApiResponse sent = api.request("POST", net::TAVO_API_CHECK_STATE, {.json = r.data});
      if (sent.ok) {
        spdlog::info("Successfully sent check_state result to server");
      } else {
        spdlog::warn("Failed to send check_state result to server: {}", sent.error.value_or(""));
      }
    } catch (const std::exception& e) {
      spdlog::error("Error sending check_state result to server: {}", e.what());
    }
  }
  // The action result carries just the change flag; the lists travel in the separate post above.
  return {.ok = r.ok,
          .msg = r.message,
          .data = {{"has_changes", r.data.is_null() ? json() : r.data["has_changes"]}},
          .return_code = r.ok ? 0 : 1,
          .error_code = r.ok ? std::nullopt : std::optional<std::string>(CHECK_STATE_FAILED)};
}

}  // namespace tavo::actions
