// The property lists macOS tools and files hand the agent, read into what it needs of them.
// Pure, so they are fuzzed on any system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/login_sessions.h"

namespace tavo::platform::macos_plist {

// The console user in the output of `ioreg -n Root -d1 -a` (a registry entry, or an array of
// them): the first user with a name in an entry's IOConsoleUsers array. An empty session when
// there is none or the text is no property list.
ConsoleSession console_session_of(std::string_view ioreg_output);

// The Label of a launchd job file (XML or binary property list): "" when it has no text Label,
// absent when the data is no property list.
std::optional<std::string> job_label_of(std::string_view job_file);

}  // namespace tavo::platform::macos_plist
