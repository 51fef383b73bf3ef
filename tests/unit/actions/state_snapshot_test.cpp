#include "actions/state_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/deployment.h"
#include "net/api_service.h"
#include "support/api_test_support.h"
#include "support/test_util.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;

// Services and UDP ports stay empty, so a delta between two such states can differ in TCP ports
// only.
json state(json tcp) {
  return {{"services", json::array()}, {"tcp_ports", std::move(tcp)}, {"udp_ports", json::array()}};
}

TEST(StateDeltaTest, PortsGivenAsTextOrNumberCompareAsNumbers) {
  json saved =
      state({{{"port", "8080"}, {"address", "0.0.0.0"}}, {{"port", 22}, {"address", "0.0.0.0"}}});
  json current =
      state({{{"port", 8080}, {"address", "0.0.0.0"}}, {{"port", 22}, {"address", "::"}}});
  json delta = calculate_delta(saved, current)["tcp_ports"];
  // The matched entry is reported with a numeric port, although the saved side held the text
  // "8080".
  EXPECT_EQ(delta["unchanged"], json({{{"port", 8080}, {"address", "0.0.0.0"}}}));
  // Another local address is another endpoint.
  EXPECT_EQ(delta["added"], json({{{"port", 22}, {"address", "::"}}}));
  EXPECT_EQ(delta["removed"], json({{{"port", 22}, {"address", "0.0.0.0"}}}));

  // The prefix and the kind form the field name, here "ignoreTcpPorts". Text that reads as a port
  // is converted, so "443" becomes 443, while "x" and -1 are dropped without failing the whole
  // filter.
  StateFilter filter = state_filter({{"ignoreTcpPorts", {"443", 80, "x", -1}}}, "ignore");
  EXPECT_EQ(filter.tcp_ports, (std::set<int>{80, 443}));
}

TEST(StateNameTest, ANameOutsideThePlainCharactersIsRefusedBeforeAnythingIsWritten) {
  for (std::string name : {"../x", "a/b", ".", "..", "", "a b", "x\\y"}) {
    StateOutcome r = save_state(name, "/nonexistent-root", {});
    EXPECT_FALSE(r.ok) << name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the reason after the colon is left open.
    EXPECT_EQ(r.message.rfind("Error saving state '" + name + "': ", 0), 0u) << r.message;
    EXPECT_TRUE(r.data.is_null());
  }
}

// A stand-in systemctl lists the running services the test writes into "units.txt".
class StateCheckTest : public ::testing::Test {
 protected:
  // The settings are loaded last because deployment.ini must already exist and name the script by
  // then.
  void SetUp() override {
    set_units({"cron", "ssh"});
    auto tool = root_ / "systemctl";
    // The script prints units.txt anew on each run, so a later set_units takes effect without
    // loading the settings again.
    test_support::write_file(tool, "#!/bin/sh\ncat '" + (root_ / "units.txt").string() + "'\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    test_support::write_file(root_ / "deployment.ini",
                             "[deployment]\nsystemctl_path = " + tool.string() + "\n");
    config::load_deployment_settings(root_.path());
  }
  // Nothing is ever written to defaults_, so loading from it finds no deployment.ini. Without this
  // step later tests would keep a systemctl path inside a deleted directory.
  void TearDown() override { config::load_deployment_settings(defaults_.path()); }

  void set_units(const std::vector<std::string>& names) {
    std::string text;
    // Each line follows the column layout of systemctl's unit list, for example "cron.service
    // loaded active running cron". The results then hold the name without ".service" and the state
    // "running".
    for (const auto& n : names) text += n + ".service loaded active running " + n + "\n";
    test_support::write_file(root_ / "units.txt", text);
  }

  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["name"].get<std::string>());
    return out;
  }

  test_support::TempDir root_, defaults_;
};

