/*
 * Tests both sides of the watchdog: the service side, which writes an entry with an end time for
 * its current action, and the checker, which reads that entry and restarts a service that has
 * overrun it. They share nothing but the file in the root directory, so the fixture can also write
 * entries by hand to set up overdue, protected or broken states. Times come from a fake clock,
 * except where the age of a real file matters.
 */
#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "core/log_capture.h"

namespace tavo::core {
namespace {

using namespace std::chrono_literals;

class WatchdogTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and the first removal clears what an
  // aborted run may have left under the same name.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tavo-watchdog-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes the file directly, past the protection rules of `WatchdogFile`. A negative offset puts
  // the end in the past, and nullopt leaves `end_ts` out.
  void write_entry(const std::string& action, std::optional<Millis> end_offset) {
    nlohmann::json doc{{"ts", local_iso(clock_.now())}, {"action", action}};
    if (end_offset) doc["end_ts"] = local_iso(clock_.now() + *end_offset);
    std::ofstream(file()) << doc.dump(2);
  }
  nlohmann::json read_entry() { return nlohmann::json::parse(std::ifstream(file())); }
  std::filesystem::path file() const { return root_ / WATCHDOG_FILE; }
  // Gives an empty string when there is no log file.
  std::string watchdog_log() {
    std::ostringstream s;
    s << std::ifstream(root_ / "log/watchdog.log").rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
  FakeClock clock_;
};

// An entry gets some grace after its end: 4 minutes late is still OK, 6 minutes late needs a
// restart. Without an end time it never counts as late, and the empty message part of that case
// matches any message.
TEST_F(WatchdogTest, CheckDecidesByTheEndTime) {
  struct Case {
    std::optional<Millis> end_offset;  // nullopt: no end_ts in the file
    bool restart;
    std::string message_part;
  };
  for (const auto& c : {Case{-4min, false, "OK"}, Case{10min, false, "OK"},
                        Case{-6min, true, "action get_next job outdated since"},
                        Case{std::nullopt, false, ""}}) {
    write_entry("get_next job", c.end_offset);
    auto check = check_watchdog_file(file(), clock_);
    EXPECT_EQ(check.restart_needed, c.restart);
    EXPECT_NE(check.message.find(c.message_part), std::string::npos) << check.message;
    EXPECT_FALSE(check.content.empty());
  }
  // The reported delay counts from the end time itself, with no grace taken off: 26 hours and 6
  // minutes read as 1 day, 2:06:00.
  write_entry("get_next job", -(26h + 6min));
  EXPECT_NE(check_watchdog_file(file(), clock_).message.find(", 1 day, 2:06:00"),
            std::string::npos);
  std::filesystem::remove(file());
  auto missing = check_watchdog_file(file(), clock_);
  EXPECT_TRUE(missing.restart_needed);
  EXPECT_EQ(missing.message, "file " + file().string() + " does not exists");
  // What a crash of the machine may leave of the file, which is not flushed to disk.
  std::ofstream(file()).close();
  auto empty = check_watchdog_file(file(), clock_);
  EXPECT_TRUE(empty.restart_needed);
  EXPECT_NE(empty.message.find("unable to parse watchdog file"), std::string::npos);
}

TEST_F(WatchdogTest, WritesAnEntryThatLastsTheGivenTime) {
  WatchdogFile watchdog(root_, clock_);
  watchdog.update_watchdog_file("registering", 900);
  auto entry = read_entry();
  EXPECT_EQ(entry["action"], "registering");
  EXPECT_EQ(parse_iso(entry["end_ts"].get<std::string>()), clock_.now() + 900s);
  EXPECT_EQ(parse_iso(entry["ts"].get<std::string>()), clock_.now());
  watchdog.delete_watchdog_file();
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// While an update with 20 minutes left is on record, neither a poll's entry nor a stop may replace
// or remove it; otherwise the checker could restart the service in the middle of the update.
TEST_F(WatchdogTest, ProtectedPhaseSurvivesPollsAndStopUntilItEnds) {
  testing::LogCapture log;
  WatchdogFile watchdog(root_, clock_);
  write_entry("update", 20min);
  watchdog.update_watchdog_file("get_next job", 60);
  EXPECT_EQ(read_entry()["action"], "update");
  EXPECT_TRUE(log.contains("skip updating watchdog file, action is still running"));
  watchdog.delete_watchdog_file();
  EXPECT_TRUE(std::filesystem::exists(file()));

  // 21 minutes pass the 20-minute end, so the next poll may write again.
  clock_.advance(21min);
  watchdog.update_watchdog_file("get_next job", 60);
  EXPECT_EQ(read_entry()["action"], "get_next job");

  // Only the three long phases are protected, and only with an end time.
  for (const char* phase : {"registering", "reauth"}) {
    write_entry(phase, 20min);
    EXPECT_FALSE(watchdog.do_not_touch_watchdog_file()) << phase;
  }
  write_entry("reboot", std::nullopt);
  EXPECT_FALSE(watchdog.do_not_touch_watchdog_file());
  // An unreadable file protects nothing, so the next entry can overwrite it.
  std::ofstream(file()) << "{not json";
  EXPECT_FALSE(watchdog.do_not_touch_watchdog_file());
  EXPECT_TRUE(log.contains("unable to parse watchdog file"));
}

// Keeps one running state that stop, start and kill change. A failed stop leaves the service
// running, and start reports Ok even when the service does not come up, so the caller has to ask
// `is_running`.
class FakeServiceControl : public ServiceControl {
 public:
  bool opens = true, running = true, stop_works = true;
  int starts = 0, stops = 0, kills = 0;
  int running_after_start = 1;  // the start attempt after which the service runs
  Status open() override { return opens ? Status::Ok() : Status::Error("no such service"); }
  bool is_stopped() override { return !running; }
  Status stop() override {
    ++stops;
    if (!stop_works) return Status::Error("access denied");
    running = false;
    return Status::Ok();
  }
  Status start() override {
    ++starts;
    if (starts >= running_after_start) running = true;
    return Status::Ok();
  }
  bool is_running() override { return running; }
  void kill_processes() override {
    ++kills;
    running = false;
  }
};

// The first start leaves the service down and the second brings it up, which gives one stop, two
// starts and a single report for the whole check.
TEST_F(WatchdogTest, CheckerRestartsAStuckServiceAndLogsIt) {
  FakeServiceControl service;
  std::vector<std::string> reports;
  CheckerEnvironment env{root_, &clock_, &service,
                         [&](const std::string& m) { reports.push_back(m); }};
  write_entry("get_next job", -10min);
  service.running_after_start = 2;
  run_watchdog_check(env, "TAVO-Agent-Watchdog");
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.starts, 2);
  ASSERT_EQ(reports.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(reports[0].rfind("Watchdog try to restart service. ", 0), 0u);
  auto log = watchdog_log();
  EXPECT_NE(log.find(" TAVO-Agent-Watchdog "), std::string::npos);
  EXPECT_NE(log.find("Service started successfully"), std::string::npos);
  // The first pause is 120 seconds, each attempt waits 10 and 50 more.
  auto sleeps = clock_.sleeps();
  EXPECT_EQ(sleeps, (std::vector<Millis>{120s, 10s, 50s, 10s, 50s}));
}

// A missing file counts as stuck. The stop is refused, so the processes are killed before the
// start. The report callback may be null.
TEST_F(WatchdogTest, CheckerKillsWhenStopFailsAndLeavesAHealthyServiceAlone) {
  FakeServiceControl service;
  service.stop_works = false;
  CheckerEnvironment env{root_, &clock_, &service, nullptr};
  run_watchdog_check(env, "t");  // no file at all
  EXPECT_EQ(service.kills, 1);
  EXPECT_EQ(service.starts, 1);

  FakeServiceControl healthy;
  env.service = &healthy;
  write_entry("get_next job", 1min);
  run_watchdog_check(env, "t");
  EXPECT_EQ(healthy.stops + healthy.starts, 0);
}

TEST_F(WatchdogTest, CheckerWaitsAfterAFreshInstallationAndWhenTheServiceIsMissing) {
  FakeServiceControl service;
  // The age of version.txt comes from the file system, so it has to be measured against real time.
  CheckerEnvironment env{root_, &real_clock(), &service, nullptr};
  std::ofstream(root_ / "version.txt") << "2.4.2.89";
  run_watchdog_check(env, "t");  // version.txt was just written
  EXPECT_EQ(service.starts + service.stops, 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "log/watchdog.log"));

  std::filesystem::remove(root_ / "version.txt");
  service.opens = false;
  // Back on the fake clock, so that the checker's pauses of minutes take no real time.
  env.clock = &clock_;
  run_watchdog_check(env, "t");
  // A service that can't be opened is logged and left alone, with no attempt to start it.
  EXPECT_EQ(service.starts, 0);
  EXPECT_NE(watchdog_log().find("error stopping Service no such service"), std::string::npos);
}

}  // namespace
}  // namespace tavo::core
