/*
 * Checks the parts of service handling that need no tool: which names are accepted, and how
 * recorded systemctl and launchctl listings become records. The listings come from fixture files,
 * so both formats are tested on whatever system runs the tests.
 */
#include "platform/system_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/test_util.h"

namespace tavo::platform {
namespace {

std::string fixture(const std::string& name) {
  // Binary mode hands the parser the line ends exactly as they were recorded. A fixture that
  // cannot be opened gives empty text, which the comparisons then catch.
  std::ifstream in(test_support::fixtures_dir().string() + "/services/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServiceNameTest, RefusesNamesAToolCouldMisreadAndKeepsOrdinaryOnes) {
  struct Case {
    // A std::string with an explicit length keeps the NUL inside "cr\0on"; a C string would end at
    // "cr" and pass as an ordinary name.
    std::string name;
    bool accepted;
  } cases[] = {
      {"cron", true},
      {"getty@tty1.service", true},
      {"com.example.agent", true},
      {"name with blank", true},
      {"", false},
      {"-H", false},
      {"--host=evil", false},
      {"../../tmp/x", false},
      {"a/b", false},
      {std::string("cr\0on", 5), false},
      {"cron\n", false},
      {"cr\ton", false},
      {"cron\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_service_name(c.name).ok(), c.accepted) << printable_service_name(c.name);
  }
  // A control character becomes \x and two hex digits: the line break, 10, is written \x0a. The
  // length of 4 takes in the final NUL.
  EXPECT_EQ(printable_service_name(std::string("a\nb\0", 4)), "a\\x0ab\\x00");
}

TEST(ServiceParseTest, SystemctlUnitsGiveNameAndWhetherTheUnitIsActive) {
  auto records = parse_systemctl_units(fixture("systemctl-list-units.txt"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : records) {
    // This listing has no process id column, which is different from a job that has no process at
    // the moment.
    EXPECT_FALSE(r.has_pid);
    got.emplace_back(r.name, r.state);
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"cron", "running"},       {"dbus", "running"},      {"getty@tty1", "running"},
      {"networking", "running"}, {"apt-daily", "stopped"}, {"nginx", "stopped"},
      {"user@1000", "running"}};
  // The suffix .service is dropped but the instance after "@" stays, and records keep their order.
  EXPECT_EQ(got, expected);
}

TEST(ServiceParseTest, LaunchctlListSkipsTheHeadingAndKeepsTheProcessIdOfRunningJobs) {
  auto records = parse_launchctl_list(fixture("launchctl-list.txt"));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].name, "com.apple.SafariHistoryServiceAgent");
  EXPECT_EQ(records[0].state, "stopped");
  // A job that is not running has no id, although has_pid is true below because the listing has
  // that column.
  EXPECT_FALSE(records[0].pid.has_value());
  EXPECT_EQ(records[1].name, "com.apple.Finder");
  EXPECT_EQ(records[1].state, "running");
  // The id is kept as text, just as the column gives it.
  EXPECT_EQ(records[1].pid, "327");
  for (const auto& r : records) EXPECT_TRUE(r.has_pid);

  // A carriage return left inside a line separates columns; it never ends up in a label.
  records = parse_launchctl_list("PID\tStatus\tLabel\n12\t0\tcom.example.a\r\tmore\r\n");
  // The return splits the line, so "more" becomes a further column and is ignored.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "com.example.a");
}

TEST(ServiceParseTest, LaunchdStatusLineIsFoundByTheExactLabel) {
  std::string list = fixture("launchctl-list.txt");
  // "com.example.agent.helper" comes first and contains the label asked for.
  EXPECT_EQ(launchctl_line_of(list, "com.example.agent"), "512\t0\tcom.example.agent");
  // The line comes back as it stands, with its tabs and the "-" of a job without a process.
  EXPECT_EQ(launchctl_line_of(list, "com.example.agent.helper"), "-\t-9\tcom.example.agent.helper");
  // "example" is part of several labels but equals none of them.
  EXPECT_FALSE(launchctl_line_of(list, "example").has_value());
  // "Label" stands only in the heading, which must not be taken for a job.
  EXPECT_FALSE(launchctl_line_of(list, "Label").has_value());
}

}  // namespace
}  // namespace tavo::platform
