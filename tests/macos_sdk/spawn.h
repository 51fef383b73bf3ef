// Declaration-only stand-in for Apple's <spawn.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md): glibc's header plus Apple's extensions our code uses,
// with glibc's own extension that macOS lacks poisoned.
#pragma once

#include_next <spawn.h>

extern "C" {

// The child keeps `filedes` open although POSIX_SPAWN_CLOEXEC_DEFAULT closes the rest.
int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* file_actions, int filedes);

}  // extern "C"

// Every descriptor the file actions do not name is closed in the child.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

#pragma GCC poison posix_spawn_file_actions_addclosefrom_np
