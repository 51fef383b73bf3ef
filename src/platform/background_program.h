// Starting a program that outlives whoever started it: a background start of the execute
// action must survive the kill of the action process together with everything below it.
//
// The program is no descendant of this process: an intermediate child starts it in a session of
// its own and ends at once, so the system adopts it. Under systemd it also leaves the agent's
// service (see platform/service_manager.h). It inherits the three standard descriptors and
// nothing else of the agent, and starts with default signal handling.
//
//   auto pid = start_background_program({"/usr/bin/sleep", "600"});
//   if (!pid.ok()) spdlog::error("{}", pid.message());
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavo::platform {

// argv[0] is the program's path, not searched. `environment` ("NAME=value" entries) replaces
// the inherited one when given. Fails with the system's error text when the program cannot be
// started (as `Subprocess::start` words it).
StatusOr<pid_t> start_background_program(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace tavo::platform
