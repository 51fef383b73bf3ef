// Reading fields of the server's JSON records (action records, answers), where a field may be
// missing, null or of another type than expected.
//
//   std::string command = string_field(record, "command");          // "" unless a text
//   long long job = integer_field(record, "jobId");                  // 0 unless a number
//   Seconds delay = start_delay(record, clock);                      // executeAt - serverTime
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace tavo {

// The field's text, or empty text when it is missing or not a text.
std::string string_field(const nlohmann::ordered_json& record, std::string_view key);

// A whole number (a fraction is cut off), or a text of one; `fallback` otherwise, and for numbers
// outside the range of long long.
long long integer_field(const nlohmann::ordered_json& record, std::string_view key,
                        long long fallback = 0);

// An ISO-8601 time field, or now when it is missing or unreadable.
WallTime time_field_or_now(const nlohmann::ordered_json& record, std::string_view key,
                           const Clock& clock);

// How long after the server's answer an action should start: `executeAt` − `serverTime`, each
// taken as now when missing.
Seconds start_delay(const nlohmann::ordered_json& record, const Clock& clock);

}  // namespace tavo
