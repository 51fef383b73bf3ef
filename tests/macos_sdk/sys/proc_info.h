// Declaration-only stand-in for Apple's <sys/proc_info.h>, for type-checking the macOS sources
// on Linux (see tests/macos_sdk/README.md). Only what our code uses: Apple's proc_bsdinfo has
// more members (ids, names, flags); these are the ones our code reads, with their types.
#pragma once

#include <stdint.h>
#include <sys/param.h>

#define PROC_PIDTBSDINFO 3

struct proc_bsdinfo {
  uint32_t pbi_status;
  uint32_t pbi_ppid;
  uint64_t pbi_start_tvsec;
  uint64_t pbi_start_tvusec;
};
