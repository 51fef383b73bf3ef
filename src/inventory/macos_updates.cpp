/*
 * Runs the softwareupdate tool, reads the install history property list, and turns both into JSON
 * update records. Offered updates take one path: the tool's list is parsed, and a failed run
 * becomes absent records plus a reason. Installed updates take another: the tool's history and the
 * receipts are parsed into records of one shape, then merged so that receipts the history already
 * covers drop out and the rest is sorted by time. Dates travel between these steps as ISO 8601
 * strings or null, and the merge parses them back into instants to compare them.
 */
#include "inventory/macos_updates.h"

#include <plist/plist.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>

#include "common/encoding.h"
#include "common/time_format.h"
#include "config/deployment.h"
#include "platform/file_stream.h"
#include "platform/plist_text.h"

namespace tavo::inventory {

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(900);
// 64 MiB. The read loop tests this before it appends a block, so the bytes held can pass the limit
// by at most one 64 KiB buffer.
constexpr std::size_t kMaxPlistBytes = 64u << 20;
// Seconds from the Unix epoch to the property-list epoch (2001-01-01T00:00:00Z).
constexpr std::int64_t kPlistEpoch = 978307200;

// The text after `key` up to the next comma (or the end).
std::string value_after(std::string_view line, std::string_view key) {
  // The first occurrence of the key counts, and a missing key gives an empty text. With the key
  // "Title: ", the line "Title: Tools, Version: 15.3" gives "Tools".
  size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + key.size());
  return trim(rest.substr(0, rest.find(',')));
}

// ISO 8601 without a fraction of zero, as the history shows whole seconds.
std::string whole_seconds(std::string iso) {
  // "2024-05-14T10:20:30" fills positions 0 to 18, so a fraction starts at 19, and ".000000" is 7
  // characters long. A text with nothing after the fraction is not longer than 26 and stays as it
  // is.
  if (iso.size() > 26 && iso.compare(19, 7, ".000000") == 0) iso.erase(19, 7);
  return iso;
}

std::optional<WallTime> instant_of(const json& record) {
  auto it = record.find("date");
  // An unreadable date is stored as null, so it must be sorted out here: get<std::string>() throws
  // on a value that is not a string.
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return parse_iso(it->get<std::string>());
}

// Version and local calendar day: one installation seen by both sources.
std::optional<std::string> duplicate_key(const json& record) {
  // Version 14.5 installed on 14 May 2024 gives "14.5|2024-05-14". Comparing days lets two sources
  // match even if they noted different times of that day. Without a date there is no key, so the
  // record is never taken for a duplicate.
  auto when = instant_of(record);
  if (!when) return std::nullopt;
  return record.value("version", "") + "|" + local_iso(*when).substr(0, 10);
}

std::string plist_string(plist_t dict, const char* key) {
  // The node still belongs to the dictionary, so it must not be freed here.
  return platform::plist_text(plist_dict_get_item(dict, key));
}

json installed_record(const std::string& name, const std::string& version, const json& date,
                      const std::string& source) {
  return {{"display_name", name},
          {"version", version},
          {"date", date},
          {"package_version", name + "=" + version},
          {"source", source}};
}

}  // namespace

json parse_softwareupdate_list(std::string_view text) {
  json out = json::array();
  std::optional<json> open;
  // Ends the current entry. Only the line with title and version sets package_id, so an entry that
  // never had one is dropped here.
  auto close = [&] {
    if (open && open->contains("package_id")) out.push_back(std::move(*open));
    open.reset();
  };
  for (std::string_view line : lines_of(text)) {
    std::string t = trim(line);
    if (t.rfind("* Label:", 0) == 0) {
      close();
      // The prefix "* Label:" is 8 characters long. reboot_required starts as false because only a
      // restart action on the detail line changes it.
      open = json{{"label", trim(t.substr(8))}, {"reboot_required", false}};
      continue;
    }
    // Detail lines before the first label have no entry to go to and are skipped too.
    if (!open || line.find("Title:") == std::string_view::npos ||
        line.find("Version:") == std::string_view::npos) {
      continue;
    }
    json& u = *open;
    u["title"] = value_after(line, "Title: ");
    u["version"] = value_after(line, "Version: ");
    u["package_id"] = u["label"];
    // "Size: 1204KiB" gives the string "1204", not a number. Without a digit after the key,
    // size_in_kB is left out of the record.
    if (size_t at = line.find("Size: "); at != std::string_view::npos) {
      // Older systems print "K", newer ones "KiB"; both are KiB.
      size_t b = at + 6, e = b;
      while (e < line.size() && std::isdigit(static_cast<unsigned char>(line[e]))) ++e;
      if (e > b) u["size_in_kB"] = std::string(line.substr(b, e - b));
    }
    if (line.find("Action: restart") != std::string_view::npos) u["reboot_required"] = true;
    u["recommended"] = line.find("Recommended: YES") != std::string_view::npos;
  }
  // No further label follows the last entry, so it has to be closed here or it would be lost.
  close();
  return out;
}

