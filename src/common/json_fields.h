// Reading values of the server's JSON records (action records, answers, token claims), where a
// field may be missing, null, of another type than expected, or a number of any size.
//
// Every number from the server becomes an integer through `to_integer` with the field's rule,
// which says what range and which spellings are allowed; nothing out of range reaches integer
// arithmetic or a time point.
//
//   auto seconds = to_integer(record["sleepTime"], kSleepTimeRule);   // error text when refused
//   if (truthy(record["disable_logging"])) ...                         // the one truth rule
//   std::string command = string_field(record, "command");             // "" unless a text
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace tavo {

struct IntRange {
  std::int64_t min;
  std::int64_t max;
};

// How a server number may be written for one field, and the range it must lie in.
struct NumberRule {
  IntRange range;
  // A float with a fraction is cut toward zero; without this only whole floats (7.0) count.
  bool truncate_fraction = false;
  // A float counts at all; otherwise only JSON integers do.
  bool allow_float = true;
  // A text of a decimal whole number ("42", "-3") counts.
  bool allow_text = false;
};

inline constexpr IntRange kInt32Range{std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()};
inline constexpr IntRange kInt64Range{std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()};
// Seconds since the epoch from 1970 to what a WallTime (nanoseconds in 64 bits) holds, about
// 2262, with a second to spare. Nothing earlier is a real server time, and from 1970 on the
// distance to now (remaining token life, say) cannot overflow either way.
inline constexpr IntRange kEpochSecondsRange{
    0, std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1};

// Job and action identifiers: JSON integers only, as the server writes them; a float or a
// text would name a different work directory or result address than the number it spells.
inline constexpr NumberRule kIdRule{kInt64Range, false, false, false};
// Seconds of an action's time budget, of the poll interval, of a sleep: 32 bits hold 68 years,
// and every deadline, watchdog duration and wait computed from them stays far from overflow.
inline constexpr NumberRule kDurationRule{kInt32Range, false, true, false};
// `sleepTime` as the sleep action has always read it: fractions cut, decimal text allowed.
inline constexpr NumberRule kSleepTimeRule{kInt32Range, true, true, true};
// A time in seconds since the epoch (a token's `exp`): fractions cut.
inline constexpr NumberRule kEpochSecondsRule{kEpochSecondsRange, true, true, false};

namespace internal {
StatusOr<std::int64_t> checked_integer(std::int64_t value, const NumberRule& rule);
StatusOr<std::int64_t> checked_integer(std::uint64_t value, const NumberRule& rule);
StatusOr<std::int64_t> checked_integer(double value, const NumberRule& rule);
StatusOr<std::int64_t> checked_integer(std::string_view text, const NumberRule& rule);
Status not_a_number(const std::string& shown);
// A value as an error text shows it: its JSON, shortened.
std::string shown(const nlohmann::ordered_json& value);
std::string shown(const nlohmann::json& value);
}  // namespace internal

// The one conversion of a server number: an integer within `rule`, or an error text that shows
// the value and the allowed range.
template <class Json>
StatusOr<std::int64_t> to_integer(const Json& value, const NumberRule& rule) {
  if (value.is_number_unsigned()) {
    return internal::checked_integer(value.template get<std::uint64_t>(), rule);
  }
  if (value.is_number_integer()) {
    return internal::checked_integer(value.template get<std::int64_t>(), rule);
  }
  if (value.is_number_float() && rule.allow_float) {
    return internal::checked_integer(value.template get<double>(), rule);
  }
  if (value.is_string() && rule.allow_text) {
    return internal::checked_integer(value.template get_ref<const typename Json::string_t&>(),
                                     rule);
  }
  return internal::not_a_number(internal::shown(value));
}

// A time given as seconds since the epoch, fractions kept; refused outside what WallTime holds.
template <class Json>
StatusOr<WallTime> epoch_time(const Json& value) {
  auto seconds = to_integer(value, kEpochSecondsRule);
  if (!seconds.ok()) return seconds.status();
  WallTime time{std::chrono::seconds(*seconds)};
  if (value.is_number_float()) {
    // Less than a second either way: at the top the range leaves a second to spare, and a
    // fraction below 0 lands at most a second before 1970.
    double fraction = value.template get<double>() - static_cast<double>(*seconds);
    time += std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(fraction));
  }
  return time;
}

// Truth as the server's records and answers mean it, the same for every flag: false, null, 0,
// 0.0, "" and empty lists and maps are false, everything else is true (so the text "false" is
// true: a flag that asks for less logging errs on the quiet side).
template <class Json>
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.template get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.template get<double>() != 0.0;
  // A JSON text counts as one value to json::empty(); its characters are what matter here.
  if (value.is_string()) return !value.template get_ref<const typename Json::string_t&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;  // null, discarded
}

// The field's text, or empty text when it is missing or not a text.
std::string string_field(const nlohmann::ordered_json& record, std::string_view key);

// The field as an integer of any spelling within 64 bits (fractions cut, decimal text read);
// `fallback` when it is missing or cannot be read as one.
long long integer_field(const nlohmann::ordered_json& record, std::string_view key,
                        long long fallback = 0);

}  // namespace tavo
