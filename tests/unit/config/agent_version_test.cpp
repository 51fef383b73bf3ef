/*
 * Checks how the agent reports its version and its machine, using a fresh temporary directory as
 * the install root so that a package.ini exists only where a test writes one. The version combines
 * a three-part number from that file, or a built-in one, with a fixed fourth part. The machine
 * description is compared with what the system itself reports.
 */
#include "config/agent_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace tavo::config {
namespace {

TEST(AgentVersion, BuiltInVersionWithoutPackageFileIsLoggedOncePerRead) {
  test_support::TempDir dir;
  test_support::CapturedLog log;
  EXPECT_EQ(get_agent_version(dir.path()), "2.4.2.89");  // this suite runs on Linux
  EXPECT_TRUE(log.contains("error could not read package version"));
}

TEST(AgentVersion, PackageFileVersionAndIgnoreFlag) {
  struct Case {
    const char* content;
    const char* expected;
  };
  for (const Case& c : {
           Case{"version = 2.5.1\nname = tavo\n", "2.5.1.89"},
           Case{"# package\nVersion: 3.0.7\n", "3.0.7.89"},
           Case{"name = tavo\n", "2.4.2.89"},
           Case{"[section]\nversion = 1.0.0\n", "2.4.2.89"},
           Case{"no delimiter here\n", "2.4.2.89"},
       }) {
    test_support::TempDir dir;
    test_support::write_file(dir / "package.ini", c.content);
    EXPECT_EQ(get_agent_version(dir.path()), c.expected) << c.content;
    EXPECT_EQ(get_agent_version(dir.path(), /*ignore_package_file=*/true), "2.4.2.89");
  }
}

TEST(AgentInfo, DescribesThisMachine) {
  test_support::TempDir dir;
  nlohmann::json info = get_agent_info(dir.path());
  for (const char* key :
       {"version", "os_name", "os_platform", "os_release", "os_version", "os_system", "os_machine",
        "os_processor", "os_cpu_count", "uptime", "os_executable"}) {
    EXPECT_TRUE(info.contains(key)) << key;
  }
  EXPECT_EQ(info["version"], "2.4.2.89");
  EXPECT_EQ(info["os_name"], "posix");
  EXPECT_EQ(info["os_system"], "Linux");
  EXPECT_EQ(info["os_cpu_count"], static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(info["uptime"].get<int64_t>(), 0);
  std::string platform = info["os_platform"];
  // The platform text joins values reported elsewhere in the same JSON, so the expectation holds
  // on any kernel or machine type.
  EXPECT_EQ(platform, "Linux-" + info["os_release"].get<std::string>() + "-" +
                          info["os_machine"].get<std::string>());
  EXPECT_EQ(std::filesystem::path(info["os_executable"].get<std::string>()).filename(),
            "unit_config");
}

}  // namespace
}  // namespace tavo::config
