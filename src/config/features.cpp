/*
 * Answers which actions are permitted by reading the feature file afresh on each query, so an edit
 * takes effect without a restart. The enabled names come either from one comma-separated list or
 * from individual switches, and the special name for all features overrides the rest. The
 * restricted directories come from a separate section of the same file, and both results can be
 * bundled for JSON output.
 */
#include "config/features.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/encoding.h"
#include "config/ini.h"

namespace tavo::config {

namespace {

constexpr std::string_view kFeaturesSection = "features";
constexpr std::string_view kRestrictedSection = "restricted_execute";

// Absent when there is no feature file; an empty document when it cannot be read or parsed,
// so a damaged file grants nothing.
std::optional<IniDocument> read_feature_file(const std::filesystem::path& directory) {
  std::filesystem::path file = directory / kFeatureFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto content = read_small_file(file);
  // Option names keep their case because they become feature names, which are compared exactly.
  StatusOr<IniDocument> doc = content.ok() ? IniDocument::parse(*content, IniDocument::kKeepCase)
                                           : StatusOr<IniDocument>(content.status());
  if (!doc.ok()) {
    spdlog::info("Configfile {} is not a ini file. Got {}", file.string(), doc.message());
    return IniDocument();
  }
  return std::move(*doc);
}

// Inner blanks become underscores, so "execute commands, reboot" gives execute_commands and
// reboot; the set removes duplicates.
std::set<std::string> parse_feature_list(std::string_view list) {
  std::set<std::string> features;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string name = trim(list.substr(start, comma - start));
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    if (!name.empty()) features.insert(name);
    start = comma + 1;
  }
  return features;
}

}  // namespace

std::set<std::string> get_enabled_features(const std::filesystem::path& directory) {
  auto doc = read_feature_file(directory);
  if (!doc) return {std::string(kFeatureAll)};
  if (!doc->has_section(kFeaturesSection)) return {};
  auto listed = doc->get(kFeaturesSection, "enabled_features");
  // A non-empty list wins and the single switches are then ignored, even if the list is just ","
  // and yields no names.
  if (listed && !listed->empty()) return parse_feature_list(*listed);
  std::set<std::string> features;
  // items also brings in options of the default section, so a switch set there counts once the
  // features section exists.
  for (const auto& [name, value] : doc->items(kFeaturesSection)) {
    if (iequals(value, "true") || value == "1") features.insert(name);
  }
  return features;
}

bool has_feature_enabled(const std::filesystem::path& directory, std::string_view name) {
  auto features = get_enabled_features(directory);
  if (features.count(std::string(kFeatureAll)) != 0) {
    spdlog::info("all Feature enabled");
    return true;
  }
  if (features.count(std::string(name)) != 0) return true;
  spdlog::warn("Feature {} not enabled", name);
  return false;
}

std::vector<std::string> get_secure_execute_directory(const std::filesystem::path& directory) {
  std::vector<std::string> directories;
  auto doc = read_feature_file(directory);
  if (!doc || !doc->has_section(kRestrictedSection)) return directories;
  // The option names are ignored; only the values are directories, and empty ones are dropped.
  for (const auto& [name, value] : doc->items(kRestrictedSection)) {
    if (!value.empty()) directories.push_back(value);
  }
  return directories;
}

// The JSON library finds this by argument-dependent lookup, so it must stay in the namespace of
// its type.
void to_json(nlohmann::json& json, const RestrictedFeatures& restricted) {
  json = nlohmann::json{{"features", restricted.features},
                        {"secure_execute_directories", restricted.secure_execute_directories}};
}

RestrictedFeatures get_restricted_features(const std::filesystem::path& directory) {
  auto features = get_enabled_features(directory);
  return {std::vector<std::string>(features.begin(), features.end()),
          get_secure_execute_directory(directory)};
}

}  // namespace tavo::config