TEST_F(StateCheckTest, ACheckWithoutSnapshotCreatesAnEmptyOneAndReportsEverythingAsAdded) {
  StateOutcome r = check_state("fresh", root_.path(), {}, {}, nullptr);
  ASSERT_TRUE(r.ok) << r.message;
  auto file = root_ / "saved_states" / "fresh.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  // Snapshots are the owner's alone, and no temporary file stays beside them.
  using std::filesystem::perms;
  // The mask keeps the nine permission bits, which must equal 0600 exactly, so a group or other
  // bit fails the test as well.
  EXPECT_EQ(std::filesystem::status(file).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "saved_states"),
                          std::filesystem::directory_iterator()),
            1);
  json saved = json::parse(test_support::read_file(file));
  EXPECT_EQ(saved["state_name"], "fresh");
  // For ports only "removed" and "unchanged" are checked. The fixture controls the services alone,
  // so the ports found as added depend on the machine.
  for (const char* kind : {"services", "tcp_ports", "udp_ports"}) {
    EXPECT_EQ(saved[kind], json::array()) << kind;
    EXPECT_EQ(r.data["delta"][kind]["removed"], json::array()) << kind;
    EXPECT_EQ(r.data["delta"][kind]["unchanged"], json::array()) << kind;
  }
  EXPECT_EQ(names(r.data["delta"]["services"]["added"]), (std::vector<std::string>{"cron", "ssh"}));
  EXPECT_EQ(r.data["summary"]["services_added"], 2);
  EXPECT_EQ(r.data["has_changes"], true);
  // The reported time is that of the snapshot file, even when this same call created it.
  EXPECT_EQ(r.data["saved_timestamp"], saved["timestamp"]);
  EXPECT_EQ(r.data["state_name"], "fresh");
}

TEST_F(StateCheckTest, AServiceIgnoredOnlyAtCheckTimeIsReportedAsRemoved) {
  ASSERT_TRUE(save_state("before", root_.path(), {}).ok);
  // The snapshot is not filtered again: cron is in it, and no longer in the current state.
  StateOutcome r = check_state("before", root_.path(), {.services = {"cron"}}, {}, nullptr);
  ASSERT_TRUE(r.ok) << r.message;
  const json& services = r.data["delta"]["services"];
  EXPECT_EQ(services["removed"], json({{{"name", "cron"}, {"state", "running"}}}));
  EXPECT_EQ(names(services["unchanged"]), std::vector<std::string>{"ssh"});
  EXPECT_EQ(services["added"], json::array());
  EXPECT_EQ(r.data["summary"]["services_removed"], 1);
  EXPECT_NE(r.message.find("0 services added, 1 services removed"), std::string::npos) << r.message;

  // A service that really stopped is removed likewise, one that started is added.
  set_units({"ssh", "nginx"});
  r = check_state("before", root_.path(), {}, {}, nullptr);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(names(r.data["delta"]["services"]["removed"]), std::vector<std::string>{"cron"});
  EXPECT_EQ(names(r.data["delta"]["services"]["added"]), std::vector<std::string>{"nginx"});
}

