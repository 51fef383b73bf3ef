/*
 * Drives GenericStatusUpdate against a fake transport and a fake clock and reads back the JSON
 * reports it posts. A test ties the object to an action record with set_api_service, which also
 * restarts the numbering, then feeds it progress or output, calls send or the periodic sender, and
 * inspects reports(). The server's answers are signed by a signer shared by the suite, so they
 * pass reply verification. In the fixture a hook counts kills instead of ending the process; the
 * real kill is tried on a child process. The last tests cover the free functions that fill in and
 * filter action records.
 */
#include "net/status_update.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/time_format.h"
#include "net/api_service.h"
#include "platform/child_process.h"
#include "support/api_test_support.h"

namespace tavo::net {
namespace {

using json = nlohmann::ordered_json;
using test_support::CapturedLog;
using test_support::FakeTransport;
using test_support::ok_result;
using test_support::ReplySigner;
using test_support::TempDir;
using test_support::TrustedKeyScope;

// A child that ends itself the way the kill timer does; with the input "ignore" it shrugs off
// SIGTERM, so only the SIGKILL that follows can end it.
const bool kKillChildRegistered = [] {
  // Registration happens during static initialisation, so the mode is known before main runs.
  platform::register_child_mode("test_kill_me", [](platform::ChildContext& ctx) {
    if (!ctx.inputs.empty() && ctx.inputs[0] == "ignore") ::signal(SIGTERM, SIG_IGN);
    GenericStatusUpdate status;
    // No hook is set on this object, so the real signals are sent. If neither ended the process,
    // the exit code would be 0, which neither case of the test expects.
    status.kill_me();
    return 0;
  });
  return true;
}();

// Each test gets its own transport, clock and API client, while the signer lives for the whole
// suite. Requests can arrive on the sender thread, so the answer function is guarded by a mutex
// and the kill counter is atomic.
class StatusUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new ReplySigner(); }
  static void TearDownTestSuite() { delete signer_; }

  StatusUpdateTest()
      : transport_(
            std::make_shared<test_support::FakeTransport>([this](const HttpRequest& request) {
              // The function is copied under the lock and called after it is released. An answer
              // that blocks, as in the busy sender test, therefore does not hold up answer_with.
              std::function<HttpResult(const HttpRequest&)> answer;
              {
                std::lock_guard lock(answer_mu_);
                answer = answer_;
              }
              // Without a configured answer the server replies with a signed 200 and an empty map,
              // which asks for nothing.
              return answer ? answer(request) : test_support::ok_result(signer_->reply(200, "{}"));
            })),
        api_(json{{"serverHost", "https://api.example.org"},
                  {"org_uuid", "o"},
                  {"agent_uuid", "a"},
                  {"agent_root_directory", root_.path().string()}},
             json::object(), {.transport = transport_, .clock = &clock_}) {
    // Without the hook, a kill answer would end the test process itself.
    status_.set_kill_hook([this] { kills_++; });
  }

  void answer_with(std::function<HttpResult(const HttpRequest&)> answer) {
    std::lock_guard lock(answer_mu_);
    answer_ = std::move(answer);
  }
  void answer_body(long status, const std::string& body) {
    // The reply is signed for error statuses too, so a 500 is refused for its status and not for a
    // bad signature.
    answer_with([status, body](const HttpRequest&) {
      return test_support::ok_result(signer_->reply(status, body));
    });
  }

  // Gives the bodies of all requests since the test began, oldest first. Nothing clears them
  // between the steps of a test, so a later step has to look at the end or remember the earlier
  // count.
  std::vector<json> reports() const {
    std::vector<json> bodies;
    for (const auto& request : transport_->requests()) bodies.push_back(json::parse(*request.body));
    return bodies;
  }

  static json record_json(int job_id = 5) {
    return {{"jobId", job_id}, {"jobTaskId", 6},     {"jobTaskHardwareId", 7},
            {"actionId", 8},   {"stackPosition", 0}, {"command", "download"}};
  }
  static ActionRecord typed(const json& record) {
    auto parsed = parse_action_record(record);
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    // After a failed parse the test goes on with an empty record, and the failure recorded above
    // marks it as failed.
    return parsed.ok() ? *parsed : ActionRecord{};
  }
  static ActionRecord record(int job_id = 5) { return typed(record_json(job_id)); }

