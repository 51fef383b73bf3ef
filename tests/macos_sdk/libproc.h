// Declaration-only stand-in for Apple's <libproc.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md). Only what our code uses.
#pragma once

#include <stdint.h>
#include <sys/proc_info.h>

extern "C" {

// Each answers with the number of bytes (proc_pidinfo) or ids (proc_listallpids) written,
// or 0 / a negative number on failure.
int proc_listallpids(void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_name(int pid, void* buffer, uint32_t buffersize);

}  // extern "C"
