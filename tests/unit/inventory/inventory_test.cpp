#include "inventory/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tavo::inventory {
namespace {

using test_support::TempDir;
using test_support::write_file;

class CannedCollector : public Collector {
 public:
  explicit CannedCollector(std::string hardware) : hardware_(std::move(hardware)) {}
  std::string get_register_json() override { return hardware_; }
  json get_software_inventory() override {
    return json::array({json{{"key", "bash"}, {"swClass", "Software"}}});
  }

 private:
  std::string hardware_;
};

const char kHardware[] = R"({
    "Win32_ComputerSystem": [{"DNSHostName": "host1", "Domain": ""}]
})";

std::vector<std::string> keys_of(const json& doc) {
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

TEST(InventoryDocumentTest, FullDocumentOnLinux) {
  TempDir root;
  write_file(root / "https_config.ini",
             "[DEFAULT]\ncert_store = system\nhttp_proxy = http://alice:s3cret@proxy.lan:3128\n");
  CannedCollector collector(kHardware);
  auto doc = get_full_inventory_dict(std::nullopt, root.path(), collector);
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(keys_of(*doc),
            std::vector<std::string>(std::begin(kFullInventoryKeys), std::end(kFullInventoryKeys)));
  EXPECT_EQ((*doc)["version"], "v2");
  EXPECT_EQ((*doc)["softwareList"][0]["key"], "bash");
  EXPECT_EQ((*doc)["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"], "host1");
  EXPECT_TRUE((*doc)["agent_self_test"].is_null());
  EXPECT_TRUE((*doc)["scheduled_tasks_list"].is_null());
  EXPECT_TRUE((*doc)["local_users"].is_null());
  EXPECT_EQ((*doc)["hyper_v_guest_parameters"], json::object());
  EXPECT_EQ((*doc)["wsus_parameters"], json::object());
  EXPECT_EQ((*doc)["reboot_required"].dump(),
            R"({"Overall_Reboot_Required":false,"Component_Based_Servicing":false,)"
            R"("Auto_Update":false,"Session_Manager":false})");
  EXPECT_EQ((*doc)["https_config"].dump(),
            R"({"cert_store":"system","http_proxy":"http://proxy.lan:3128","verify_ssl":true})");
  EXPECT_EQ(keys_of((*doc)["agent"]),
            (std::vector<std::string>{"version", "os_name", "os_platform", "os_release",
                                      "os_version", "os_system", "os_machine", "os_processor",
                                      "os_cpu_count", "uptime", "os_executable"}));
  EXPECT_TRUE((*doc)["agent"]["uptime"].is_number_float());
  EXPECT_EQ((*doc)["agent"]["os_name"], "posix");
  EXPECT_EQ(keys_of((*doc)["timezone"]),
            (std::vector<std::string>{"timezone_system_tzname", "timezone_utcoffset_sec",
                                      "timezone_iana"}));
  EXPECT_EQ(keys_of((*doc)["restricted_features"]),
            (std::vector<std::string>{"features", "secure_execute_directories"}));
}

TEST(InventoryDocumentTest, FastDocumentCarriesTheHardwareAndProxiesWithoutCredentials) {
  TempDir root;
  write_file(root / "https_config.ini",
             "[DEFAULT]\nhttps_proxy = https://bob:pw@[fd00::1]:8443/path\n");
  CannedCollector collector(kHardware);
  auto doc = get_fast_inventory_dict(root.path(), collector);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(keys_of(*doc),
            std::vector<std::string>(std::begin(kFastInventoryKeys), std::end(kFastInventoryKeys)));
  EXPECT_EQ((*doc)["hardwareList"], json::parse(kHardware));
  EXPECT_TRUE((*doc)["cert_store"].is_null());
  EXPECT_TRUE((*doc)["http_proxy"].is_null());
  EXPECT_EQ((*doc)["https_proxy"], "https://[fd00::1]:8443/path");
}

TEST(InventoryDocumentTest, ProxyCredentialsAreRemoved) {
  struct {
    const char* url;
    const char* stripped;
  } cases[] = {{"http://u:p@proxy:3128", "http://proxy:3128"},
               {"http://u@proxy:3128/", "http://proxy:3128/"},
               {"http://proxy:3128", "http://proxy:3128"},
               {"u:p@proxy:3128", "proxy:3128"},
               {"http://u:p%40x@proxy/a@b", "http://proxy/a@b"}};
  for (const auto& c : cases) EXPECT_EQ(strip_proxy_credentials(c.url), c.stripped) << c.url;
}

TEST(InventoryDocumentTest, HardwareTextThatIsNoJsonObjectFailsTheDocument) {
  TempDir root;
  for (const char* text : {"", "not json", "[]"}) {
    CannedCollector collector(text);
    EXPECT_FALSE(get_full_inventory_dict(std::nullopt, root.path(), collector).ok()) << text;
    EXPECT_FALSE(get_fast_inventory_dict(root.path(), collector).ok()) << text;
  }
}

TEST(InventoryDocumentTest, DumpWritesIndentedJsonAndReturnsTheDocument) {
  TempDir root;
  json doc = {{"version", "v2"}, {"bad", std::string("caf\xe9")}};
  json sent = dump_inventory(doc, root / "full_inventory.json");
  std::string written = test_support::read_file(root / "full_inventory.json");
  EXPECT_THAT(written, ::testing::HasSubstr("\n    \"version\": \"v2\""));
  // Text that is no UTF-8 cannot go out as JSON; it is repaired, not dropped.
  EXPECT_EQ(sent["version"], "v2");
  EXPECT_EQ(sent["bad"], "caf\xef\xbf\xbd");
  EXPECT_EQ(json::parse(written), sent);
}

TEST(InventoryDocumentTest, UtcZoneHasOffsetZero) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  json tz = get_time_zone();
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(tz["timezone_utcoffset_sec"], 0);
  EXPECT_EQ(tz["timezone_system_tzname"], "UTC");
  EXPECT_EQ(tz["timezone_iana"], "UTC");
}

}  // namespace
}  // namespace tavo::inventory