  static ReplySigner* signer_;
  TrustedKeyScope trusted_{*signer_};
  TempDir root_;
  FakeClock clock_;
  std::mutex answer_mu_;
  std::function<HttpResult(const HttpRequest&)> answer_;
  std::shared_ptr<test_support::FakeTransport> transport_;
  // Built from root_, clock_ and transport_, so it must stay below them: members are initialised
  // in the order of their declaration.
  TavoApiService api_;
  std::atomic<int> kills_{0};
  // Declared last: its threads are joined before the fixture's other members go.
  GenericStatusUpdate status_{clock_};
};

ReplySigner* StatusUpdateTest::signer_ = nullptr;

TEST_F(StatusUpdateTest, ReportHasFieldsInOrderNullsForAbsentValuesAndJobDataLast) {
  json job = record_json();
  // The record brings a field that the status also has. In the report the value comes from the
  // record, but the key keeps its place among the status fields, before "stage".
  job["part"] = "from the record";
  status_.set_api_service(&api_, typed(job), false);
  status_.update_progress(512, 1024);
  status_.update_stage("download");
  status_.update_part("https://example.org/file");
  status_.send();

  ASSERT_EQ(transport_->requests().size(), 1u);
  const HttpRequest sent = transport_->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url,
            "https://api.example.org/tavo-agent-api-jwt/rest/o/a/api/action_statusupdate");
  json body = json::parse(*sent.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sequenceNumber", "current", "speed", "total", "part",
                                            "stage", "jobId", "jobTaskId", "jobTaskHardwareId",
                                            "actionId", "stackPosition", "command"}));
  EXPECT_EQ(body["sequenceNumber"], 0);
  // The type is checked separately because the JSON library treats 512 and 512.0 as equal.
  EXPECT_TRUE(body["current"].is_number_integer());
  EXPECT_EQ(body["current"], 512);
  EXPECT_EQ(body["total"], 1024);
  EXPECT_TRUE(body["speed"].is_null()) << "absent fields are sent as null";
  EXPECT_EQ(body["part"], "from the record") << "the record wins over a field of the same name";
  EXPECT_EQ(body["stage"], "download");

  // Cleared progress has to be reported as null; a 0 would read as a transfer that has not got
  // anywhere yet.
  status_.clear_progress();
  status_.send();
  json second = reports().at(1);
  EXPECT_EQ(second["sequenceNumber"], 1);
  EXPECT_TRUE(second["current"].is_null());
  EXPECT_TRUE(second["total"].is_null());
}

TEST_F(StatusUpdateTest, TimePrefixOnlyAfterMoreThanTenQuietSeconds) {
  struct Case {
    int quiet_seconds;
    bool prefixed;
  };
  for (Case c : {Case{3, false}, Case{10, false}, Case{11, true}}) {
    SCOPED_TRACE(c.quiet_seconds);
    // Attaching the record again also forgets when output last came. Otherwise "first" would
    // follow the previous round's "second" with no quiet time between them and get no prefix.
    status_.set_api_service(&api_, record(), false);
    // Characters 11 to 18 of the ISO time are the clock time: "2024-01-02T03:04:05" gives
    // "03:04:05", so the prefix is "[03:04:05] ".
    const std::string first_prefix = "[" + local_iso(clock_.now()).substr(11, 8) + "] ";
    status_.append_stdout("first\n");
    clock_.advance(std::chrono::seconds(c.quiet_seconds));
    // Taken after the clock has moved, so it is the time at which "second" arrives.
    const std::string second_prefix = "[" + local_iso(clock_.now()).substr(11, 8) + "] ";
    status_.append_stdout("second\n");
    status_.send();
    EXPECT_EQ(reports().back()["stdout"],
              first_prefix + "first\n" + (c.prefixed ? second_prefix : "") + "second\n");
  }
}

