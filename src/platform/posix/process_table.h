// What each system provides for the process-tree kill: a snapshot of the live processes
// with their parents. Private to the platform component.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/process_tree.h"

namespace tavo::platform::internal {

struct ProcessEntry {
  ProcessIdentity id;
  pid_t ppid = -1;
};

// Every live process (zombies excluded).
std::vector<ProcessEntry> list_processes();

}  // namespace tavo::platform::internal
