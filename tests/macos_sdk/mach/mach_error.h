// Declaration-only stand-in for Apple's <mach/mach_error.h>, for type-checking the macOS
// sources on Linux (see tests/macos_sdk/README.md). Only what our code uses.
#pragma once

#include <mach/mach.h>

extern "C" {

typedef kern_return_t mach_error_t;
char* mach_error_string(mach_error_t error_value);

}  // extern "C"