TEST_F(StatusUpdateTest, FailedReportLosesItsOutputAndTheNextGoesOnCounting) {
  test_support::CapturedLog log;
  status_.set_api_service(&api_, record(), false);
  answer_body(500, "down");
  status_.append_stdout("lost");
  status_.send();
  EXPECT_TRUE(log.contains("got False from server, Wrong Status Code 500"));

  answer_body(200, "{}");
  status_.append_stdout("kept");
  status_.send();
  // Nothing was appended since the last report, so this one shows what is sent without output.
  status_.send();
  auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  // The failed report used up number 0 and is not repeated, so the next one carries 1 and its own
  // output without "lost".
  EXPECT_EQ(sent[1]["sequenceNumber"], 1);
  EXPECT_EQ(sent[1]["stdout"], "kept");
  EXPECT_EQ(sent[2]["sequenceNumber"], 2);
  EXPECT_FALSE(sent[2].contains("stdout")) << "stdout only goes with buffered output";
}

TEST_F(StatusUpdateTest, KillAnswerIsIgnoredWithNoKill) {
  test_support::CapturedLog log;
  status_.set_api_service(&api_, record(), /*no_kill=*/true);
  answer_body(200, R"({"kill": true})");
  status_.send();
  // With no_kill the flag is dropped before it is recorded, so neither the kill state nor the
  // timer thread comes into being.
  EXPECT_FALSE(status_.got_kill_from_server());
  EXPECT_FALSE(log.contains("KILL Flag from Server"));
  EXPECT_FALSE(log.contains("Killme timer thread started"));
}

// Only a true `kill` asks for the kill: a kill flag of the wrong type, an absent one, an absurd
// number, a megabyte of text or an answer that is no map at all leave the action running.
TEST_F(StatusUpdateTest, KillAnswerOfAnyOtherValueKillsNothing) {
  // 1 << 20 is 1,048,576 characters.
  const std::string long_text(1 << 20, 'k');
  const std::vector<std::string> answers = {R"({"kill": "true"})",
                                            R"({"kill": 1})",
                                            "{}",
                                            R"({"kill": null})",
                                            R"({"kill": 1e300})",
                                            R"({"kill": [true]})",
                                            "{\"kill\": \"" + long_text + "\"}",
                                            "[true]",
                                            "\"" + long_text + "\"",
                                            "not json"};
  for (const auto& answer : answers) {
    test_support::CapturedLog log;
    status_.set_api_service(&api_, record(), /*no_kill=*/false);
    answer_body(200, answer);
    status_.send();
    EXPECT_FALSE(status_.got_kill_from_server()) << answer.substr(0, 40);
    EXPECT_FALSE(log.contains("KILL Flag from Server")) << answer.substr(0, 40);
    // An answer of the wrong shape, or one that is no JSON, must not count as a failed send
    // either: the report itself did arrive.
    EXPECT_FALSE(log.contains("unable to send status update")) << answer.substr(0, 40);
  }
  EXPECT_EQ(kills_.load(), 0);
}

TEST_F(StatusUpdateTest, KillAnswerStartsOneThirtySecondTimerThatEndsTheProcess) {
  test_support::CapturedLog log;
  std::promise<void> killed;
  // Replaces the fixture's hook so that the test can wait for the kill. The promise can be set
  // once, so a second kill would not pass unnoticed.
  status_.set_kill_hook([&] {
    kills_++;
    killed.set_value();
  });
  status_.set_api_service(&api_, record(), false);
  answer_body(200, R"({"kill": false})");
  status_.send();
  EXPECT_FALSE(status_.got_kill_from_server());

  answer_body(200, R"({"kill": true})");
  status_.send();
  EXPECT_TRUE(status_.got_kill_from_server());
  // Blocks until the timer thread has called the hook. The thirty seconds pass on the fake clock,
  // so the real wait is short.
  killed.get_future().wait();
  // The server still answers with kill here, which is the second kill answer that the timer check
  // below is about.
  status_.send();

  EXPECT_TRUE(log.contains("KILL Flag from Server"));
  EXPECT_EQ(kills_.load(), 1);
  const auto lines = log.text();
  EXPECT_NE(lines.find("set kill event"), std::string::npos);
  EXPECT_NE(lines.find("Killme timer reached."), std::string::npos);
  // If the first and the last occurrence are at the same place, the line was logged no more than
  // once.
  EXPECT_EQ(lines.find("Killme timer thread started"), lines.rfind("Killme timer thread started"))
      << "a second kill answer must not start a second timer";
  auto waits = clock_.sleeps();
  // The list may hold other waits as well, so the thirty seconds are searched for instead of
  // comparing the whole list.
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::seconds(30)), waits.end());
}

