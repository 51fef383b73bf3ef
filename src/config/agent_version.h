// The agent's version and the facts about itself that the fast inventory reports.
//
// The version has four parts: the package version (from "package.ini", else the built-in
// 2.4.<platform>) and the code version.
//
//   std::string version = get_agent_version(agent_root);   // "2.4.2.89" on Linux, no package.ini
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/result.h"

namespace tavo::config {

inline constexpr std::string_view kPackageFile = "package.ini";
inline constexpr int kCodeVersion = 89;

// "2.4.<n>" with n = 0 Windows, 2 Linux, 3 macOS, 0 elsewhere.
std::string builtin_package_version();

// `version` of "package.ini" in `directory` (a list of option lines without a section header).
StatusOr<std::string> read_package_version(const std::filesystem::path& directory);

// Logs "could not read package version {ex}" and falls back to the built-in package version
// when the package file cannot be read, unless `ignore_package_file` skips it altogether.
std::string get_agent_version(const std::filesystem::path& agent_root,
                              bool ignore_package_file = false);

struct AgentInfo {
  std::string version;
  std::string os_name;
  std::string os_platform;
  std::string os_release;
  std::string os_version;
  std::string os_system;
  std::string os_machine;
  std::string os_processor;
  int os_cpu_count = 0;
  std::int64_t uptime = 0;  // seconds since boot
  std::string os_executable;
};
void to_json(nlohmann::json& json, const AgentInfo& info);

AgentInfo get_agent_info(const std::filesystem::path& agent_root);

}  // namespace tavo::config
