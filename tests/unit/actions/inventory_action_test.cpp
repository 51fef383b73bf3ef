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

class CannedCollector : public inventory::Collector {
 public:
  explicit CannedCollector(std::string hardware) : hardware_(std::move(hardware)) {}
  std::string get_register_json() override { return hardware_; }
  json get_software_inventory() override { return json::array(); }

 private:
  std::string hardware_;
};

CollectorFactory canned(std::string hardware) {
  return [hardware] { return std::make_unique<CannedCollector>(hardware); };
}

const char kHardware[] = R"({"Win32_ComputerSystem": [{"DNSHostName": "h"}]})";

class InventoryActionTest : public SignedServerTest {
 protected:
  net::TavoApiService api(FakeTransport::Answer answer) {
    transport_ = std::make_shared<FakeTransport>(std::move(answer));
    return net::TavoApiService(fake_server_config(root_.path()), json::object(),
                               {.transport = transport_});
  }

  TempDir root_;
  CurrentDirectoryScope in_root_{root_.path()};
  std::shared_ptr<FakeTransport> transport_;
  json record_ = {{"jobId", 5},    {"jobTaskId", 6},     {"jobTaskHardwareId", 7},
                  {"actionId", 8}, {"stackPosition", 1}, {"command", "fullInventory"}};
};

TEST_F(InventoryActionTest, ServerAnswerBecomesTheResult) {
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
  json sent = json::parse(*requests[0].body);
  EXPECT_EQ(sent["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"], "h");
  EXPECT_EQ(json::parse(test_support::read_file(root_ / "full_inventory.json")), sent);
}

TEST_F(InventoryActionTest, FailedPutIs997AndOnlyTheFullInventoryReportsIt) {
  auto failing = [](const net::HttpRequest&) {
    return error_result(net::HttpErrorKind::kConnection, "connection refused");
  };
  auto client = api(failing);
  json full = record_;
  EXPECT_FALSE(process_fullInventory(client, full, root_.path(), canned(kHardware)));
  EXPECT_EQ(full["returnCode"], 997);
  EXPECT_EQ(full["ok"], false);
  EXPECT_NE(full["msg"].get<std::string>().find("connection refused"), std::string::npos);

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
  EXPECT_FALSE(process_fullInventory(client, record, root_.path(), canned("garbage")));
  EXPECT_EQ(record["ok"], false);
  EXPECT_TRUE(transport_->requests().empty());
}

}  // namespace
}  // namespace tavo::actions
