/*
 * Parses the output of who -u into login lines. Each line is split into words, and the words are
 * read by position: user, terminal, month, day, time, idle time, process id and an optional host.
 * The stamps carry no year, so the caller's current time is used to work it out. Unreadable times
 * or ids do not discard a line; only too few columns do.
 */
#include "platform/macos/who_output.h"

#include <array>
#include <charconv>
#include <ctime>
#include <string>

namespace tavo::platform::macos_who {

namespace {

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The whole text must be a number that fits an int: "12" gives 12, while "12x" and "" give
// nothing.
std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<int, int>> hours_minutes(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // An empty half fails here, so the sign checks below do not read past the text.
  auto h = whole_number(text.substr(0, colon));
  auto m = whole_number(text.substr(colon + 1));
  // Digits only: from_chars would take a sign.
  if (!h || !m || text[0] == '-' || text[0] == '+' || text[colon + 1] == '-' ||
      text[colon + 1] == '+') {
    return std::nullopt;
  }
  return std::pair{*h, *m};
}

// The month counts from 0, as in std::tm, and the time is taken in the system's local zone.
std::optional<WallTime> local_time(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime rolls a day that the month lacks into the next month.
  if (t == -1 || tm.tm_mday != day || tm.tm_mon != month) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::optional<WallTime> parse_login_stamp(std::string_view month, std::string_view day,
                                          std::string_view time, WallTime now) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (kMonths[static_cast<size_t>(i)] == month) mon = i;
  }
  auto mday = whole_number(day);
  auto hm = hours_minutes(time);
  if (mon < 0 || !mday || *mday < 1 || *mday > 31 || !hm || hm->first > 23 || hm->second > 59) {
    return std::nullopt;
  }
  std::time_t now_t = std::chrono::system_clock::to_time_t(now);
  std::tm now_tm{};
  localtime_r(&now_t, &now_tm);
  int year = now_tm.tm_year + 1900;
  auto stamp = local_time(year, mon, *mday, hm->first, hm->second);
  // On 2 January 2025, "Dec 31" would first become 31 December 2025, more than a day ahead, so
  // 2024 is used. "Feb 29" read in 2025 also falls back to 2024, as 2025 lacks that day. The day
  // of slack keeps a stamp slightly ahead of the clock in this year.
  if (!stamp || *stamp > now + std::chrono::hours(24)) {
    stamp = local_time(year - 1, mon, *mday, hm->first, hm->second);
  }
  return stamp;
}

std::optional<std::int64_t> parse_idle(std::string_view column) {
  // A dot marks a terminal used within the last minute, so it counts as zero idle seconds. "01:30"
  // gives 5400, and "old", for more than a day, gives nothing.
  if (column.empty() || column == ".") return 0;
  auto hm = hours_minutes(column);
  if (!hm) return std::nullopt;
  return std::int64_t{hm->first} * 3600 + std::int64_t{hm->second} * 60;
}

std::vector<LoginLine> parse_who_u(std::string_view text, WallTime now) {
  std::vector<LoginLine> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto cols = columns(line);
    // The process id is the seventh word, so shorter lines cannot be read by position.
    if (cols.size() < 7) continue;
    LoginLine login;
    login.username = std::string(cols[0]);
    login.terminal = std::string(cols[1]);
    login.is_console = cols[1] == "console";
    login.logon_time = parse_login_stamp(cols[2], cols[3], cols[4], now);
    login.idle_seconds = parse_idle(cols[5]);
    login.login_pid = whole_number(cols[6]).value_or(0);
    if (cols.size() > 7 && cols[7].starts_with("(")) {
      std::string host;
      // A host containing spaces was split into several words, so they are joined again: "(my",
      // "host)" becomes "(my host)", and then "my host" without its parentheses.
      for (size_t i = 7; i < cols.size(); ++i) {
        if (!host.empty()) host += ' ';
        host += cols[i];
      }
      auto first = host.find_first_not_of("()");
      auto last = host.find_last_not_of("()");
      login.remote_host = first == std::string::npos ? "" : host.substr(first, last - first + 1);
    }
    lines.push_back(std::move(login));
  }
  return lines;
}

}  // namespace tavo::platform::macos_who
