// The local time zone as the system has it configured.
//
//   LocalZone zone = local_time_zone();   // {"CET", 3600, "Europe/Vienna"}
#pragma once

#include <optional>
#include <string>

namespace tavo::platform {

struct LocalZone {
  std::string abbreviation;                // of the zone at this moment, e.g. "CEST"
  std::optional<long> utc_offset_seconds;  // east of UTC
  std::optional<std::string> iana_name;    // e.g. "Europe/Vienna"; absent when unknown
};

LocalZone local_time_zone();

}  // namespace tavo::platform
