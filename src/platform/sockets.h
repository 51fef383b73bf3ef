// Network sockets that no program the agent starts inherits. Libraries that open their own
// sockets without close-on-exec (libcurl) are given this through their open-socket hook.
#pragma once

#include <cstdint>

namespace tavo::platform {

// A socket descriptor (a SOCKET on Windows).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Like socket(family, type, protocol), close-on-exec from its creation; kNoSocket with the
// system's error set when it fails.
SocketHandle open_socket(int family, int type, int protocol);

// Takes the next connection waiting on a listening socket, close-on-exec and non-blocking from
// its creation; kNoSocket with the system's error set when none waits or it fails.
SocketHandle accept_socket(SocketHandle listener);

// Releases this process's descriptor of the socket without any protocol shutdown, so a
// connection that another process shares (a parent across fork) carries on there undisturbed.
void close_socket(SocketHandle socket);

}  // namespace tavo::platform
