#include "actions/state_snapshot.h"

#include <gtest/gtest.h>

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;

json state(json tcp) {
  return {{"services", json::array()}, {"tcp_ports", std::move(tcp)}, {"udp_ports", json::array()}};
}

TEST(StateDeltaTest, PortsGivenAsTextOrNumberCompareAsNumbers) {
  json saved = state({{{"port", "8080"}, {"address", "0.0.0.0"}},
                      {{"port", 22}, {"address", "0.0.0.0"}}});
  json current = state({{{"port", 8080}, {"address", "0.0.0.0"}},
                        {{"port", 22}, {"address", "::"}}});
  json delta = calculate_delta(saved, current)["tcp_ports"];
  EXPECT_EQ(delta["unchanged"], json({{{"port", 8080}, {"address", "0.0.0.0"}}}));
  // Another local address is another endpoint.
  EXPECT_EQ(delta["added"], json({{{"port", 22}, {"address", "::"}}}));
  EXPECT_EQ(delta["removed"], json({{{"port", 22}, {"address", "0.0.0.0"}}}));

  StateFilter filter = state_filter({{"ignoreTcpPorts", {"443", 80, "x", -1}}}, "ignore");
  EXPECT_EQ(filter.tcp_ports, (std::set<int>{80, 443}));
}

TEST(StateNameTest, ANameOutsideThePlainCharactersIsRefusedBeforeAnythingIsWritten) {
  for (std::string name : {"../x", "a/b", ".", "..", "", "a b", "x\\y"}) {
    StateOutcome r = save_state(name, "/nonexistent-root", {});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.message.rfind("Error saving state '" + name + "': ", 0), 0u) << r.message;
    EXPECT_TRUE(r.data.is_null());
  }
}

}  // namespace
}  // namespace tavo::actions
