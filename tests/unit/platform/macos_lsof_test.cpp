/*
 * Parses a recorded lsof listing twice, once for TCP and once for UDP, and compares the complete
 * list of ports each time. The fixture stands in for the tool, so these tests need no lsof.
 */
#include <gtest/gtest.h>

#include "platform/macos/lsof_output.h"
#include "support/test_util.h"

namespace tavo::platform::macos_lsof {
namespace {

std::string fixture() {
  return test_support::read_file(test_support::fixtures_dir() / "ports" /
                                 "lsof-inet.txt");
}

std::vector<std::tuple<int, std::string, std::string>> flat(const std::vector<ListeningPort>& v) {
  std::vector<std::tuple<int, std::string, std::string>> out;
  for (const auto& p : v) {
    // Checked here for each port, since the tuple does not carry this flag.
    EXPECT_TRUE(p.owner_known);
    out.emplace_back(p.port, p.address, p.process_name.value_or("<none>"));
  }
  return out;
}

TEST(LsofOutputTest, TcpListenersWithTheirAddressesAndOwners) {
  using T = std::tuple<int, std::string, std::string>;
  // The wildcard address follows the socket's family; a socket shared by two processes (the
  // second postgres) is one port.
  EXPECT_EQ(flat(parse_lsof_ports(fixture(), PortProtocol::kTcp)),
            (std::vector<T>{{22, "0.0.0.0", "launchd"},
                            {22, "::", "launchd"},
                            {5432, "::1", "postgres: checkpointer"},
                            {5432, "127.0.0.1", "postgres: checkpointer"}}));
}

TEST(LsofOutputTest, UdpSocketsByTheirLocalEndAndNeverAnUnboundOne) {
  using T = std::tuple<int, std::string, std::string>;
  // 5353 comes before 631, so callers must not expect the result to be sorted by port.
  EXPECT_EQ(flat(parse_lsof_ports(fixture(), PortProtocol::kUdp)),
            (std::vector<T>{{5353, "0.0.0.0", "mDNSResponder"},
                            {5353, "::", "mDNSResponder"},
                            {631, "10.0.0.2", "cupsd"}}));
  // Empty output means no ports and is not an error.
  EXPECT_TRUE(parse_lsof_ports("", PortProtocol::kUdp).empty());
}

}  // namespace
}  // namespace tavo::platform::macos_lsof
