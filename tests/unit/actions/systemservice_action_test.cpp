/*
 * Runs the service action against a small shell script in place of systemctl, which logs its
 * arguments and then behaves as the test tells it to. Each test looks at the returned result and
 * at that log, so a refusal is proven by an empty log and a success by the exact command line.
 */
#include "actions/systemservice_action.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tavo::actions {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Only the JSON is filled in; the other members of the record keep their defaults, and the parser
// is not involved.
ActionRecord record_of(json fields) {
  ActionRecord record;
  record.json = std::move(fields);
  return record;
}

// A stand-in systemctl that notes each call and answers as `answer` says.
struct StandIn {
  TempDir dir;
  explicit StandIn(const std::string& answer = "exit 0") {
    // The call is logged before the answer runs, so it is on record even when the answer exits
    // with an error.
    write_file(dir / "systemctl",
               "#!/bin/sh\necho \"$@\" >> '" + (dir / "calls").string() + "'\n" + answer + "\n");
    fs::permissions(dir / "systemctl", fs::perms::owner_all);
  }
  platform::ServiceTools tools() const { return {.systemctl = dir / "systemctl"}; }
  // The log file appears with the first call, so a missing file means that the tool never ran.
  std::string calls() const { return fs::exists(dir / "calls") ? read_file(dir / "calls") : ""; }
};

TEST(SystemServiceActionTest, RefusesAnIncompleteRecordBeforeAnyToolRuns) {
  const std::string ops = "start, stop, restart, enable, disable";
  // The name is checked before the operation: "bogus" without a name reports the missing name. The
  // operation is put into lower case before it is judged, so "Reload" is quoted as 'reload'.
  struct Case {
    json record;
    std::string msg;
    std::string code;
  } cases[] = {
      {{{"command", "start"}}, "Service name (service_name) is required", "MISSING_SERVICE_NAME"},
      {{{"command", "bogus"}}, "Service name (service_name) is required", "MISSING_SERVICE_NAME"},
      {{{"service_name", "cron"}},
       "Operation (command) is required. Must be one of: " + ops,
       "MISSING_OPERATION"},
      {{{"service_name", "cron"}, {"command", "Reload"}},
       "Invalid operation 'reload'. Must be one of: " + ops,
       "INVALID_OPERATION"},
  };
  StandIn tool;
  for (const auto& c : cases) {
    ActionResult r = process_systemservice(record_of(c.record), tool.tools());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(r.return_code, 1);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_TRUE(r.data.is_null());
  }
  EXPECT_EQ(tool.calls(), "");
}

TEST(SystemServiceActionTest, RunsTheOperationInAnyCaseAndReportsIt) {
  StandIn tool;
  ActionResult r = process_systemservice(
      record_of({{"service_name", "cron"}, {"command", "Restart"}}), tool.tools());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg, "Service 'cron' restarted successfully.");
  EXPECT_EQ(r.return_code, 0);
  EXPECT_FALSE(r.error_code.has_value());
  EXPECT_EQ(r.data, json({{"service_name", "cron"}, {"operation", "restart"}, {"success", true}}));
  // The "--" ends option parsing, so systemctl takes what follows as a unit name and not as an
  // option.
  EXPECT_EQ(tool.calls(), "restart -- cron\n");
}

TEST(SystemServiceActionTest, AFailingToolGivesItsErrorOutput) {
  StandIn tool("echo 'Unit cron.service not loaded.' >&2; exit 5");
  ActionResult r = process_systemservice(record_of({{"service_name", "cron"}, {"command", "stop"}}),
                                         tool.tools());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Error stopping service 'cron': Unit cron.service not loaded.");
  // The tool's exit status 5 is not passed on; a failed operation returns 1. The message takes the
  // error output without its final newline.
  EXPECT_EQ(r.return_code, 1);
  EXPECT_EQ(r.error_code, "SERVICE_OPERATION_FAILED");
  EXPECT_EQ(r.data, json({{"service_name", "cron"}, {"operation", "stop"}, {"success", false}}));
}

TEST(SystemServiceActionTest, AnUnsafeNameIsRefusedWithAClearMessageAndNoToolRuns) {
  // The last name is built with an explicit length of 6, four letters, the NUL and "x"; without it
  // the string would end at the NUL and be the valid name "cron".
  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {"-H", "a service name must not start with \"-\""},
      {"--root=/tmp", "a service name must not start with \"-\""},
      {"../etc/x", "a service name must not hold \"/\""},
      {"cron\nx", "a service name must not hold a control character"},
      {std::string("cron\0x", 6), "a service name must not hold a NUL character"},
  };
  StandIn tool;
  for (const auto& c : cases) {
    ActionResult r = process_systemservice(
        record_of({{"service_name", c.name}, {"command", "start"}}), tool.tools());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code, "SERVICE_OPERATION_FAILED");
    // The message also quotes the name, so only its start and the reason within it are compared.
    EXPECT_NE(r.msg->find(c.reason), std::string::npos) << *r.msg;
    EXPECT_EQ(r.msg->rfind("Error starting service '", 0), 0u) << *r.msg;
  }
  EXPECT_EQ(tool.calls(), "");
}

}  // namespace
}  // namespace tavo::actions
