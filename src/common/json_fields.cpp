/*
 * Turns numbers of several JSON representations into range-checked 64-bit integers and reads
 * single fields with a default. Each checked_integer() overload first makes sure that its value
 * fits int64, then leaves the rule's own range to in_range(). Refusals carry an error text with
 * the value as shown in JSON; string_field() and integer_field() swallow them and return the
 * default.
 */
#include "common/json_fields.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include "common/encoding.h"
#include "common/time_format.h"

namespace tavo {

namespace internal {

namespace {

// 2^63 as a double: every double below it and at or above -2^63 converts to int64 exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

Status out_of_range(const std::string& shown, const NumberRule& rule) {
  return Status::Error(
      fmt::format("{} is not a whole number from {} to {}", shown, rule.range.min, rule.range.max));
}

StatusOr<std::int64_t> in_range(std::int64_t value, const std::string& shown,
                                const NumberRule& rule) {
  if (value < rule.range.min || value > rule.range.max) return out_of_range(shown, rule);
  return value;
}

}  // namespace

StatusOr<std::int64_t> checked_integer(std::int64_t value, const NumberRule& rule) {
  return in_range(value, std::to_string(value), rule);
}

StatusOr<std::int64_t> checked_integer(std::uint64_t value, const NumberRule& rule) {
  // Checked before the cast: 9223372036854775808 would otherwise turn negative and could pass as
  // in range.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return out_of_range(std::to_string(value), rule);
  }
  return in_range(static_cast<std::int64_t>(value), std::to_string(value), rule);
}

StatusOr<std::int64_t> checked_integer(double value, const NumberRule& rule) {
  std::string shown = nlohmann::json(value).dump();
  if (!std::isfinite(value)) return out_of_range(shown, rule);
  double whole = std::trunc(value);
  // 7.0 passes under any rule that covers 7, while 7.9 becomes 7 and -7.9 becomes -7 only where
  // the rule cuts fractions.
  if (whole != value && !rule.truncate_fraction) return out_of_range(shown, rule);
  // Converting a double outside int64 is undefined, so this comes before the cast. The upper bound
  // is exclusive because 2^63 itself no longer fits.
  if (whole < -kTwoTo63 || whole >= kTwoTo63) return out_of_range(shown, rule);
  return in_range(static_cast<std::int64_t>(whole), shown, rule);
}

StatusOr<std::int64_t> checked_integer(std::string_view text, const NumberRule& rule) {
  // Qualified because the local variable hides the function of the same name.
  std::string shown = internal::shown(nlohmann::json(text));
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading space or '+', and `stop` must reach the end, so "42" and "-3" pass
  // while "42x", " 42" and "4.5" are refused.
  if (text.empty() || error != std::errc() || stop != end) return out_of_range(shown, rule);
  return in_range(value, shown, rule);
}

std::string shown(const nlohmann::ordered_json& value) {
  // Without the replace handler, dump() throws on text that is not valid UTF-8, and building an
  // error message would itself fail.
  return shortened(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string shown(const nlohmann::json& value) {
  return shortened(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Status not_a_number(const std::string& shown) {
  return Status::Error(fmt::format("{} is not a number", shown));
}

}  // namespace internal

std::string string_field(const nlohmann::ordered_json& record, std::string_view key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long integer_field(const nlohmann::ordered_json& record, std::string_view key,
                        long long fallback) {
  static constexpr NumberRule kAnySpelling{kInt64Range, true, true, true};
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  // 7.9 gives 7 and "42" gives 42; null, true, "4.5" and 1e30 give the fallback.
  return to_integer(*it, kAnySpelling).value_or(fallback);
}

}  // namespace tavo
