// The feature file "tavo_agent_features.ini": which classes of actions this agent may run, and
// the directories the limited execute action may run programs from.
//
// No feature file means everything is allowed; a file without a [features] section allows
// nothing gated.
//
//   if (!has_feature_enabled(agent_root, "reboot")) return not_enabled();
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::config {

inline constexpr std::string_view kFeatureFile = "tavo_agent_features.ini";
inline constexpr std::string_view kFeatureAll = "all";
inline constexpr std::string_view kFeatureExecuteCommands = "execute_commands";
inline constexpr std::string_view kFeatureReboot = "reboot";
inline constexpr std::string_view kFeatureInstallUpdates = "install_updates";

std::set<std::string> get_enabled_features(const std::filesystem::path& directory);
bool has_feature_enabled(const std::filesystem::path& directory, std::string_view name);
std::vector<std::string> get_secure_execute_directory(const std::filesystem::path& directory);

struct RestrictedFeatures {
  std::vector<std::string> features;
  std::vector<std::string> secure_execute_directories;
};
void to_json(nlohmann::json& json, const RestrictedFeatures& restricted);

RestrictedFeatures get_restricted_features(const std::filesystem::path& directory);

}  // namespace tavo::config
