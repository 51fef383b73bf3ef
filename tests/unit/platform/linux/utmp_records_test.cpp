/*
 * Builds login records in memory and checks which of them login_lines reports as logged-in users,
 * and with what origin and idle time. The time of the poll and the lookup of a terminal's last
 * input are passed in, so results do not depend on the machine. A last test writes the same kind
 * of records to a file and reads them through read_login_lines.
 */
#include "platform/linux/utmp_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tavo::platform::linux_utmp {

// Fills a fixed-size field as the record format has it: shorter text is padded with NULs, longer
// text is cut, and text of exactly N characters gets no NUL at all.
template <size_t N>
inline void put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

inline utmpx record(short type, const std::string& user, const std::string& line,
                    const std::string& host = "", pid_t pid = 100, std::int32_t sec = 1800000000) {
  // Value initialisation zeroes the fields not set below, so no stray bytes reach the parser or
  // the file.
  utmpx r{};
  r.ut_type = type;
  r.ut_pid = pid;
  put(r.ut_user, user);
  put(r.ut_line, line);
  put(r.ut_host, host);
  r.ut_tv.tv_sec = sec;
  return r;
}

// Ten minutes after the default login time of record().
inline const WallTime kNow = WallTime(std::chrono::seconds(1800000600));

namespace {

TEST(UtmpRecordsTest, UserProcessesAreLoginsAndADeadProcessEndsTheLoginOfItsLine) {
  std::vector<utmpx> records = {
      record(BOOT_TIME, "reboot", "~"),
      record(LOGIN_PROCESS, "LOGIN", "tty2"),
      record(USER_PROCESS, "alice", "tty1", "", 501),
      record(USER_PROCESS, "bob", "pts/0", "198.51.100.4", 777, 1800000300),
      record(USER_PROCESS, "carol", "pts/1", "203.0.113.9"),
      record(DEAD_PROCESS, "", "pts/1"),  // carol logged off (an appended file says so)
      record(USER_PROCESS, "dave", "pts/2", ":0"),
      // A user name of the field's full 32 characters has no terminating NUL.
      record(USER_PROCESS, std::string(32, 'x'), "pts/3"),
  };
  // Stands in for asking the terminal device when it was last used; no value means that this is
  // unknown.
  auto last_input = [](const std::string& line) -> std::optional<WallTime> {
    if (line == "pts/0") return kNow - Seconds(90);
    if (line == "tty1") return kNow + Seconds(5);  // touched after the poll began
    return std::nullopt;
  };
  auto lines = login_lines(records, kNow, last_input);
  // Of the eight records, the boot and login-prompt records name no user and carol's login has
  // ended, which leaves alice, bob, dave and the long name in file order.
  ASSERT_EQ(lines.size(), 4u);

  EXPECT_EQ(lines[0].username, "alice");
  EXPECT_EQ(lines[0].terminal, "tty1");
  EXPECT_TRUE(lines[0].is_console);
  EXPECT_EQ(lines[0].remote_host, "");
  EXPECT_EQ(lines[0].login_pid, 501);
  // The last input lies five seconds after kNow, which would give -5; idle time is held at zero
  // instead.
  EXPECT_EQ(lines[0].idle_seconds, 0);
  EXPECT_EQ(lines[0].logon_time, WallTime(std::chrono::seconds(1800000000)));

  EXPECT_EQ(lines[1].username, "bob");
  EXPECT_FALSE(lines[1].is_console);
  EXPECT_EQ(lines[1].remote_host, "198.51.100.4");
  EXPECT_EQ(lines[1].idle_seconds, 90);
  EXPECT_EQ(lines[1].logon_time, WallTime(std::chrono::seconds(1800000300)));

  // A terminal on the local display is at the machine, not remote.
  EXPECT_EQ(lines[2].username, "dave");
  // The line pts/2 alone would count as remote; the host ":0" makes it a console, and is then not
  // reported as a host.
  EXPECT_TRUE(lines[2].is_console);
  EXPECT_EQ(lines[2].remote_host, "");
  // An unknown last input leaves idle time without a value, which differs from zero, meaning in
  // use just now.
  EXPECT_FALSE(lines[2].idle_seconds.has_value());

  // Reading must stop at the end of the field; relying on a NUL would run on into the next member.
  EXPECT_EQ(lines[3].username, std::string(32, 'x'));
}

// After "tty" only digits make a console: tty63 is one, while a bare "tty" and the serial names
// ttyS0x and ttyUSB0 are not.
TEST(UtmpRecordsTest, ConsoleLines) {
  struct Case {
    const char* line;
    bool console;
  } cases[] = {{"console", true},  {"tty1", true},   {"tty63", true}, {":0", true},
               {"seat0", true},    {"pts/0", false}, {"tty", false},  {"ttyS0x", false},
               {"ttyUSB0", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_console_line(c.line), c.console) << c.line;
}

}  // namespace
}  // namespace tavo::platform::linux_utmp

namespace tavo::platform {
namespace {

TEST(LoginRecordsFileTest, ReadsTheRecordsOfTheGivenFileAndAMissingFileAsNobody) {
  // mkdtemp overwrites the X characters in place, so the pattern must be a writable array and not
  // a string literal.
  char dir_pattern[] = "/tmp/tavo-utmp-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_pattern);
  std::filesystem::path file = dir / "utmp";
  {
    std::vector<utmpx> records = {
        linux_utmp::record(USER_PROCESS, "alice", "pts/4", "192.0.2.1", 4242),
        linux_utmp::record(LOGIN_PROCESS, "LOGIN", "tty3"),
    };
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // The file is nothing but utmpx structures one after another, with no header.
    std::fwrite(records.data(), sizeof(utmpx), records.size(), out);
    // Closing flushes the buffered records; a read before this could find an empty file.
    std::fclose(out);
  }
  auto lines = read_login_lines({.utmp = file}, linux_utmp::kNow);
  ASSERT_TRUE(lines.ok()) << lines.message();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].username, "alice");
  EXPECT_EQ((*lines)[0].remote_host, "192.0.2.1");
  EXPECT_EQ((*lines)[0].login_pid, 4242);

  // A missing file has to give success with an empty list, so callers do not see an error.
  auto none = read_login_lines({.utmp = dir / "missing"}, linux_utmp::kNow);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavo::platform
