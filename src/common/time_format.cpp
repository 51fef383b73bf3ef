#include "common/time_format.h"

#include <ctime>
#include <regex>

#include <fmt/format.h>

namespace tavo {

namespace {

std::string format(const std::tm& tm, long micros) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::pair<std::time_t, long> split(WallTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = us / 1000000;
  auto rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<long>(rest)};
}

}  // namespace

std::string local_iso(WallTime t) {
  auto [secs, micros] = split(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format(tm, micros);
}

std::string utc_iso(WallTime t) {
  auto [secs, micros] = split(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format(tm, micros) + "+00:00";
}

std::string local_iso_with_offset(WallTime t) {
  auto [secs, micros] = split(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return format(tm, micros) + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

std::optional<WallTime> parse_iso(std::string_view text) {
  static const std::regex kIso(
      R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?(Z|[+-]\d{2}:?\d{2})?)");
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, kIso)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  long micros = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.append(6 - frac.size(), '0');
    micros = std::stol(frac);
  }
  std::time_t secs;
  if (m[8].matched) {
    secs = timegm(&tm);
    std::string zone = m[8].str();
    if (zone != "Z") {
      int sign = zone[0] == '-' ? -1 : 1;
      std::string digits;
      for (char c : zone.substr(1)) {
        if (c != ':') digits.push_back(c);
      }
      int offset = std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2, 2)) * 60;
      secs -= sign * offset;
    }
  } else {
    tm.tm_isdst = -1;
    secs = mktime(&tm);
  }
  // Years the pattern allows (up to 9999) lie beyond what WallTime holds (about 1678 to 2262):
  // such a time is as unreadable as a malformed one, rather than an overflow.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max());
  if (secs >= kLimit.count() || secs <= -kLimit.count()) return std::nullopt;
  return WallTime(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
}

}  // namespace tavo
