// The socket tables of /proc/net (tcp, tcp6, udp, udp6). The first byte says IPv4 or IPv6.
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/linux/proc_net.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool ipv6 = data[0] & 1;
  for (const auto& entry :
       platform::linux_proc::parse_proc_net(fuzz::as_text(data + 1, size - 1), ipv6)) {
    if (entry.port < 0 || entry.port > 65535) std::abort();
  }
  return 0;
}