TEST_F(StatusUpdateTest, SenderReportsEveryIntervalAndDeliversBufferedOutputWhenStopped) {
  struct Case {
    int job_id;
    std::chrono::seconds interval;
  };
  // Job id -1 is reported at the slower rate of one report a minute, job 5 every ten seconds.
  for (Case c : {Case{5, std::chrono::seconds(10)}, Case{-1, std::chrono::seconds(60)}}) {
    SCOPED_TRACE(c.job_id);
    clock_.clear_sleeps();
    // Requests of the previous case are still in the transport, so this count marks where the
    // reports of this case begin.
    const std::size_t before = transport_->requests().size();
    status_.set_api_service(&api_, record(c.job_id), false);
    std::promise<void> waited;
    bool first = true;
    // Runs on the sender thread during its first wait: output arrives and a stop is asked for.
    clock_.on_advance = [&](Millis) {
      // The promise may be set just once, so any further wait has to pass through without doing
      // anything.
      if (!first) return;
      first = false;
      status_.append_stdout("tail");
      status_.request_stop();
      waited.set_value();
    };
    status_.start_periodic_send();
    waited.get_future().wait();
    status_.stop_periodic_send();
    // The callback refers to variables of this loop round, so it is taken off before they go, and
    // after the sender has stopped using it.
    clock_.on_advance = nullptr;

    auto sent = reports();
    // The sender reports at once, then waits. The stop asked for during that wait leads to one
    // more report, number 1, which carries "tail" so that late output is not lost.
    ASSERT_EQ(sent.size() - before, 2u);
    EXPECT_FALSE(sent[before].contains("stdout"));
    EXPECT_EQ(sent[before + 1]["sequenceNumber"], 1);
    EXPECT_TRUE(sent[before + 1]["stdout"].get<std::string>().ends_with("] tail"));
    // Exactly one wait: after the stop the sender must not begin another interval.
    EXPECT_EQ(clock_.sleeps(), std::vector<Millis>{c.interval});
  }
}

TEST_F(StatusUpdateTest, ABusySenderMakesAConcurrentReportSkip) {
  test_support::CapturedLog log;
  status_.set_api_service(&api_, record(), false);
  std::promise<void> entered, release;
  // The handler is stored in a std::function, which needs a copyable callable; a shared future can
  // be copied, a plain one cannot.
  auto released = release.get_future().share();
  answer_with([&, released](const HttpRequest&) {
    entered.set_value();
    released.wait();
    return test_support::ok_result(signer_->reply(200, "{}"));
  });
  std::thread first([&] { status_.send(); });
  // Makes sure the first report is inside the transport, and so holds the send lock, before the
  // second one is tried.
  entered.get_future().wait();
  // Must return without waiting for the lock. If it waited, the test would hang, because the first
  // report is released on the next line.
  status_.send();
  release.set_value();
  first.join();
  EXPECT_TRUE(log.contains("unable to get lock for Generic_Statusupdate.send; skip"));
  EXPECT_EQ(transport_->requests().size(), 1u);
  // The skipped report took no number, so the next one leaves no gap.
  EXPECT_EQ(status_.sequence_number(), 1);
}

