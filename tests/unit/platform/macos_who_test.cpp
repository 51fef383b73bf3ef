#include <gtest/gtest.h>

#include <ctime>

#include "platform/macos/who_output.h"
#include "support/scoped_tz.h"
#include "support/test_util.h"

namespace tavo::platform::macos_who {
namespace {

using test_support::ScopedTz;

// A local time in the zone the test set.
WallTime local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string fixture(const std::string& name) {
  return test_support::read_file(test_support::fixtures_dir() / "logons" / name);
}

TEST(WhoOutputTest, ReadsEveryColumnOfTheFixture) {
  ScopedTz tz("XYZ-2");  // two hours east of UTC: the stamps are local times
  WallTime now = local(2026, 12, 16, 10, 5);
  auto lines = parse_who_u(fixture("who-u.txt"), now);
  // dave's line has six columns and is left out.
  ASSERT_EQ(lines.size(), 6u);

  EXPECT_EQ(lines[0].username, "alice");
  EXPECT_EQ(lines[0].terminal, "console");
  EXPECT_TRUE(lines[0].is_console);
  EXPECT_EQ(lines[0].logon_time, local(2026, 12, 14, 8, 59));
  EXPECT_EQ(lines[0].logon_time, WallTime(std::chrono::seconds(1797231540)));  // 06:59 UTC
  EXPECT_FALSE(lines[0].idle_seconds.has_value());                             // "old"
  EXPECT_EQ(lines[0].login_pid, 143);
  EXPECT_EQ(lines[0].remote_host, "");

  EXPECT_FALSE(lines[1].is_console);
  EXPECT_EQ(lines[1].idle_seconds, 0);  // "."
  EXPECT_EQ(lines[2].idle_seconds, 12 * 60);
  EXPECT_EQ(lines[2].remote_host, "10.0.0.7");
  EXPECT_EQ(lines[2].login_pid, 990);

  EXPECT_EQ(lines[3].username, "bob");
  EXPECT_EQ(lines[3].logon_time, local(2026, 12, 15, 22, 5));
  EXPECT_EQ(lines[3].idle_seconds, 3 * 60);
  EXPECT_EQ(lines[3].remote_host, "mosh [4321]");  // blanks inside the parentheses kept

  // February 30 is no date, "1:xx" no idle time and "abc" no process id.
  EXPECT_EQ(lines[5].username, "erin");
  EXPECT_FALSE(lines[5].logon_time.has_value());
  EXPECT_FALSE(lines[5].idle_seconds.has_value());
  EXPECT_EQ(lines[5].login_pid, 0);
}

TEST(WhoOutputTest, IdleColumn) {
  struct Case {
    const char* column;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {".", 0},
      {"", 0},
      {"old", std::nullopt},
      {"0:03", 180},
      {"12:07", 43620},
      {"1:xx", std::nullopt},
      {":5", std::nullopt},
      {"5:", std::nullopt},
      {"-1:00", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_idle(c.column), c.seconds) << c.column;
}

TEST(WhoOutputTest, StampYearIsTheCurrentOneUnlessThatLiesMoreThanADayAhead) {
  ScopedTz tz("UTC0");
  struct Case {
    WallTime now;
    const char *month, *day, *time;
    std::optional<WallTime> expected;
  } cases[] = {
      // December 31 read on January 1 belongs to the year before.
      {local(2027, 1, 1, 0, 10), "Dec", "31", "23:50", local(2026, 12, 31, 23, 50)},
      {local(2026, 12, 16, 10, 5), "Dec", "16", "09:30", local(2026, 12, 16, 9, 30)},
      // Less than a day ahead (a clock set back): still this year.
      {local(2026, 12, 16, 10, 5), "Dec", "17", "10:00", local(2026, 12, 17, 10, 0)},
      {local(2026, 12, 16, 10, 5), "Dec", "17", "10:06", local(2025, 12, 17, 10, 6)},
      {local(2026, 12, 16, 10, 5), "Foo", "17", "10:06", std::nullopt},
      {local(2026, 12, 16, 10, 5), "Dec", "17", "24:00", std::nullopt},
      {local(2026, 12, 16, 10, 5), "Dec", "0", "10:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_login_stamp(c.month, c.day, c.time, c.now), c.expected)
        << c.month << " " << c.day << " " << c.time;
  }
}

}  // namespace
}  // namespace tavo::platform::macos_who
