// Declaration-only stand-in for Apple's <sys/sysctl.h> (glibc has none), for type-checking
// the macOS sources on Linux (see tests/macos_sdk/README.md). Only what our code uses.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

extern "C" {

int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

}  // extern "C"

#define CTL_KERN 1
#define CTL_NET 4
#define KERN_BOOTTIME 21  // struct timeval

// The answer of "vm.swapusage", in bytes.
struct xsw_usage {
  uint64_t xsu_total;
  uint64_t xsu_avail;
  uint64_t xsu_used;
  uint32_t xsu_pagesize;
  int xsu_encrypted;
};
