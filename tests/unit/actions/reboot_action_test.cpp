/*
 * Tests the reboot, logoff and dialog actions without touching the machine. The fixture fills a
 * RebootEnvironment with the command, a fake clock and a function that only records each attempt,
 * so waits of minutes take no real time. Status lines go through the API service to a fake
 * transport, and the tests read them back from the request bodies. Since the process lives on
 * after each attempt, a reboot never succeeds here and process_reboot returns false.
 */
#include "actions/reboot_action.h"

#include <gtest/gtest.h>

#include "support/api_test_support.h"
#include "support/test_util.h"

namespace tavo::actions {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempDir;

class RebootTest : public ::testing::Test {
 protected:
  RebootTest()
      : transport_(std::make_shared<test_support::FakeTransport>([](const net::HttpRequest&) {
          return test_support::ok_result({.status = 200, .body = "{}"});
        })),
        api_(json{{"serverHost", "https://api.example.org"},
                  {"org_uuid", "o"},
                  {"agent_uuid", "a"},
                  {"agent_root_directory", root_.path().string()}},
             json::object(), {.transport = transport_}),
        status_(status_clock_) {
    // Never executed: the run function below only records it.
    env_.command = {"/opt/stand-in/shutdown", "-r", "now"};
    env_.clock = &clock_;
    env_.status = &status_;
    env_.run = [this](const std::vector<std::string>& argv, const ActionRecord&,
                      std::int64_t sequence) {
      runs_.push_back(argv);
      sequences_.push_back(sequence);
      // Leaves on the clock just the sleeps that follow the latest attempt.
      clock_.clear_sleeps();
      // Success only means that the command ran. The action still counts the attempt as not
      // worked, because it is alive to see the next one.
      return ExecuteResult{.ok = true, .return_code = 0};
    };
  }

  // Sets both ids on each record, so a test names only the fields that it is about.
  ActionRecord record_of(json fields) {
    fields["jobId"] = 4;
    fields["jobTaskHardwareId"] = 9;
    auto record = parse_action_record(std::move(fields));
    EXPECT_TRUE(record.ok());
    return *record;
  }

  // Whether the status output holds these lines in this order (the sender stamps some with
  // the time).
  bool reported_in_order(const std::vector<std::string>& lines) const {
    const std::string out = reported_output();
    size_t at = 0;
    for (const auto& line : lines) {
      // Goes on from the end of the previous hit, so the lines must follow each other, with
      // anything in between.
      at = out.find(line, at);
      if (at == std::string::npos) return false;
      at += line.size();
    }
    return true;
  }

  // The status output that the server got, in order.
  std::string reported_output() const {
    std::string out;
    for (const auto& request : transport_->requests()) {
      if (request.url.find("action_statusupdate") == std::string::npos) continue;
      // With false as the third argument, a body that is not JSON gives a discarded value instead
      // of an exception, and is_object() then drops it.
      auto body = json::parse(request.body.value_or(""), nullptr, false);
      if (body.is_object() && body.contains("stdout") && body["stdout"].is_string()) {
        out += body["stdout"].get<std::string>();
      }
    }
    return out;
  }

