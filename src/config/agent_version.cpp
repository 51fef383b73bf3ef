/*
 * Builds the agent's dotted version and gathers the machine facts reported with it.
 * get_agent_version starts from the built-in package version, lets a readable package file replace
 * it and appends kCodeVersion. get_agent_info puts that version beside the values of a single
 * read_system_info call, and to_json fixes the key names they are reported under.
 */
#include "config/agent_version.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "config/ini.h"
#include "platform/system_info.h"

namespace tavo::config {

namespace {

int platform_number() {
  switch (platform::kOsFamily) {
    case platform::OsFamily::kLinux:
      return 2;
    case platform::OsFamily::kMacos:
      return 3;
    case platform::OsFamily::kWindows:
    case platform::OsFamily::kOther:
      return 0;
  }
  return 0;
}

}  // namespace

std::string builtin_package_version() { return fmt::format("2.4.{}", platform_number()); }

StatusOr<std::string> read_package_version(const std::filesystem::path& directory) {
  auto content = read_small_file(directory / kPackageFile, 64 * 1024);
  if (!content.ok()) return content.status();
  // The file has no section header of its own.
  auto doc = IniDocument::parse("[package]\n" + *content, IniDocument::kFoldToLower);
  if (!doc.ok()) return doc.status();
  auto version = doc->get("package", "version");
  // An option that is present but empty counts as missing; otherwise the full version would come
  // out as ".89".
  if (!version || version->empty())
    return Status::Error("no 'version' in " + std::string(kPackageFile));
  return *version;
}

std::string get_agent_version(const std::filesystem::path& agent_root, bool ignore_package_file) {
  std::string package_version = builtin_package_version();
  if (!ignore_package_file) {
    auto read = read_package_version(agent_root);
    if (read.ok()) {
      package_version = *read;
    } else {
      spdlog::error("could not read package version {}", read.message());
    }
  }
  return fmt::format("{}.{}", package_version, kCodeVersion);
}

// nlohmann finds this function by argument-dependent lookup when an AgentInfo is converted to a
// json value. Each inner list is a text key with its value, which makes the result an object
// instead of an array.
void to_json(nlohmann::json& json, const AgentInfo& info) {
  json = nlohmann::json{{"version", info.version},
                        {"os_name", info.os_name},
                        {"os_platform", info.os_platform},
                        {"os_release", info.os_release},
                        {"os_version", info.os_version},
                        {"os_system", info.os_system},
                        {"os_machine", info.os_machine},
                        {"os_processor", info.os_processor},
                        {"os_cpu_count", info.os_cpu_count},
                        {"uptime", info.uptime},
                        {"os_executable", info.os_executable}};
}

AgentInfo get_agent_info(const std::filesystem::path& agent_root) {
  platform::SystemInfo system = platform::read_system_info();
  AgentInfo info;
  info.version = get_agent_version(agent_root);
  info.os_name = system.os_name;
  info.os_platform = system.platform;
  info.os_release = system.release;
  info.os_version = system.version;
  info.os_system = system.system;
  info.os_machine = system.machine;
  info.os_processor = system.machine;
  info.os_cpu_count = system.cpu_count;
  info.uptime = system.uptime_seconds;
  info.os_executable = system.executable;
  return info;
}

}  // namespace tavo::config
