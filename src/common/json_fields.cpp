#include "common/json_fields.h"

#include <climits>
#include <cstdint>

#include "common/time_format.h"

namespace tavo {

std::string string_field(const nlohmann::ordered_json& record, std::string_view key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long integer_field(const nlohmann::ordered_json& record, std::string_view key,
                        long long fallback) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(LLONG_MAX) ? static_cast<long long>(value)
                                                          : fallback;
  }
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    // Converting a double outside the range of long long is undefined; 2^63 is exact as double.
    double value = it->get<double>();
    return value >= -0x1p63 && value < 0x1p63 ? static_cast<long long>(value) : fallback;
  }
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

WallTime time_field_or_now(const nlohmann::ordered_json& record, std::string_view key,
                           const Clock& clock) {
  auto it = record.find(key);
  if (it != record.end() && it->is_string()) {
    if (auto t = parse_iso(it->get<std::string>())) return *t;
  }
  return clock.now();
}

Seconds start_delay(const nlohmann::ordered_json& record, const Clock& clock) {
  return std::chrono::duration_cast<Seconds>(time_field_or_now(record, "executeAt", clock) -
                                             time_field_or_now(record, "serverTime", clock));
}

}  // namespace tavo