  // Keep this order: api_ is built from root_ and transport_, status_ from status_clock_, and env_
  // points to clock_ and status_.
  TempDir root_;
  std::shared_ptr<test_support::FakeTransport> transport_;
  net::TavoApiService api_;
  FakeClock clock_;
  // The status sender's thread waits on a clock of its own, so that only the action's
  // sleeps are recorded on clock_.
  FakeClock status_clock_;
  net::GenericStatusUpdate status_;
  RebootEnvironment env_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::int64_t> sequences_;
};

TEST_F(RebootTest, WaitsThenTriesTenTimesWithTheGraceAfterEach) {
  test_support::CapturedLog log;
  // arg1 is a text here and a number in the next test; both have to mean 120 seconds.
  EXPECT_FALSE(process_reboot(api_, record_of({{"command", "reboot"}, {"arg1", "120"}}),
                              root_.path(), "api.example.org", env_));
  ASSERT_EQ(runs_.size(), 10u);
  for (const auto& argv : runs_) {
    EXPECT_EQ(argv, (std::vector<std::string>{"/opt/stand-in/shutdown", "-r", "now"}));
  }
  EXPECT_TRUE(reported_in_order({"Rebooting system in 120 seconds...\n", "will now reboot.\n"}))
      << reported_output();
  // The number passed to the first attempt is still the current one at the end, so the attempts
  // must not have moved it.
  EXPECT_EQ(sequences_.front(), status_.sequence_number());
  EXPECT_TRUE(log.contains("reboot has not worked Try 1/10!"));
  EXPECT_TRUE(log.contains("reboot has not worked Try 10/10!"));
  EXPECT_TRUE(log.contains("reboot has not worked!!!"));
  // After the last attempt only the grace was slept: the requested wait counts once.
  EXPECT_EQ(clock_.sleeps(), std::vector<Millis>{std::chrono::seconds(60)});
}

TEST_F(RebootTest, TheFirstAttemptWaitsTheRequestedTimeToo) {
  // Entry n holds only the sleeps since attempt n-1, because the clock is cleared after each note.
  std::vector<std::vector<Millis>> sleeps_before_run;
  env_.run = [&](const std::vector<std::string>& argv, const ActionRecord&, std::int64_t) {
    sleeps_before_run.push_back(clock_.sleeps());
    clock_.clear_sleeps();
    runs_.push_back(argv);
    return ExecuteResult{.ok = true};
  };
  EXPECT_FALSE(process_reboot(api_, record_of({{"command", "reboot"}, {"arg1", 120}}), root_.path(),
                              "", env_));
  ASSERT_EQ(sleeps_before_run.size(), 10u);
  EXPECT_EQ(sleeps_before_run[0], std::vector<Millis>{std::chrono::seconds(120)});
  // A single sleep of 180 s, which is the 120 asked for and the grace of 60 together. From the
  // third attempt on only the grace is left.
  EXPECT_EQ(sleeps_before_run[1], std::vector<Millis>{std::chrono::seconds(180)});
  EXPECT_EQ(sleeps_before_run[2], std::vector<Millis>{std::chrono::seconds(60)});
}

TEST_F(RebootTest, WithoutARebootCommandNothingRuns) {
  env_.command.clear();
  EXPECT_FALSE(process_reboot(api_, record_of({{"command", "reboot"}}), root_.path(), "", env_));
  EXPECT_TRUE(runs_.empty());
}

TEST_F(RebootTest, LogoffIsRefusedWithItsStatusLines) {
  // A refused logoff still reports the mode that was asked for, and then the reason.
  ActionResult r = process_logoff_user(
      api_, record_of({{"command", "logoff_user"}, {"logoff", "remote"}}), root_.path(), status_);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(reported_in_order({"Starting user logoff with mode: remote\n",
                                 "User logoff is only supported on Windows\n"}))
      << reported_output();
}

TEST_F(RebootTest, DialogsWriteTheirInputsAndFailOnPosix) {
  fs::path previous = fs::current_path();
  // The action gets no path and writes to the current directory. That is put back before the
  // checks, so nothing that goes wrong there leaves the process in the temporary directory.
  fs::current_path(root_.path());
  json data = {{"title", "Restart?"}};
  ActionRecord record =
      record_of({{"actor", "user_context_ui"}, {"command", "question"}, {"userContextData", data}});
  ActionResult r = process_user_context_ui(record);
  fs::current_path(previous);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "not implemented on posix");
  EXPECT_EQ(r.return_code, 1);
  EXPECT_EQ(json::parse(read_file(root_ / "user_context_data.json")), data);
  // The whole record is written, including the ids that record_of added.
  EXPECT_EQ(json::parse(read_file(root_ / "action_config.json")), record.json);
  // Users outside the owner and the group may have no access at all to this file.
  EXPECT_EQ(fs::status(root_ / "action_config.json").permissions() & fs::perms::others_all,
            fs::perms::none);
}

}  // namespace
}  // namespace tavo::actions
