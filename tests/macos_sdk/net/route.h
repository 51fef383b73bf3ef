// Declaration-only stand-in for Apple's <net/route.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md). It replaces glibc's header of that name, which
// describes Linux's routing ioctls instead. Only what our code uses: message types.
#pragma once

#define RTM_IFINFO 0xe
#define RTM_IFINFO2 0x12
