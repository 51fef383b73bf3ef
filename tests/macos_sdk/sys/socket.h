// Declaration-only stand-in for Apple's <sys/socket.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md): glibc's header plus what macOS defines there besides,
// with glibc's own extensions that macOS lacks poisoned.
#pragma once

#include_next <sys/socket.h>

// sysctl names under CTL_NET, PF_ROUTE: the interface list with 64-bit counters.
#define NET_RT_IFLIST2 6

#pragma GCC poison accept4 SOCK_CLOEXEC SOCK_NONBLOCK
