// Starting a system command that must outlive the agent's own process (a service manager
// asked to restart or remove the very service that asks).
//
//   auto s = run_detached({"/bin/systemctl", "--no-block", "restart", "tavo-agent.service"});
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace tavo::platform {

// Starts argv[0] (an absolute path) in a session of its own without waiting for it; the child
// is reaped in the background. Nothing but its arguments is handed over.
Status run_detached(const std::vector<std::string>& argv);

}  // namespace tavo::platform
