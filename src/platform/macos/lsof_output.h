// The field output of `lsof -F` for internet sockets read into listening ports. Pure, so it is
// tested on any system.
#pragma once

#include <string_view>
#include <vector>

#include "platform/listening_ports.h"

namespace tavo::platform::macos_lsof {

// The lsof call whose output `parse_lsof_ports` reads: listening TCP and every UDP socket,
// numeric addresses and ports, whole command names, one field per line.
inline constexpr const char* kLsofArgs[] = {"-nP",          "+c",    "0",  "-iTCP",
                                            "-sTCP:LISTEN", "-iUDP", "-F", "pcftPn"};

// Lines of "p" (process id), "c" (command), "f" (descriptor), "t" (IPv4/IPv6), "P" (TCP/UDP)
// and "n" (local[->remote]) fields. A socket without a port number of its own ("*:*") is
// left out, and a socket that several processes share is listed once.
std::vector<ListeningPort> parse_lsof_ports(std::string_view text, PortProtocol protocol);

}  // namespace tavo::platform::macos_lsof