std::optional<std::string> parse_date(std::string_view text) {
  // day.month.year, month/day/year, day/month/year, year-month-day; the first that fits wins.
  static const std::regex kDotted(R"((\d{2})\.(\d{2})\.(\d{4}), (\d{2}):(\d{2}):(\d{2}))");
  static const std::regex kSlashed(R"((\d{2})/(\d{2})/(\d{4}), (\d{2}):(\d{2}):(\d{2}))");
  static const std::regex kIsoDay(R"((\d{4})-(\d{2})-(\d{2}), (\d{2}):(\d{2}):(\d{2}))");
  std::string s = trim(text);
  std::smatch m;
  // Groups 4 to 6 are hour, minute and second in all three layouts, so only the order of the date
  // groups differs between the calls.
  auto local = [&](const std::string& y, const std::string& mo,
                   const std::string& d) -> std::optional<std::string> {
    auto t =
        parse_iso(y + "-" + mo + "-" + d + "T" + m[4].str() + ":" + m[5].str() + ":" + m[6].str());
    if (!t) return std::nullopt;
    return whole_seconds(local_iso_with_offset(*t));
  };
  std::optional<std::string> r;
  if (std::regex_match(s, m, kDotted) && (r = local(m[3], m[2], m[1]))) return r;
  if (std::regex_match(s, m, kSlashed)) {
    // Month first: "03/04/2024" is read as 4 March. The day-first reading is tried only when
    // parse_iso rejects this one, as for "25/04/2024", where 25 would be the month.
    if ((r = local(m[3], m[1], m[2]))) return r;
    if ((r = local(m[3], m[2], m[1]))) return r;
  }
  if (std::regex_match(s, m, kIsoDay) && (r = local(m[1], m[2], m[3]))) return r;
  spdlog::warn("Unknown date format in the update history: {}", s);
  return std::nullopt;
}

json parse_softwareupdate_history(std::string_view text) {
  json out = json::array();
  auto lines = lines_of(text);
  if (lines.size() < 2) return out;
  std::string_view header = lines[0];
  // The columns are found by the position of their titles in the header, since names can contain
  // blanks and splitting at blanks would break them.
  size_t version_col = header.find("Version");
  size_t date_col = header.find("Date");
  if (version_col == std::string_view::npos || date_col == std::string_view::npos ||
      date_col < version_col) {
    spdlog::error("Unexpected softwareupdate --history header: {}", header);
    return out;
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (trim(line).empty()) continue;
    // A line that ends before the column gives an empty text; without this test, substr would
    // throw for a start beyond the end.
    auto cut = [&](size_t from, size_t to) {
      if (from >= line.size()) return std::string();
      return trim(line.substr(from, to == std::string_view::npos ? to : to - from));
    };
    std::string name = cut(0, version_col);
    std::string version = cut(version_col, date_col);
    std::string date_text = cut(date_col, std::string_view::npos);
    auto date = parse_date(date_text);
    // An unreadable date does not cost the record: it is kept with a null date and sorts last
    // after the merge.
    out.push_back(installed_record(name, version, date ? json(*date) : json(nullptr),
                                   "softwareupdate --history"));
  }
  return out;
}

