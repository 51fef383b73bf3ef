// The output of macOS's `who -u` read into login lines. Pure, so it is tested on any system.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/login_sessions.h"

namespace tavo::platform::macos_who {

// Lines "NAME LINE Mon DD HH:MM IDLE PID [(HOST)]"; a line of fewer than seven columns is
// skipped. The stamp has no year: it is taken in the current local year, or the previous one
// when that would put the login more than a day after `now`.
std::vector<LoginLine> parse_who_u(std::string_view text, WallTime now);

// "Mon DD HH:MM" as local time near `now`; absent when it cannot be read.
std::optional<WallTime> parse_login_stamp(std::string_view month, std::string_view day,
                                          std::string_view time, WallTime now);

// The idle column: "." (active now) 0, "old" absent, "H:MM" in seconds, anything else absent.
std::optional<std::int64_t> parse_idle(std::string_view column);

}  // namespace tavo::platform::macos_who
