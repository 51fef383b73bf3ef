// Declaration-only stand-in for Apple's <sys/proc.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md). Only what our code uses: the process states.
#pragma once

#define SIDL 1
#define SRUN 2
#define SSLEEP 3
#define SSTOP 4
#define SZOMB 5