json parse_install_history(std::string_view bytes) {
  json out = json::array();
  plist_t root = nullptr;
  // On failure root stays null. Otherwise this function owns the whole tree, while the items
  // fetched below are borrowed from it and go away with the plist_free at the end.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return out;
  if (plist_get_node_type(root) == PLIST_ARRAY) {
    const std::set<std::string> processes(std::begin(UPDATE_INSTALL_PROCESSES),
                                          std::end(UPDATE_INSTALL_PROCESSES));
    uint32_t n = plist_array_get_size(root);
    for (uint32_t i = 0; i < n; ++i) {
      plist_t entry = plist_array_get_item(root, i);
      if (plist_get_node_type(entry) != PLIST_DICT) continue;
      std::string process = plist_string(entry, "processName");
      std::string name = trim(plist_string(entry, "displayName"));
      if (!processes.count(process) || name.empty()) continue;
      json date = nullptr;
      plist_t when = plist_dict_get_item(entry, "date");
      if (when && plist_get_node_type(when) == PLIST_DATE) {
        int32_t secs = 0, usecs = 0;
        plist_get_date_val(when, &secs, &usecs);
        // The property list counts from 2001, WallTime from 1970: 86400 becomes 978393600, which
        // is 2001-01-02T00:00:00Z. The microseconds are dropped.
        WallTime t{std::chrono::seconds(kPlistEpoch + secs)};
        date = whole_seconds(utc_iso(t));
      }
      out.push_back(
          installed_record(name, trim(plist_string(entry, "displayVersion")), date, process));
    }
  }
  plist_free(root);
  return out;
}

json merge_installed_updates(const json& history, const json& receipts) {
  json merged = history.is_array() ? history : json::array();
  // Filled from the history alone, so each receipt is checked against the history and not against
  // other receipts.
  std::set<std::string> keys;
  for (const json& r : merged) {
    if (auto k = duplicate_key(r)) keys.insert(*k);
  }
  size_t added = 0;
  for (const json& r : receipts) {
    auto k = duplicate_key(r);
    if (k && keys.count(*k)) continue;
    merged.push_back(r);
    ++added;
  }
  spdlog::info(
      "installed updates: {} from softwareupdate, {} additional from the receipts database",
      history.size(), added);
  // Times written with different offsets are ordered as the instants they name.
  std::vector<json> sorted(merged.begin(), merged.end());
  // Dated records come before undated ones, and two undated ones count as equal. The stable sort
  // then keeps their order, so on a tie history records stay ahead of receipts.
  std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
    auto ta = instant_of(a), tb = instant_of(b);
    if (ta && tb) return *ta < *tb;
    return ta.has_value() && !tb.has_value();
  });
  return json(sorted);
}

MacUpdateTools mac_update_tools_from_deployment() {
  MacUpdateTools tools;
  const auto& paths = config::deployment().update_tool_paths;
  // An empty setting counts as not set and leaves the default path in place.
  if (auto it = paths.find("softwareupdate_path"); it != paths.end() && !it->second.empty())
    tools.softwareupdate = it->second;
  if (auto it = paths.find("install_history_plist"); it != paths.end() && !it->second.empty())
    tools.install_history = it->second;
  return tools;
}

AvailableUpdates MacUpdateSource::get_available_os_updates() {
  auto out = runner_->run({.argv = {tools_.softwareupdate, "-l"}, .timeout = kToolTimeout});
  // When the run itself failed there is no output to look at, so ok() has to be tested before
  // exit_code, and the reason comes from the status message.
  if (!out.ok() || out->exit_code != 0) {
    std::string why = !out.ok()
                          ? out.message()
                          : "softwareupdate -l exited with " + std::to_string(out->exit_code) +
                                ": " + trim(out->stderr_text);
    spdlog::error("Error occurred while checking for software updates: {}", why);
    return {std::nullopt, why};
  }
  return {parse_softwareupdate_list(out->stdout_text), ""};
}

json MacUpdateSource::get_installed_os_updates() {
  // The two sources fail independently: if one cannot be read, its list stays empty, the error is
  // logged and the other is still returned.
  json history = json::array();
  auto out = runner_->run({.argv = {tools_.softwareupdate, "--history"}, .timeout = kToolTimeout});
  if (out.ok() && out->exit_code == 0) {
    history = parse_softwareupdate_history(out->stdout_text);
  } else {
    spdlog::error("Error occurred while retrieving installed software updates");
  }
  json receipts = json::array();
  platform::InputFile in(tools_.install_history);
  if (in.is_open()) {
    std::string bytes;
    char buf[65536];
    // The last block is usually shorter than the buffer, which makes read() report failure
    // although bytes arrived; gcount() keeps that block from being lost.
    while ((in.read(buf, sizeof buf) || in.gcount() > 0) && bytes.size() <= kMaxPlistBytes) {
      bytes.append(buf, static_cast<size_t>(in.gcount()));
    }
    receipts = parse_install_history(bytes);
  } else {
    spdlog::error("Failed to read {}", tools_.install_history);
  }
  return merge_installed_updates(history, receipts);
}

}  // namespace tavo::inventory
