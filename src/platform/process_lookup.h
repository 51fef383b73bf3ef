// Finding a running process by the name the system lists it under: the executable's name,
// compared exactly and with case.
//
//   if (auto p = first_process_named("backup-tool")) kill_if_same(*p);
//
// The identity carries the start time, so a later signal through kill_if_same reaches this
// very process or none, even when its id has been reused in between.
#pragma once

#include <optional>
#include <string_view>

#include "platform/process_tree.h"

namespace tavo::platform {

// The first live process of that name in the system's listing order (zombies excluded).
std::optional<ProcessIdentity> first_process_named(std::string_view name);

}  // namespace tavo::platform
