// Declaration-only stand-in for Apple's <mach-o/dyld.h>, for type-checking the macOS sources
// on Linux (see tests/macos_sdk/README.md). Only what our code uses.
#pragma once

#include <stdint.h>

extern "C" {

// 0 and the path in `buf`, or -1 with the size needed in `*bufsize`.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

}  // extern "C"
