// The socket tables under /proc/net ("tcp", "tcp6", "udp", "udp6"), parsed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::platform::linux_proc {

struct SocketEntry {
  int port = 0;
  std::string address;
  int state = 0;  // 0x0A: TCP listening
  std::uint64_t inode = 0;
};

inline constexpr int kTcpListen = 0x0A;

// Lines after the heading; malformed lines are skipped. The addresses are hexadecimal 32-bit
// words in the machine's byte order, as the kernel prints them.
std::vector<SocketEntry> parse_proc_net(std::string_view text, bool ipv6);

}  // namespace tavo::platform::linux_proc
