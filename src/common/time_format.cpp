/*
 * Turns WallTime stamps into ISO text and back, to the microsecond. The writers call split for
 * whole seconds and a rest that is never negative, break the seconds down with localtime_r or
 * gmtime_r, and share one format for the digits. In the other direction scan_iso checks only the
 * shape of the text, while parse_iso checks the ranges, converts to seconds since the epoch and
 * refuses what a WallTime cannot hold.
 */
#include "common/time_format.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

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
  // Division rounds toward zero, so a time before 1970 can leave a negative rest. One microsecond
  // before the epoch splits into 0 and -1 at first, which becomes -1 second and 999999
  // microseconds here.
  if (rest < 0) {
    rest += 1000000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<long>(rest)};
}

// The month must be 1 to 12 because it indexes the table. February has 29 days in 2000 but 28 in
// 1900.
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
  // The sign is taken off before the division, which would otherwise give negative parts: -12600
  // seconds prints as "-03:30".
  if (offset < 0) offset = -offset;
  return format(tm, micros) + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

namespace {

// The parts of "YYYY-MM-DD[T ]hh:mm:ss[.f{1,6}][Z|+hh:mm|+hhmm]"; the whole text must be one.
struct IsoParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long micros = 0;
  bool has_zone = false;
  int zone_sign = 1, zone_hours = 0, zone_minutes = 0;
};

std::optional<IsoParts> scan_iso(std::string_view text) {
  std::size_t pos = 0;
  // Reads exactly `count` digits; on failure neither `pos` nor `out` has changed.
  auto digits = [&](std::size_t count, int& out) {
    if (text.size() - pos < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
  };
  auto literal = [&](std::string_view choices) {
    if (pos >= text.size() || choices.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };
  IsoParts p;
  if (!(digits(4, p.year) && literal("-") && digits(2, p.month) && literal("-") &&
        digits(2, p.day) && literal("T ") && digits(2, p.hour) && literal(":") &&
        digits(2, p.minute) && literal(":") && digits(2, p.second))) {
    return std::nullopt;
  }
  if (literal(".")) {
    int places = 0;
    for (; places < 6 && pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++places) {
      p.micros = p.micros * 10 + (text[pos++] - '0');
    }
    if (places == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" is read as 5 with one place and becomes
    // 500000.
    for (int i = places; i < 6; ++i) p.micros *= 10;
  }
  if (literal("Z")) {
    p.has_zone = true;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    p.has_zone = true;
    p.zone_sign = text[pos++] == '-' ? -1 : 1;
    if (!digits(2, p.zone_hours)) return std::nullopt;
    // The result is dropped because the colon is optional: "+0100" and "+01:00" read alike.
    literal(":");
    if (!digits(2, p.zone_minutes)) return std::nullopt;
  }
  // Text left over refuses the whole stamp, for example a seventh fraction digit.
  if (pos != text.size()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<WallTime> parse_iso(std::string_view text) {
  // A hand-written scan: compiling a regular expression costs a short-lived process (an action
  // child reads two times) more than the rest of the record's parsing.
  std::optional<IsoParts> parts = scan_iso(text);
  if (!parts) return std::nullopt;
  const auto [year, month, day, hour, minute, second, micros, has_zone, zone_sign, zone_hours,
              zone_minutes] = *parts;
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
  std::int64_t secs;
  if (has_zone) {
    secs = timegm(&tm);
    if (zone_hours > 23 || zone_minutes > 59) return std::nullopt;
    // Local time minus its offset is UTC: 12:00 at +01:00 loses 3600 seconds and becomes 11:00.
    secs -= zone_sign * (zone_hours * 3600 + zone_minutes * 60);
  } else {
    // A negative value leaves it to mktime to find out whether daylight saving time applies.
    tm.tm_isdst = -1;
    errno = 0;
    secs = mktime(&tm);
    // -1 is also the right answer for one second before the epoch, so errno, cleared above, has to
    // tell a failure apart.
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
  // Both limits were rounded toward zero, so a total between them fits the nanosecond count in the
  // cast below.
  if (total < kMinMicros || total > kMaxMicros) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::microseconds(total)));
}

}  // namespace tavo
