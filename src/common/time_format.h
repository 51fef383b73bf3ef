// Time stamps as the agent writes them.
//
//   local_iso(now)        -> "2026-12-15T11:12:13.123456"   (local time, no offset)
//   utc_iso(now)          -> "2026-12-15T11:12:13.123456+00:00"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace tavo {

std::string local_iso(WallTime t);
std::string utc_iso(WallTime t);
// Local time with its offset, e.g. "2026-12-15T12:12:13.123456+01:00".
std::string local_iso_with_offset(WallTime t);
// Reads ISO-8601 with 0 to 6 fraction digits and "Z", an offset, or none (local time). Refuses
// fields out of their range and times a WallTime cannot hold (before 1677-09-21 or after
// 2262-04-11).
std::optional<WallTime> parse_iso(std::string_view text);

}  // namespace tavo
