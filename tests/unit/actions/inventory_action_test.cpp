/*
 * Checks how an inventory document is built from a collector, sent to the server and answered by
 * fields in the job's record. A canned collector supplies the hardware text and a fake transport
 * the answer, so a test chooses both and reads the requests afterwards. The actions write ok,
 * returnCode and msg into the JSON they are given, so the tests that run them work on a copy of
 * record_. One temporary directory serves as agent root, work directory and current directory.
 */
#include "actions/inventory_action.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::CurrentDirectoryScope;
using test_support::error_result;
using test_support::fake_server_config;
using test_support::FakeTransport;
using test_support::SignedServerTest;
using test_support::TempDir;

// Hands out the hardware as unparsed text, so a test can also feed it something that is not JSON.
// The software list is always empty.
class CannedCollector : public inventory::Collector {
 public:
  explicit CannedCollector(std::string hardware) : hardware_(std::move(hardware)) {}
  std::string get_register_json() override { return hardware_; }
  json get_software_inventory() override { return json::array(); }

 private:
  std::string hardware_;
};

// The lambda keeps its own copy of the text, so the factory can outlive the argument and make a
// new collector on each call.
CollectorFactory canned(std::string hardware) {
  return [hardware] { return std::make_unique<CannedCollector>(hardware); };
}

const char kHardware[] = R"({"Win32_ComputerSystem": [{"DNSHostName": "h"}]})";

class InventoryActionTest : public SignedServerTest {
 protected:
  // Each call replaces transport_, so requests() shows only what went through the latest client.
  net::TavoApiService api(FakeTransport::Answer answer) {
    transport_ = std::make_shared<FakeTransport>(std::move(answer));
    return net::TavoApiService(fake_server_config(root_.path()), json::object(),
                               {.transport = transport_});
  }

  // The order matters: the directory has to exist before in_root_ enters it, and in_root_ has to
  // end before the directory does.
  TempDir root_;
  CurrentDirectoryScope in_root_{root_.path()};
  std::shared_ptr<FakeTransport> transport_;
  json record_ = {{"jobId", 5},    {"jobTaskId", 6},     {"jobTaskHardwareId", 7},
                  {"actionId", 8}, {"stackPosition", 1}, {"command", "fullInventory"}};
};

