// The descriptor table of this process, as the tests of the close-on-exec rule see it.
//
// Every descriptor the agent creates is close-on-exec from its creation, and every program it
// starts closes what it inherits beyond the descriptors it is given.
//
//   for (int fd : open_descriptors()) if (fd > 2 && !is_close_on_exec(fd)) ...;
#pragma once

#include <vector>

namespace tavo::platform {

// The descriptors this process has open, in increasing order.
std::vector<int> open_descriptors();

// True when `fd` is open and closed in the programs this process starts.
bool is_close_on_exec(int fd);

}  // namespace tavo::platform
