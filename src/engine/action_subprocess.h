// The action child: one process per action, started by a job handler with its inputs on the
// pipe (server configuration, action record, access token, running-jobs list) and the two
// shared integers. It logs as "subprocess_actions", cleans old work directories, works in the
// job's work directory, dispatches the record and sends the final result.
#pragma once

#include "platform/child_process.h"

namespace tavo::engine {

inline constexpr const char* kActionsMode = "actions";

// Result flag and child state values of the shared integers.
inline constexpr int kResultNotSent = 1;
inline constexpr int kResultSent = 2;
inline constexpr int kChildStarting = 0;
inline constexpr int kChildRunning = 1;
inline constexpr int kChildResultSent = 2;
inline constexpr int kChildFinished = 3;
// The action is done and its result spooled; the child is sending it. The handler's budget
// never cuts this short: the real result wins over a kill report.
inline constexpr int kChildDelivering = 4;

int action_subprocess(platform::ChildContext& ctx);

// Registers the "actions" child mode with the process entry.
void register_action_mode();

}  // namespace tavo::engine