TEST_F(InventoryActionTest, ServerAnswerBecomesTheResult) {
  // An absent `ok` counts as false, an absent returnCode as 0 and an absent msg as null.
  struct {
    const char* body;
    bool ok;
    json return_code;
    json msg;
  } cases[] = {
      {R"({"ok": true, "returnCode": 0, "msg": "stored"})", true, 0, "stored"},
      {R"({"ok": true, "msg": "stored"})", true, 0, "stored"},
      {R"({"returnCode": 5, "msg": "refused"})", false, 5, "refused"},
      {R"({"ok": false})", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto client = api(answering(c.body));
    json record = record_;
    EXPECT_EQ(process_fullInventory(client, record, root_.path(), canned(kHardware)), c.ok)
        << c.body;
    EXPECT_EQ(record["ok"], c.ok) << c.body;
    EXPECT_EQ(record["returnCode"], c.return_code) << c.body;
    EXPECT_EQ(record["msg"], c.msg) << c.body;
  }
}

TEST(InventoryReplyTest, BadValuesOfEveryFieldGiveAShortErrorOrTheirDefault) {
  const std::string long_text(1 << 20, 'a');
  // The error shows the first 64 bytes of the value's JSON, here the opening quote and 63 letters.
  // The size is that of the whole JSON: 1048576 letters and two quotes.
  const std::string long_shown = "\"" + std::string(63, 'a') + "... (1048578 bytes)";
  const std::string refused = "Inventory reply refused: ";
  const std::string int32 = " is not a whole number from -2147483648 to 2147483647";
  struct Case {
    const char* field;
    json value;         // null: the field is left out
    std::string error;  // empty: accepted, `ok` then false unless the value is true
  };
  // In the array row two brackets raise the size to 1048580. The first 64 bytes are then "[", the
  // quote and 62 letters, hence the cut of long_shown to 63.
  const std::vector<Case> cases = {
      {"ok", "true", ""},
      {"ok", 1, ""},
      {"ok", 1e300, ""},
      {"ok", long_text, ""},
      {"returnCode", "5", refused + "returnCode: \"5\" is not a number"},
      {"returnCode", true, refused + "returnCode: true is not a number"},
      {"returnCode", 1e300, refused + "returnCode: 1e+300" + int32},
      {"returnCode", -1e300, refused + "returnCode: -1e+300" + int32},
      {"returnCode", 4294967296, refused + "returnCode: 4294967296" + int32},
      {"returnCode", long_text, refused + "returnCode: " + long_shown + " is not a number"},
      {"returnCode", json::object(), refused + "returnCode: {} is not a number"},
      {"msg", 5, refused + "msg: 5 is not a text"},
      {"msg", 1e300, refused + "msg: 1e+300 is not a text"},
      {"msg", json::array({long_text}),
       refused + "msg: [" + std::string(long_shown, 0, 63) + "... (1048580 bytes) is not a text"},
      {"msg", long_text, ""},
  };
  for (const auto& c : cases) {
    json body = {{"ok", true}, {"returnCode", 0}, {"msg", "stored"}};
    if (c.value.is_null()) {
      body.erase(c.field);
    } else {
      body[c.field] = c.value;
    }
    // The reply itself arrived with status 200, so a failure below can only come from the fields
    // of the body.
    net::ApiResponse reply{.ok = true, .reply = net::HttpResponse{.status = 200, .body = body.dump()}};
    json record = {{"command", "fullInventory"}};
    bool ok = apply_inventory_reply(record, reply);
    EXPECT_EQ(record["ok"], ok);
    if (c.error.empty()) {
      // Only the boolean true counts as success: the text "true" and the number 1 both give false.
      // The std::string makes this a comparison of texts and not of pointers.
      EXPECT_EQ(ok, c.field != std::string("ok")) << c.field;
      EXPECT_TRUE(record["returnCode"] == body.value("returnCode", json(0))) << c.field;
      EXPECT_TRUE(record["msg"] == body.value("msg", json())) << c.field;
      continue;
    }
    EXPECT_FALSE(ok) << c.field;
    // One refused field fails the whole reply, although the body says `ok` true or returnCode 0
    // elsewhere.
    EXPECT_EQ(record["returnCode"], 1) << c.field;
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(record["msg"] == c.error) << record["msg"].dump().substr(0, 200);
  }
}

TEST_F(InventoryActionTest, DocumentIsPutToTheJobsUrlAndKeptInTheWorkDirectory) {
  auto client = api(answering(R"({"ok": true})"));
  json record = record_;
  ASSERT_TRUE(process_fullInventory(client, record, root_.path(), canned(kHardware)));
  auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].url,
            "https://api.example.org/tavo-agent-api-jwt/rest/o/a/api/fullInventory?jobId=5&"
            "jobTaskId=6&jobTaskHardwareId=7&actionId=8&stackPosition=1&command=fullInventory");
  // The hardware text is embedded as parsed JSON, not as a string, so it can be indexed here.
  json sent = json::parse(*requests[0].body);
  EXPECT_EQ(sent["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"], "h");
  EXPECT_EQ(json::parse(test_support::read_file(root_ / "full_inventory.json")), sent);
}

TEST_F(InventoryActionTest, FailedPutIs997AndOnlyTheFullInventoryReportsIt) {
  // No HTTP reply ever exists here, so the 997 below is set by the agent and not read from a body.
  auto failing = [](const net::HttpRequest&) {
    return error_result(net::HttpErrorKind::kConnection, "connection refused");
  };
  auto client = api(failing);
  json full = record_;
  EXPECT_FALSE(process_fullInventory(client, full, root_.path(), canned(kHardware)));
  EXPECT_EQ(full["returnCode"], 997);
  EXPECT_EQ(full["ok"], false);
  EXPECT_NE(full["msg"].get<std::string>().find("connection refused"), std::string::npos);

  // The fast inventory returns true although its record holds the same failure, so a caller has to
  // read the record to learn of it. The document stays on disk all the same.
  json fast = record_;
  fast["command"] = "fastInventory";
  EXPECT_TRUE(process_fastInventory(client, fast, root_.path(), canned(kHardware)));
  EXPECT_EQ(fast["returnCode"], 997);
  EXPECT_EQ(fast["ok"], false);
  EXPECT_TRUE(fs::exists(root_ / "fast_inventory.json"));
  EXPECT_NE(transport_->requests().back().url.find("/api/fastInventory?"), std::string::npos);
}

TEST_F(InventoryActionTest, UnbuildableDocumentIsNotSent) {
  auto client = api(answering(R"({"ok": true})"));
  json record = record_;
  // The server would have answered with success, so the failure comes from the hardware text,
  // which is not JSON.
  EXPECT_FALSE(process_fullInventory(client, record, root_.path(), canned("garbage")));
  EXPECT_EQ(record["ok"], false);
  EXPECT_TRUE(transport_->requests().empty());
}

}  // namespace
}  // namespace tavo::actions
