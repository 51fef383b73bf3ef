/*
 * Deletes a job's work directory, switches the certificate store and extracts BitLocker protectors
 * from command output. Each process_ function checks its input first and reports through an
 * ActionResult, so a refused request changes nothing on disk. The BitLocker parser stands apart
 * from process_read_bitlocker: it turns text into BitlockerProtector values, which protectors_json
 * then converts for a report. The helpers at the top serve that parser.
 */
#include "actions/maintenance_actions.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <system_error>

#include "common/encoding.h"
#include "net/https_config.h"
#include "platform/system_info.h"

namespace tavo::actions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string lower(std::string text) {
  // The characters pass as unsigned char because std::tolower is undefined for negative values,
  // which accented letters in a plain char can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

const std::regex& recovery_password_pattern() {
  // Eight groups of six digits joined by hyphens, 55 characters in all. The pattern is static, so
  // it is compiled once and not for each line.
  static const std::regex pattern(R"((?:\d{6}-){7}\d{6})");
  return pattern;
}

std::optional<std::string> recovery_password_in(const std::string& line) {
  std::smatch m;
  // A search, not a full match: the number may have other text around it on the line.
  if (std::regex_search(line, m, recovery_password_pattern())) return m.str();
  return std::nullopt;
}

// English, German and French words of the line that heads a recovery password.
bool announces_password(const std::string& line) {
  std::string l = lower(line);
  for (const char* word : {"password", "recovery password", "kennwort", "mot de passe"}) {
    if (l.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ActionResult process_cleanup(const ActionRecord& record, const fs::path& agent_root,
                             const fs::path& work_directory) {
  std::error_code ec;
  // The expected path is built from the record's id and not from the argument, so a wrong
  // work_directory cannot pick what gets deleted.
  const fs::path own = agent_root / "work" / std::to_string(record.job_task_hardware_id);
  // equivalent compares the directories themselves, so a relative path or a link to the same place
  // is accepted. It runs only if `own` exists, and an error from it counts as a refusal.
  const bool is_own = record.job_task_hardware_id > 0 && fs::exists(own, ec) &&
                      fs::equivalent(own, work_directory, ec) && !ec;
  if (!is_own) {
    std::string msg =
        "cleanup refused: " + work_directory.string() + " is not the work directory of this job";
    spdlog::error("{}", msg);
    return {.ok = false, .msg = msg};
  }
  // Made absolute before the directory change below, since a relative work_directory would mean
  // something else afterwards.
  fs::path target = fs::canonical(work_directory, ec);
  // The process steps out first: Windows will not remove a current directory, and elsewhere the
  // process would be left in one that no longer exists.
  fs::current_path(target.parent_path(), ec);
  // A symbolic link inside is removed as a link; remove_all never follows one.
  fs::remove_all(target, ec);
  if (ec) {
    std::string msg = "Unable to delete " + target.string() + ": " + ec.message();
    spdlog::error("{}", msg);
    return {.ok = false, .msg = msg};
  }
  spdlog::info("cleanup: deleted {}", target.string());
  return {.ok = true};
}

ActionResult process_change_cert_store(const ActionRecord& record, const fs::path& agent_root) {
  std::optional<std::string> target;
  if (auto it = record.json.find("cert_store"); it != record.json.end() && !it->is_null()) {
    // A value that is not a string is turned into its JSON text, so 5 becomes "5" and is refused
    // below as an unknown name.
    std::string name = it->is_string() ? it->get<std::string>() : it->dump();
    if (name != net::kCertStoreSystem && name != net::kCertStoreShipped) {
      std::string msg = "Error changing certificate store: unknown certificate store '" +
                        shortened(name) + "' (known: 'system', 'certifi')";
      spdlog::error("{}", msg);
      return {.ok = false, .msg = msg, .return_code = 1, .error_code = "EXCEPTION"};
    }
    target = name;
  }
  // An empty target, from a missing or null cert_store, asks for the toggle.
  auto [previous, now] = net::change_cert_store(agent_root, target);
  return {.ok = true,
          .msg = "Certificate store changed from '" + previous + "' to '" + now + "'",
          .data = {{"previous_cert_store", previous}, {"new_cert_store", now}},
          .return_code = 0};
}

// Works line by line with one open protector. "ID:" closes the previous one and opens the next,
// "Type:" fills it, and a password heading starts a search for the number on the lines after it.
// For example "ID: {A}", "Type: X", "Password:", then the number gives one entry with all three
// fields.
std::vector<BitlockerProtector> parse_bitlocker_output(std::string_view output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    // Trimming removes the indentation and the carriage return of Windows line ends, so the prefix
    // tests below work at position 0.
    lines.push_back(trimmed(output.substr(start, end - start)));
    start = end + 1;
  }
  std::vector<BitlockerProtector> list;
  std::optional<BitlockerProtector> current;
  auto close = [&] {
    // An entry without id, type and password is dropped.
    if (current && (!current->id.empty() || current->type || current->recovery_password)) {
      list.push_back(*current);
    }
    current.reset();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (starts_with(line, "ID:")) {
      close();
      current = BitlockerProtector{.id = trimmed(std::string_view(line).substr(3))};
    } else if (starts_with(line, "Type:")) {
      if (!current) current = BitlockerProtector{};
      current->type = trimmed(std::string_view(line).substr(5));
    } else if (announces_password(line)) {
      // Moves the outer index too, so the main loop carries on after the line that held the
      // number.
      for (++i; i < lines.size(); ++i) {
        if (auto password = recovery_password_in(lines[i])) {
          if (!current) current = BitlockerProtector{.id = "unknown"};
          current->recovery_password = password;
          break;
        }
      }
    }
  }
  close();
  // Fallback for output whose labels were not recognised: if there is no entry, or the first has
  // no password, the whole text is searched and every number found is added with the id "unknown".
  if (list.empty() || !list.front().recovery_password) {
    // The regex iterators point into this string, so it has to outlive the loop.
    std::string text(output);
    for (std::sregex_iterator it(text.begin(), text.end(), recovery_password_pattern()), end;
         it != end; ++it) {
      list.push_back({.id = "unknown", .recovery_password = it->str()});
    }
  }
  return list;
}

json protectors_json(const std::vector<BitlockerProtector>& protectors) {
  json out = json::array();
  for (const auto& p : protectors) {
    json one = {{"id", p.id}};
    // Absent values leave their key out rather than writing null.
    if (p.type) one["type"] = *p.type;
    if (p.recovery_password) one["recovery_password"] = *p.recovery_password;
    out.push_back(std::move(one));
  }
  return out;
}

ActionResult process_read_bitlocker(const ActionRecord&, const fs::path&) {
  if (platform::kOsFamily != platform::OsFamily::kWindows) {
    spdlog::error("BitLocker is only available on Windows");
    return {.ok = false, .msg = "BitLocker is only available on Windows", .return_code = 1};
  }
  // The drive walk and the inventory upload belong to the Windows layer, not built here.
  return {.ok = false,
          .msg = "Error processing BitLocker read: not available in this build",
          .return_code = 1};
}

}  // namespace tavo::actions
