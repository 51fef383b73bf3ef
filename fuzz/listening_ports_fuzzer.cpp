// The listening-port tables: the socket tables of /proc/net (tcp, tcp6, udp, udp6) and the field
// output of macOS's `lsof -F`. The first byte picks the reader: /proc IPv4, /proc IPv6, lsof TCP,
// lsof UDP. Every port read is a real port number.
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/linux/proc_net.h"
#include "platform/macos/lsof_output.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

bool is_port(int port) { return port >= 0 && port <= 65535; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 4);
  if (!input) return 0;
  if (input->reader < 2) {
    bool ipv6 = input->reader == 1;
    for (const auto& entry : platform::linux_proc::parse_proc_net(input->text, ipv6)) {
      if (!is_port(entry.port)) std::abort();
    }
    return 0;
  }
  auto protocol = input->reader == 2 ? platform::PortProtocol::kTcp : platform::PortProtocol::kUdp;
  for (const auto& entry : platform::macos_lsof::parse_lsof_ports(input->text, protocol)) {
    if (!is_port(entry.port) || entry.address.empty()) std::abort();
  }
  return 0;
}