TEST_F(StatusUpdateTest, WithoutClientTheReportIsSkipped) {
  test_support::CapturedLog log;
  // A null client is allowed: send then logs the reason and returns without a request.
  status_.set_api_service(nullptr, record(), false);
  status_.send();
  EXPECT_TRUE(log.contains("send_action_statusupdate: no api service"));
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(StatusUpdateTest, OutputBeyondTheBufferLimitDropsTheOldestAndSaysSo) {
  test_support::CapturedLog log;
  status_.set_api_service(&api_, record(), false);
  const std::size_t piece = kMaxStdoutBufferBytes / 2;
  status_.append_stdout(std::string(piece, 'a'));
  status_.append_stdout(std::string(piece, 'b'));
  // The lone 0xFF byte is not valid UTF-8, and the JSON library by default throws when it has to
  // write such text, so it must be replaced before the report is built.
  status_.append_stdout(std::string(piece, 'c') + "\xff");
  status_.send();
  std::string out = reports().at(0)["stdout"];
  // Three halves do not fit, so the a's go first. With an even limit the last piece and its extra
  // byte leave room for piece - 1 of the b's; the check asks for one less, and since it starts at
  // the front it also proves that no a is left.
  EXPECT_EQ(out.substr(0, piece - 2), std::string(piece - 2, 'b'));
  EXPECT_TRUE(out.ends_with(std::string(16, 'c') + "\xEF\xBF\xBD")) << "invalid bytes are replaced";
  EXPECT_TRUE(log.contains("dropping the oldest output"));
}

TEST(GenericStatusUpdateKillMe, EndsTheOwnProcessWithSigtermThenSigkill) {
  struct Case {
    std::string input;
    int exit_code;
  };
  // A process ended by a signal is reported as 128 plus its number: 143 for SIGTERM (15) and 137
  // for SIGKILL (9), which cannot be ignored.
  for (const Case& c : {Case{"obey", 128 + SIGTERM}, Case{"ignore", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.input);
    auto child = platform::start_child({.mode = "test_kill_me", .inputs = {c.input}});
    ASSERT_TRUE(child.ok()) << child.message();
    // This wait runs in real time and bounds the test; the "ignore" child has to outlive SIGTERM
    // until SIGKILL follows.
    ASSERT_TRUE((*child)->wait_for(std::chrono::seconds(30)));
    EXPECT_EQ((*child)->exit_code(), c.exit_code);
  }
}

TEST(UpdateActionConfigReturnCode, NormalisesTheReturnCode) {
  struct Case {
    bool ok;
    json given;
    int expected;
  };
  // Integers are kept even when negative, and booleans become 1 or 0. Text counts if it is all
  // digits, so "007" gives 7, but "-2" and "x7" do not. Whatever cannot be used, such as null, "",
  // 1.5 or a list, falls back to 0 for a success and 1 for a failure.
  const Case cases[] = {
      {true, "7", 7},    {true, "x7", 0}, {false, nullptr, 1}, {true, -2, -2},
      {false, -2, -2},   {true, true, 1}, {true, false, 0},    {false, "", 1},
      {false, "007", 7}, {true, "-2", 0}, {false, 1.5, 1},     {true, json::array(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.dump() + (c.ok ? " ok" : " failed"));
    json record = {{"jobId", 1}};
    update_action_config_return_code(record, c.ok, c.given);
    EXPECT_EQ(record["ok"], c.ok);
    EXPECT_EQ(record["returnCode"], c.expected);
  }
}

TEST(UpdateActionConfigReturnCode, ReplacesMessagesAndKeepsEarlierDataWhenNoneIsGiven) {
  json record = {{"msg", "old"}, {"error_code", "OLD"}, {"return_data", {{"a", 1}}}};
  // Without a message and an error code the old ones are removed, so a success does not carry an
  // earlier failure's text. Empty return data, in contrast, leaves the earlier data in place.
  update_action_config_return_code(record, true, 0, std::nullopt, json::object());
  EXPECT_FALSE(record.contains("msg"));
  EXPECT_FALSE(record.contains("error_code"));
  EXPECT_EQ(record["return_data"], (json{{"a", 1}}));

  // Return data that is given replaces the old value completely, even when its type differs: a map
  // becomes plain text here.
  update_action_config_return_code(record, false, 3, "broke", "details", "ACTION_EXECUTE_ERROR");
  EXPECT_EQ(record["msg"], "broke");
  EXPECT_EQ(record["error_code"], "ACTION_EXECUTE_ERROR");
  EXPECT_EQ(record["return_data"], "details");
}

TEST(FilterActionConfigForServer, KeepsTheIdentifyingFieldsInOrder) {
  json record = {{"command", "zip"}, {"arg1", "secret"}, {"jobId", 1},
                 {"jobTaskId", 2},   {"actionId", 4},    {"jobTaskHardwareId", 3}};
  // Comparing the dumped text makes the key order count as well. The input has another order,
  // "arg1" must not reach the server, and the absent stackPosition is sent as null instead of
  // being left out.
  EXPECT_EQ(filter_action_config_for_server(record).dump(),
            R"({"jobId":1,"jobTaskId":2,"jobTaskHardwareId":3,"actionId":4,"stackPosition":null,)"
            R"("command":"zip"})");
}

}  // namespace
}  // namespace tavo::net
