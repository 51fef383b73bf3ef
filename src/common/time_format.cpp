#include "common/time_format.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <regex>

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

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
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
  const int year = std::stoi(m[1]);
  const int month = std::stoi(m[2]);
  const int day = std::stoi(m[3]);
  const int hour = std::stoi(m[4]);
  const int minute = std::stoi(m[5]);
  const int second = std::stoi(m[6]);
  // timegm and mktime would quietly roll "13-45T25:61" over into another date.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  long micros = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.append(6 - frac.size(), '0');
    micros = std::stol(frac);
  }
  std::int64_t secs;
  if (m[8].matched) {
    secs = timegm(&tm);
    std::string zone = m[8].str();
    if (zone != "Z") {
      int sign = zone[0] == '-' ? -1 : 1;
      std::string digits;
      for (char c : zone.substr(1)) {
        if (c != ':') digits.push_back(c);
      }
      const int offset_hours = std::stoi(digits.substr(0, 2));
      const int offset_minutes = std::stoi(digits.substr(2, 2));
      if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
      secs -= sign * (offset_hours * 3600 + offset_minutes * 60);
    }
  } else {
    tm.tm_isdst = -1;
    errno = 0;
    secs = mktime(&tm);
    if (secs == -1 && errno != 0) return std::nullopt;
  }
  // WallTime counts nanoseconds in 64 bits, which reaches only from 1677-09-21 to 2262-04-11;
  // anything outside would wrap around into a time nobody wrote. Four-digit years keep `secs`
  // small enough for the microsecond count below.
  constexpr std::int64_t kMinMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(WallTime::duration::min()).count();
  constexpr std::int64_t kMaxMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(WallTime::duration::max()).count();
  const std::int64_t total = secs * 1000000 + micros;
  if (total < kMinMicros || total > kMaxMicros) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::microseconds(total)));
}

}  // namespace tavo
