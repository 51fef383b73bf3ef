// Names of the agent's threads as the DEBUG log files show them.
// The main thread is "MainThread"; others set their name once when they start.
#pragma once

#include <string>

namespace tavo {

void set_thread_name(const std::string& name);
const std::string& thread_name();

}  // namespace tavo
