// Declaration-only stand-in for Apple's <fcntl.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md): glibc's header plus the macOS commands our code uses.
#pragma once

#include_next <fcntl.h>

// With 1, a write to the descriptor whose reader has gone fails with EPIPE and raises no
// SIGPIPE.
#define F_SETNOSIGPIPE 73
#define F_GETNOSIGPIPE 74