// Lists of another type, and entries that are no name or port, are left out: nothing is
// ignored then, and both services stay in the snapshot.
TEST_F(StateCheckTest, BadValuesOfEveryFieldGiveAShortErrorOrTheirDefault) {
  // This is 1048576 bytes, the size that the shortened error messages quote.
  const std::string long_text(1 << 20, 'a');
  const std::string refused =
      "': a state name may hold only letters, digits, \".\", \"_\" and \"-\"";
  struct Case {
    const char* field;
    json value;         // null: the field is left out
    std::string error;  // empty: accepted
  };
  // A name that is not text is shown as its JSON, such as [1]. Messages quote at most 64 bytes of
  // a name: "a/" plus 62 letters, with a total of 1048576 + 2 = 1048578 bytes. That name is also
  // too long, yet the character rule is the one reported, so it is checked before the length. A
  // name of 200 bytes is still accepted.
  const std::vector<Case> cases = {
      {"stateName", json::array({1}), "Error saving state '[1]" + refused},
      {"stateName", json::object(), "Error saving state '{}" + refused},
      {"stateName", 1e300, "Error saving state '1e+300" + refused},
      {"stateName", nullptr, ""},
      {"stateName", long_text,
       "Error saving state '" + std::string(64, 'a') +
           "... (1048576 bytes)': a state name may have at most 200 bytes"},
      {"stateName", "a/" + long_text,
       "Error saving state 'a/" + std::string(62, 'a') + "... (1048578 bytes)" + refused},
      {"stateName", std::string(200, 'a'), ""},
      {"ignoreServices", "cron", ""},
      {"ignoreServices", json::array({1e300, long_text, json::array({"cron"})}), ""},
      {"ignoreServices", json::object({{"cron", true}}), ""},
      {"ignoreTcpPorts", json::array({1e300, -1e300, 18446744073709551615ull, 65536, long_text}),
       ""},
      {"ignoreTcpPorts", 22, ""},
      {"ignoreUdpPorts", long_text, ""},
      {"ignoreUdpPorts", json::array({true, json::object()}), ""},
  };
  test_support::CurrentDirectoryScope in_work(root_ / "work");
  net::TavoApiService api(json{{"serverHost", "https://api.example.org"}}, json::object());
  for (const auto& c : cases) {
    // Each case replaces one field of an otherwise valid record. The cases that do not touch
    // stateName all save under "s", so saving over an existing snapshot has to succeed too.
    json raw = {{"jobId", 5}, {"actionId", 8}, {"command", "save_state"}, {"stateName", "s"}};
    if (c.value.is_null()) {
      // Erasing the field tests an absent name, for which a default is used, and not a JSON null.
      raw.erase(c.field);
    } else {
      raw[c.field] = c.value;
    }
    auto record = parse_action_record(raw);
    ASSERT_TRUE(record.ok()) << record.message();
    ActionResult r = process_save_state(api, *record, root_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << c.field << ": " << r.msg.value_or("").substr(0, 200);
      // Two services mean that the filter removed nothing: "cron" as plain text, as an object key
      // or inside a nested list does not ignore cron.
      EXPECT_EQ(r.data["services_count"], 2) << c.field;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.field;
    EXPECT_EQ(r.error_code, SAVE_STATE_FAILED) << c.field;
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(r.msg == c.error) << r.msg.value_or("").substr(0, 200);
  }
}

TEST(StateSummaryTest, CountsThenEachNonEmptyListUnderItsHeading) {
  // The unchanged entries, ssh and UDP port 53, must not appear in the text, and a list without
  // entries gets no heading. One port is given as the text "22" to show that it prints without
  // quotes, just like the number 8080; addresses are not printed.
  json data = {{"summary",
                {{"services_added", 1},
                 {"services_removed", 0},
                 {"tcp_ports_added", 1},
                 {"tcp_ports_removed", 1},
                 {"udp_ports_added", 0},
                 {"udp_ports_removed", 0}}},
               {"delta",
                {{"services",
                  {{"added", {{{"name", "nginx"}}}},
                   {"removed", json::array()},
                   {"unchanged", {{{"name", "ssh"}}}}}},
                 {"tcp_ports",
                  {{"added", {{{"port", 8080}, {"address", "0.0.0.0"}}}},
                   {"removed", {{{"port", "22"}, {"address", "::"}}}},
                   {"unchanged", json::array()}}},
                 {"udp_ports",
                  {{"added", json::array()},
                   {"removed", json::array()},
                   {"unchanged", {{{"port", 53}}}}}}}}};
  EXPECT_EQ(summary_text(data),
            "State check complete:\n"
            "  Services: +1 -0\n"
            "  TCP ports: +1 -1\n"
            "  UDP ports: +0 -0\n"
            "\n"
            "Services added:\n"
            "  + nginx\n"
            "\n"
            "TCP ports added:\n"
            "  + 8080\n"
            "\n"
            "TCP ports removed:\n"
            "  - 22\n");
}

}  // namespace
}  // namespace tavo::actions
