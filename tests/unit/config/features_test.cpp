/*
 * Checks which remote features an installation permits, as given by an optional ini file in its
 * root. With no file everything is allowed, but a file that exists and cannot be used allows
 * nothing, so a damaged restriction does not turn into full access. The same file names the
 * directories from which scripts may be run, and get_restricted_features reports both lists as
 * JSON.
 */
#include "config/features.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace tavo::config {
namespace {

using Features = std::set<std::string>;

TEST(Features, FileRules) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no feature file
    Features expected;
  };
  // A filled enabled_features list decides alone, so install_updates = true beside it has no
  // effect. Only an empty list makes the single flags count, where "TRUE" and "1" switch a feature
  // on and "no" and "false" do not. List entries are trimmed and inner blanks become underscores:
  // "execute commands" gives "execute_commands".
  const Case cases[] = {
      {"no file allows all", nullptr, {"all"}},
      {"no features section allows nothing", "[restricted_execute]\na = /opt\n", {}},
      {"list cleaned",
       "[features]\nenabled_features = execute commands,  reboot \n",
       {"execute_commands", "reboot"}},
      {"list wins over flags",
       "[features]\nenabled_features = reboot\ninstall_updates = true\n",
       {"reboot"}},
      {"flags when list empty",
       "[features]\nenabled_features =\nreboot = TRUE\ninstall_updates = 1\nexecute_commands = "
       "no\nall = false\n",
       {"reboot", "install_updates"}},
      {"not an ini file", "enabled_features = all\n", {}},
      {"binary",
       "\x7f"
       "ELF\x02\x01",
       {}},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    // A null content means that no file is written at all, which differs from an empty or broken
    // file.
    if (c.file != nullptr) test_support::write_file(dir / "tavo_agent_features.ini", c.file);
    EXPECT_EQ(get_enabled_features(dir.path()), c.expected) << c.name;
  }
}

TEST(Features, UnparsableFileIsLoggedAtInfo) {
  test_support::TempDir dir;
  test_support::write_file(dir / "tavo_agent_features.ini", "garbage\n");
  test_support::CapturedLog log;
  EXPECT_TRUE(get_enabled_features(dir.path()).empty());
  EXPECT_TRUE(log.contains("info Configfile " + (dir / "tavo_agent_features.ini").string() +
                           " is not a ini file. Got"));
}

TEST(Features, HasFeatureEnabledLogsTheOutcome) {
  test_support::TempDir dir;
  {
    test_support::CapturedLog log;
    EXPECT_TRUE(has_feature_enabled(dir.path(), "reboot"));
    EXPECT_TRUE(log.contains("all Feature enabled"));
  }
  test_support::write_file(dir / "tavo_agent_features.ini", "[features]\nreboot = true\n");
  test_support::CapturedLog log;
  // The earlier call in this directory allowed the feature because there was no file. The new file
  // takes effect at once, so the answer is not kept between calls.
  EXPECT_TRUE(has_feature_enabled(dir.path(), "reboot"));
  EXPECT_FALSE(has_feature_enabled(dir.path(), "execute_commands"));
  EXPECT_TRUE(log.contains("warning Feature execute_commands not enabled"));
}

TEST(Features, SecureExecuteDirectoriesAndRestrictedRecord) {
  test_support::TempDir dir;
  EXPECT_TRUE(get_secure_execute_directory(dir.path()).empty());
  test_support::write_file(
      dir / "tavo_agent_features.ini",
      "[features]\nenabled_features = execute commands\n"
      "[restricted_execute]\nFirst = /opt/tools\nempty =\nsecond = /srv/scripts\n");
  // Values are returned in file order and the option names are dropped. The option without a value
  // is left out, so callers do not get an empty path.
  EXPECT_EQ(get_secure_execute_directory(dir.path()),
            (std::vector<std::string>{"/opt/tools", "/srv/scripts"}));
  nlohmann::json json = get_restricted_features(dir.path());
  EXPECT_EQ(json, nlohmann::json::parse(R"({"features": ["execute_commands"],
      "secure_execute_directories": ["/opt/tools", "/srv/scripts"]})"));
}

}  // namespace
}  // namespace tavo::config
