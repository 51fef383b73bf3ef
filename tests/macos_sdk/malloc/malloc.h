// Declaration-only stand-in for Apple's <malloc/malloc.h>, for type-checking the macOS sources
// on Linux (see tests/macos_sdk/README.md). Only what our code uses.
#pragma once

#include <stddef.h>

extern "C" {

typedef struct _malloc_zone_t malloc_zone_t;
// A null zone means every zone; a goal of 0 asks for as much as can be given back.
size_t malloc_zone_pressure_relief(malloc_zone_t* zone, size_t goal);

}  // extern "C"
