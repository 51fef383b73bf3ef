// Declaration-only stand-in for Apple's <sys/param.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md): glibc's header plus what macOS defines there besides.
#pragma once

#include_next <sys/param.h>

// Length of a command name, without its terminating null.
#define MAXCOMLEN 16
