/*
 * Runs the systemctl functions against a shell script that records its arguments and gives a
 * canned answer, so no real service is touched. Each test picks the answer, calls one operation
 * through tools(), then compares the outcome and often the recorded calls.
 */
#include "platform/system_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_util.h"

namespace tavo::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A stand-in systemctl: writes each argument on a line of its own, in angle brackets, to
// "calls", then answers as `answer` says.
class StandInSystemctl {
 public:
  // One call becomes one line such as <stop><--><cron>: the loop appends the arguments and the
  // bare echo ends the line. The answer runs last, so its exit status is the script's own and the
  // call is recorded even when it fails.
  explicit StandInSystemctl(const std::string& answer) {
    write_file(dir_ / "systemctl",
               "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done >> '" +
                   (dir_ / "calls").string() + "'\necho >> '" + (dir_ / "calls").string() + "'\n" +
                   answer + "\n");
    // The script is started as a program, so it needs the execute permission that a newly written
    // file lacks.
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
  }
  // The path lies in dir_, so the result must not be used after this object is gone.
  ServiceTools tools() const {
    return {.systemctl = dir_ / "systemctl", .timeout = std::chrono::seconds(10)};
  }
  std::string calls() const { return read_file(dir_ / "calls"); }

 private:
  TempDir dir_;
};

// All five operations share one tool; its record grows by a line per call, so the final comparison
// also checks their order.
TEST(SystemctlTest, EachOperationPassesTheNameAsOneArgumentAfterTheEndOfOptions) {
  StandInSystemctl tool("exit 0");
  const std::string name = "my service";
  struct Case {
    ServiceOperation op;
    const char* verb;
  } cases[] = {{ServiceOperation::kStart, "start"},
               {ServiceOperation::kStop, "stop"},
               {ServiceOperation::kRestart, "restart"},
               {ServiceOperation::kEnable, "enable"},
               {ServiceOperation::kDisable, "disable"}};
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_TRUE(control_service(tool.tools(), c.op, name).ok) << c.verb;
    // The blank inside a single pair of brackets shows that the name was not split, which would
    // give <my><service>.
    expected += std::string("<") + c.verb + "><--><my service>\n";
  }
  EXPECT_EQ(tool.calls(), expected);
}

TEST(SystemctlTest, AFailedOperationGivesTheToolsErrorOutput) {
  StandInSystemctl tool("echo 'Unit nope.service not loaded.' >&2; exit 5");
  ToolOutcome outcome = control_service(tool.tools(), ServiceOperation::kStop, "nope");
  EXPECT_FALSE(outcome.ok);
  // The script's echo ends the text with a newline, which must not reach the error.
  EXPECT_EQ(outcome.error, "Unit nope.service not loaded.");
}

// The real is-active exits non-zero for a unit that is not active, so that status is an ordinary
// answer; the printed word decides.
TEST(SystemctlTest, StatusReadsIsActiveWhateverItsExitStatus) {
  struct Case {
    const char* answer;
    bool running;
    const char* message;
  } cases[] = {
      {"echo active", true, "Service 'cron' is running."},
      {"echo inactive; exit 3", false, "Service 'cron' is NOT running. systemctl output: inactive"},
  };
  for (const auto& c : cases) {
    // A new tool for each case starts without a record, so calls() holds this query alone.
    StandInSystemctl tool(c.answer);
    ServiceQuery q = query_service(tool.tools(), "cron");
    EXPECT_EQ(q.running, c.running);
    EXPECT_EQ(q.test_name, "Linux Service Status");
    EXPECT_EQ(q.message, c.message);
    EXPECT_EQ(tool.calls(), "<is-active><--><cron>\n");
  }
}

TEST(SystemctlTest, ListingAsksForRunningUnitsAndFailsWhenTheToolDoes) {
  StandInSystemctl tool("printf 'cron.service loaded active running Cron\\n'");
  auto records = list_services(tool.tools(), true);
  ASSERT_TRUE(records.ok()) << records.message();
  ASSERT_EQ(records->size(), 1u);
  // The unit is printed as cron.service; the record carries the name without the suffix.
  EXPECT_EQ((*records)[0].name, "cron");
  EXPECT_EQ(tool.calls(),
            "<list-units><--type=service><--no-pager><--plain><--no-legend><--state=running>\n");

  StandInSystemctl failing("exit 1");
  EXPECT_FALSE(list_services(failing.tools(), true).ok());
}

TEST(SystemctlTest, AToolThatDoesNotEndInTimeIsKilled) {
  // With exec the sleep takes the shell's place, so killing the one started process leaves no
  // child behind.
  StandInSystemctl tool("exec sleep 30");
  ServiceTools tools = tool.tools();
  // The limit is far below the 30 seconds of sleep, so only the timeout can end the call early.
  tools.timeout = std::chrono::milliseconds(200);
  ToolOutcome outcome = control_service(tools, ServiceOperation::kStart, "cron");
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("did not end within"), std::string::npos) << outcome.error;
}

}  // namespace
}  // namespace tavo::platform
