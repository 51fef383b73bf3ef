// Login records (utmpx) turned into the logins they describe.
#pragma once

#include <utmpx.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_sessions.h"

namespace tavo::platform::linux_utmp {

// When the terminal named by a record's line last saw input; absent when it cannot be told.
using LastInput = std::function<std::optional<WallTime>(const std::string& line)>;

// The logins among `records`, in file order. A user-process record is a login on its line; a
// later dead-process record of the same line ends it, as a file that is only appended to (wtmp)
// says it.
std::vector<LoginLine> login_lines(const std::vector<utmpx>& records, WallTime now,
                                   const LastInput& last_input);

// A line of the machine's own screen and keyboard: "console", a virtual terminal "ttyN", a
// local display ":0" or a seat "seat0".
bool is_console_line(std::string_view line);

}  // namespace tavo::platform::linux_utmp
