#include <gtest/gtest.h>

#include "net/api_service.h"
#include "support/api_test_support.h"

namespace tavo::net {
namespace {

using json = nlohmann::ordered_json;
using test_support::CapturedLog;
using test_support::error_result;
using test_support::FakeTransport;
using test_support::ok_result;
using test_support::ReplySigner;
using test_support::TempDir;
using test_support::TrustedKeyScope;

class SendLastActionResultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new ReplySigner(); }
  static void TearDownTestSuite() { delete signer_; }

  // Fails the first `failures` attempts (no reply at all for odd attempts, status 500 otherwise).
  TavoApiService make(int failures, std::optional<std::int64_t> uptime = 42) {
    transport_ =
        std::make_shared<test_support::FakeTransport>([this, failures](const HttpRequest&) {
          if (attempts_++ < failures) {
            return attempts_ % 2 ? test_support::error_result(HttpErrorKind::kTimeout, "slow")
                                 : test_support::ok_result(signer_->reply(500, "{}"));
          }
          return test_support::ok_result(signer_->reply(200, R"({"ok": true})"));
        });
    json config = {{"serverHost", "https://api.example.org"},
                   {"org_uuid", "o"},
                   {"agent_uuid", "a"},
                   {"agent_root_directory", root_.path().string()}};
    return TavoApiService(
        config, json::object(),
        {.transport = transport_, .clock = &clock_, .uptime_seconds = [uptime] { return uptime; }});
  }

  static json record() {
    return {{"jobId", 7},        {"jobTaskId", 8},     {"jobTaskHardwareId", 9},
            {"actionId", "a&1"}, {"stackPosition", 0}, {"command", "execute"},
            {"actor", "agent"}};
  }

  static ReplySigner* signer_;
  TempDir root_;
  FakeClock clock_;
  int attempts_ = 0;
  std::shared_ptr<test_support::FakeTransport> transport_;
  TrustedKeyScope trusted_{*signer_};
};

ReplySigner* SendLastActionResultTest::signer_ = nullptr;

TEST_F(SendLastActionResultTest, FillsDefaultsAndSendsTheWholeRecord) {
  TavoApiService api = make(0);
  json action = record();
  ASSERT_TRUE(sendLastActionResult(api, action));
  ASSERT_EQ(transport_->requests().size(), 1u);
  const HttpRequest sent = transport_->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(
      sent.url,
      "https://api.example.org/tavo-agent-api-jwt/rest/o/a/api/sendLastActionResult?"
      "jobId=7&jobTaskId=8&jobTaskHardwareId=9&actionId=a%261&stackPosition=0&command=execute");
  json body = json::parse(*sent.body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["returnCode"], 999);
  EXPECT_EQ(body["msg"], "no return code");
  EXPECT_EQ(body["actor"], "agent");
  EXPECT_EQ(body["windowsLastRebootInMS"], 42000);
  EXPECT_FALSE(action.contains("windowsLastRebootInMS")) << "the record itself stays clean";
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(SendLastActionResultTest, KeepsAnExistingResultAndAppliesOverrides) {
  TavoApiService api = make(0, std::nullopt);
  json action = record();
  action["ok"] = true;
  action["returnCode"] = 0;
  action["msg"] = "done";
  ASSERT_TRUE(sendLastActionResult(api, action, "replaced", "SOME_ERROR"));
  json body = json::parse(*transport_->requests()[0].body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["returnCode"], 0);
  EXPECT_EQ(body["msg"], "replaced");
  EXPECT_EQ(body["error_code"], "SOME_ERROR");
  EXPECT_EQ(body["windowsLastRebootInMS"], 0);  // uptime unknown
}

TEST_F(SendLastActionResultTest, RetriesTenTimesSixtySecondsApart) {
  struct Case {
    int failures;
    bool delivered;
    size_t attempts;
    size_t sleeps;
  };
  for (const Case& c : {Case{3, true, 4, 3}, Case{9, true, 10, 9}, Case{10, false, 10, 10}}) {
    attempts_ = 0;
    clock_.clear_sleeps();
    TavoApiService api = make(c.failures);
    json action = record();
    test_support::CapturedLog log;
    EXPECT_EQ(sendLastActionResult(api, action), c.delivered) << c.failures;
    EXPECT_EQ(transport_->requests().size(), c.attempts);
    EXPECT_EQ(clock_.sleeps(), std::vector<Millis>(c.sleeps, std::chrono::seconds(60)));
    EXPECT_TRUE(log.contains("Got no response. Retry 1/10"));
    EXPECT_TRUE(log.contains("Got 500. Retry 2/10"));
    EXPECT_EQ(log.contains("10 retries => now i give up"), !c.delivered);
  }
}

TEST_F(SendLastActionResultTest, RefusesIncompleteRecordsWithoutSending) {
  TavoApiService api = make(0);
  test_support::CapturedLog log;
  json empty = json::object();
  EXPECT_FALSE(sendLastActionResult(api, empty));
  EXPECT_TRUE(log.contains("No action_config provided to sendLastActionResult."));

  json partial = record();
  partial.erase("jobTaskId");
  partial.erase("command");
  EXPECT_FALSE(sendLastActionResult(api, partial));
  EXPECT_TRUE(log.contains(
      "Incomplete action_config. Missing keys: ['jobTaskId', 'command']. Stack trace: "));
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(SendLastActionResultTest, EncryptedActionsKeepTheirBodyOutOfTheLog) {
  for (bool disable : {true, false}) {
    TavoApiService api = make(0);
    json action = record();
    action["disable_logging"] = disable;
    action["commandOutput"] = "s3cr3t-output";
    test_support::CapturedLog log;
    ASSERT_TRUE(sendLastActionResult(api, action));
    EXPECT_TRUE(log.contains("send last action response to server"));
    EXPECT_EQ(log.contains("s3cr3t-output"), !disable);
  }
}

TEST_F(SendLastActionResultTest, SecretFieldsAreMaskedInTheLoggedBody) {
  TavoApiService api = make(0);
  json action = record();
  action["password"] = "hunter2-pass";
  action["arg1"] = "visible-arg";
  test_support::CapturedLog log;
  ASSERT_TRUE(sendLastActionResult(api, action));
  EXPECT_TRUE(log.contains("visible-arg"));
  EXPECT_FALSE(log.contains("hunter2-pass"));
  // The server still gets the whole record.
  EXPECT_NE(transport_->requests().back().body.value_or("").find("hunter2-pass"),
            std::string::npos);
}

}  // namespace
}  // namespace tavo::net
