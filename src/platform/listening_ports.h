// The machine's listening TCP ports and bound UDP ports, with the process that owns each, read
// from the system itself (on Linux /proc/net and /proc/*/fd), never from a tool.
//
//   auto tcp = listening_ports(PortProtocol::kTcp);
//   for (const auto& p : *tcp) use(p.port, p.address, p.owner_known, p.process_name);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavo::platform {

enum class PortProtocol { kTcp, kUdp };

struct ListeningPort {
  int port = 0;
  std::string address;  // the local address as text: "0.0.0.0", "::1"
  // Whether the system names an owning process; `process_name` is then its name, or absent
  // when the process could not be read.
  bool owner_known = false;
  std::optional<std::string> process_name;
};

// TCP endpoints in the listening state, or every UDP endpoint, IPv4 and IPv6.
StatusOr<std::vector<ListeningPort>> listening_ports(PortProtocol protocol);

}  // namespace tavo::platform
