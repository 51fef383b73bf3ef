// The running process itself: its id, its environment, the requests from outside to stop it,
// and its own end.
//
//   call_on_stop_request([&](int) { service.stop(); });   // first thing, before other threads
//   start ignore_broken_pipes();
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavo::platform {

int current_process_id();

// Sets a variable of this process's environment, which the programs it starts inherit.
void set_environment_variable(const std::string& name, const std::string& value);
void unset_environment_variable(const std::string& name);
// This process's environment as "NAME=value" entries.
std::vector<std::string> environment_entries();

// Each request from outside to stop this process (SIGTERM and SIGINT on POSIX) calls `on_stop`
// with the request's number (the signal on POSIX) on a thread of its own, in ordinary thread
// context rather than inside a signal handler. Call it before other threads start: the requests
// stay blocked in every thread started later.
void call_on_stop_request(std::function<void(int request)> on_stop);

// A write to a pipe or socket whose reader has gone fails with an error instead of ending the
// process.
void ignore_broken_pipes();

// Asks this process to end as a stop from outside would (SIGTERM on POSIX); returns at once.
void ask_this_process_to_end();

// Ends this process at once, without any clean-up (SIGKILL on POSIX).
void kill_this_process();

}  // namespace tavo::platform
