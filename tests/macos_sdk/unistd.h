// Declaration-only stand-in for Apple's <unistd.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md): glibc's header, with glibc's descriptor calls that
// macOS does not offer poisoned.
#pragma once

#include_next <unistd.h>

#pragma GCC poison pipe2 dup3 close_range gettid
