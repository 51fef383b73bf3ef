/*
 * Keeps a small JSON record of the current action and its announced end, and judges from it
 * whether the service still makes progress. The service side writes and deletes the record through
 * WatchdogFile, which leaves a protected entry alone until its end has passed. The checker side
 * enters at run_watchdog_check, which reads the same file through check_watchdog_file, logs the
 * verdict and, if needed, stops and starts the service. The two sides share only the file, so its
 * name, its field names and its time format must stay in step.
 */
#include "core/watchdog.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json_parse.h"
#include "common/time_format.h"
#include "config/config_store.h"
#include "platform/file_stream.h"
#include "platform/files.h"

namespace tavo::core {

namespace {

// Grace period the checker grants after end_ts; protection of an entry does not use it and ends
// exactly at end_ts.
constexpr auto kOutdatedAfter = std::chrono::minutes(5);

bool is_protected_phase(const std::string& action) {
  return action == "update" || action == "reboot" || action == "restart";
}

// Gives nothing only when the file can't be opened. An empty file gives an empty string, which
// then fails in the JSON parser.
std::optional<std::string> read_text(const std::filesystem::path& file) {
  platform::InputFile in(file);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing field and one that isn't a string both come back as empty text, so callers need a
// single check.
std::string text_field(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The elapsed time the way the checker has always written it: "[D day[s], ]H:MM:SS[.ffffff]".
std::string format_elapsed(std::chrono::microseconds elapsed) {
  // The sign is split off first so that division and remainder work on a positive count. For
  // example, 90061500000 microseconds leave 1 day and 3661 seconds plus 500000 microseconds,
  // giving "1 day, 1:01:01.500000".
  bool negative = elapsed.count() < 0;
  auto us = negative ? -elapsed.count() : elapsed.count();
  int64_t days = us / 86400000000LL;
  us %= 86400000000LL;
  int64_t secs = us / 1000000, micros = us % 1000000;
  std::string out;
  if (days) out = fmt::format("{}{} day{}, ", negative ? "-" : "", days, days == 1 ? "" : "s");
  out += fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (micros) out += fmt::format(".{:06}", micros);
  return out;
}

// "YYYY-MM-DD HH:MM:SS.ffffff" in local time.
std::string log_time(WallTime t) {
  // Index 10 is the separator between the ten characters of the date and the time.
  auto iso = local_iso(t);
  iso[10] = ' ';
  return iso;
}

void append_watchdog_log(const std::filesystem::path& root, const std::string& line) {
  auto dir = root / "log";
  (void)config::create_directory_if_not_exists(dir);
  platform::OutputFile out(dir / "watchdog.log", platform::OutputFile::kAppend);
  out << line << "\n";
}

}  // namespace

// The clock is held by reference and must outlive this object. default_seconds is called at each
// write without a duration, so a changed poll interval takes effect with the next entry.
WatchdogFile::WatchdogFile(std::filesystem::path agent_root, Clock& clock,
                           std::function<int()> default_seconds)
    : file_(agent_root / WATCHDOG_FILE),
      clock_(clock),
      default_seconds_(std::move(default_seconds)) {}

// True only while a protected action has an end_ts that is not yet past. A missing, unparseable or
// incomplete file protects nothing, so a damaged record can't block later writes.
bool WatchdogFile::do_not_touch_watchdog_file() const {
  auto text = read_text(file_);
  if (!text) return false;
  nlohmann::json doc;
  try {
    doc = parse_json_or_throw(*text);
    if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& ex) {
    spdlog::error("unable to parse watchdog file {} {}", file_.string(), ex.what());
    return false;
  }
  auto action = text_field(doc, "action");
  if (!is_protected_phase(action)) return false;
  auto end_text = text_field(doc, "end_ts");
  auto end = parse_iso(end_text);
  if (end_text.empty() || !end) {
    spdlog::debug("do_not_touch_watchdog_file: no end_ts found");
    return false;
  }
  if (*end >= clock_.now()) {
    spdlog::debug("do_not_touch_watchdog_file: action {} is still running", action);
    return true;
  }
  spdlog::debug("do_not_touch_watchdog_file: action {} has ended", action);
  return false;
}

void WatchdogFile::update_watchdog_file(const std::string& phase, std::optional<int> seconds) {
  // This also holds back a new protected phase: while "update" is running, a "restart" entry is
  // not written.
  if (do_not_touch_watchdog_file()) {
    spdlog::info("skip updating watchdog file, action is still running");
    return;
  }
  auto now = clock_.now();
  // The ordered type keeps the fields in insertion order in the written text.
  nlohmann::ordered_json entry;
  entry["ts"] = local_iso(now);
  entry["action"] = phase;
  entry["end_ts"] = local_iso(now + Seconds(seconds.value_or(default_seconds_())));
  using std::filesystem::perms;
  // Written before every job and poll, so not flushed to disk: after a crash of the machine
  // the time in it has passed anyway, and an empty file counts as outdated as well.
  auto status = platform::write_file_atomically(
      file_, entry.dump(2),
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
      platform::Durability::kReadersOnly);
  if (!status.ok()) {
    // Leaving out the first letter matches both "Permission" and "permission".
    if (status.message().find("ermission") != std::string::npos) {
      spdlog::warn("permission denied writing watchdog file {} {}", file_.string(),
                   status.message());
    } else {
      spdlog::error("unable to write watchdog file {} {}", file_.string(), status.message());
    }
  }
}

void WatchdogFile::delete_watchdog_file() {
  std::error_code ec;
  // A missing file counts as restart_needed for the checker, so a running protected action must
  // keep its entry.
  if (!std::filesystem::exists(file_, ec) || do_not_touch_watchdog_file()) return;
  spdlog::info("deleting watchdog file {}", file_.string());
  std::filesystem::remove(file_, ec);
  if (ec == std::errc::permission_denied) {
    spdlog::warn("permission denied deleting watchdog file {} {}", file_.string(), ec.message());
  } else if (ec) {
    spdlog::error("unable to delete watchdog file {} {}", file_.string(), ec.message());
  }
}

// Turns the file into a verdict without changing it. Missing, unparseable and outdated files ask
// for a restart; content holds the raw text whenever the file could be read.
WatchdogCheck check_watchdog_file(const std::filesystem::path& file, const Clock& clock) {
  WatchdogCheck check;
  auto text = read_text(file);
  if (!text) {
    check.message = fmt::format("file {} does not exists", file.string());
    spdlog::warn(check.message);
    check.restart_needed = true;
    return check;
  }
  check.content = *text;
  nlohmann::json doc;
  try {
    doc = parse_json_or_throw(*text);
  } catch (const std::exception& ex) {
    // A file nobody can read tells nothing about the service: treat it like a missing one.
    check.message = fmt::format("unable to parse watchdog file {} {}", file.string(), ex.what());
    spdlog::warn(check.message);
    check.restart_needed = true;
    return check;
  }
  auto end_text = doc.is_object() ? text_field(doc, "end_ts") : std::string();
  if (end_text.empty()) return check;
  auto end = parse_iso(end_text);
  auto action = text_field(doc, "action");
  auto now = clock.now();
  // The comparison is strict: with an end_ts of 12:00:00 the entry is OK at 12:04:59 and outdated
  // from 12:05:00. An end_ts that can't be parsed falls through to outdated as well.
  if (end && now - kOutdatedAfter < *end) {
    spdlog::info("OK {} end_ts: {}", action, end_text);
    check.message = "OK";
    return check;
  }
  spdlog::info("outdated");
  check.restart_needed = true;
  // Without a parsed end there is nothing to subtract, so the message shows "0:00:00".
  auto elapsed = end ? std::chrono::duration_cast<std::chrono::microseconds>(now - *end)
                     : std::chrono::microseconds(0);
  check.message = fmt::format("{}: action {} outdated since {}, {}", local_iso(now), action,
                              end_text, format_elapsed(elapsed));
  return check;
}

// Blocks for the whole restart sequence, since each wait runs on the given clock. env.clock and
// env.service must be set; report_message may be empty.
void run_watchdog_check(const CheckerEnvironment& env, const std::string& trigger) {
  Clock& clock = *env.clock;
  auto version_file = env.agent_root / "version.txt";
  std::error_code ec;
  // A recently changed version file puts the check off before anything is logged to watchdog.log.
  // If its time can't be read, the check goes ahead.
  auto mtime = std::filesystem::last_write_time(version_file, ec);
  if (!ec) {
    auto modified = std::chrono::file_clock::to_sys(mtime);
    if (clock.now() - modified < std::chrono::hours(1)) {
      spdlog::warn("version file {} is younger than 1 hour, do not start watchdog yet",
                   version_file.string());
      return;
    }
  }
  spdlog::info("check watchdog started: {}", trigger);
  auto watchdog_file = env.agent_root / WATCHDOG_FILE;
  auto check = check_watchdog_file(watchdog_file, clock);
  // Logged before the early return, so healthy checks leave a line too.
  append_watchdog_log(env.agent_root, log_time(clock.now()) + " " + trigger + " " + check.message);
  if (!check.restart_needed) return;

  spdlog::warn("try to start service. reason: {}", check.message);
  if (env.report_message) env.report_message("Watchdog try to restart service. " + check.message);

  auto opened = env.service->open();
  if (!opened.ok()) {
    spdlog::critical("{}", opened.message());
    append_watchdog_log(env.agent_root, "error stopping Service " + opened.message());
    clock.sleep_for(Seconds(120));
    spdlog::info("check watchdog finished");
    return;
  }
  if (!env.service->is_stopped()) {
    spdlog::info("Service is running, stop service first");
    // Killing the processes is the fallback for a failed stop; the start attempts follow either
    // way.
    if (env.service->stop().ok()) {
      spdlog::info("service stopped");
    } else {
      spdlog::info("Unable to stop service, try to kill processes");
      env.service->kill_processes();
    }
  }
  clock.sleep_for(Seconds(120));
  bool started = false;
  // Each round waits 10 and then 50 seconds, so ten failed rounds take ten minutes on top of the
  // two-minute pause. A failed start doesn't cut its round short, because the state is still
  // queried afterwards.
  for (int attempt = 0; attempt < 10 && !started; ++attempt) {
    auto start = env.service->start();
    if (!start.ok()) {
      spdlog::critical("{}", start.message());
      append_watchdog_log(env.agent_root, "error starting Service " + start.message());
    }
    clock.sleep_for(Seconds(10));
    if (env.service->is_running()) {
      started = true;
      spdlog::info("Service {} started successfully", "TAVO-Agent");
      append_watchdog_log(env.agent_root, "Service started successfully");
    }
    clock.sleep_for(Seconds(50));
    auto again = check_watchdog_file(watchdog_file, clock);
    // Either sign of success ends the loop: the service reported as running, or a current watchdog
    // file even when it was not.
    if (!again.restart_needed) {
      spdlog::info("watchdog file is OK");
      append_watchdog_log(env.agent_root, "watchdog file is OK");
      started = true;
    } else {
      spdlog::warn("watchdog file is not OK, {}", again.message);
    }
  }
  spdlog::info("check watchdog finished");
}

}  // namespace tavo::core
