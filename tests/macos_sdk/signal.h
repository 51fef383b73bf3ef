// Declaration-only stand-in for Apple's <signal.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md): glibc's header, with the waits for a queued signal
// that macOS does not offer poisoned.
#pragma once

#include_next <signal.h>

#pragma GCC poison sigtimedwait sigwaitinfo
