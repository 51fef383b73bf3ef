/*
 * Reads an action's JSON fields, then polls files or processes, describes files or writes one, and
 * hands the outcome back as an ActionResult. Each action checks its fields before it starts to
 * poll, walk or write, so an unreadable record ends with an error and no work done. Field readers
 * return a StatusOr whose text `unexpected` turns into the failed result; an expired wait goes
 * through `timed_out` instead. The waits and stop_process hold a GenericStatusScope while they
 * poll and take both elapsed time and pauses from the clock in ScriptEnv, through one Waiter per
 * call.
 */
#include "actions/script_actions.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "actions/checksums.h"
#include "actions/execute_action.h"
#include "actions/file_patterns.h"
#include "actions/generic_status_scope.h"
#include "common/digest.h"
#include "common/encoding.h"
#include "common/json_fields.h"
#include "common/time_format.h"
#include "platform/files.h"
#include "platform/process_lookup.h"

namespace tavo::actions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Seconds as the server writes them: whole or with a fraction (cut), or as decimal text.
constexpr NumberRule kSecondsRule{kInt32Range, true, true, true};
// Differs from kSecondsRule only in its range: a minSize may be above 2,147,483,647 bytes, which a
// 32-bit range would turn away.
constexpr NumberRule kCountRule{kInt64Range, true, true, true};
// Fixed pause between two kills in stop_process, which does not read `interval`.
constexpr std::chrono::seconds kStopProcessPause{1};

// Used for unreadable fields and also for a failed kill or file write, so all of these carry the
// same error code and differ only in the text.
ActionResult unexpected(const std::string& msg) {
  spdlog::error("{}", msg);
  return {.ok = false, .msg = msg, .error_code = ACTION_UNKNOWN_EXCEPTION};
}

// Logged as a warning and given its own error code, so a wait that ran out can be told from a
// record that could not be read.
ActionResult timed_out(const std::string& msg) {
  spdlog::warn("{}", msg);
  return {.ok = false, .msg = msg, .error_code = ACTION_EXECUTE_TIMEOUT};
}

// A whole number of the record; absent when missing or null, an error text when unreadable.
StatusOr<std::optional<std::int64_t>> number_of(const json& record, const char* key,
                                                const NumberRule& rule) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<std::int64_t>();
  auto value = to_integer(*it, rule);
  // The key goes in front of the reader's text, because the caller passes the message on without
  // saying which field it was.
  if (!value.ok()) return Status::Error(std::string(key) + ": " + value.message());
  return std::optional<std::int64_t>(*value);
}

// A number where 0 and absent both mean "not given".
StatusOr<std::optional<std::int64_t>> given_seconds(const json& record, const char* key) {
  auto value = number_of(record, key, kSecondsRule);
  // Turning 0 into absent lets the caller's default apply: a `timeout` of 0 means the default
  // wait, not a wait that expires at once.
  if (value.ok() && *value && **value == 0) return std::optional<std::int64_t>();
  return value;
}

// `timeout`, else the action's run-time limit, else 60 seconds.
StatusOr<std::int64_t> wait_timeout(const ActionRecord& record, bool use_max_runtime) {
  auto given = given_seconds(record.json, "timeout");
  if (!given.ok()) return given.status();
  if (*given) return **given;
  // A run-time limit of 0 counts as no limit. With no `timeout` and a limit of 300 the wait is 300
  // seconds; with neither it is 60.
  if (use_max_runtime && record.max_runtime && *record.max_runtime != 0) {
    return *record.max_runtime;
  }
  return kDefaultWaitTimeout;
}

// `interval`, else 1 second; never less, so a poll cannot spin.
StatusOr<std::int64_t> poll_interval(const json& record) {
  auto given = given_seconds(record, "interval");
  if (!given.ok()) return given.status();
  // given_seconds has already made 0 absent, so value_or covers that case and max raises whatever
  // is still below 1.
  return std::max<std::int64_t>(given->value_or(1), 1);
}

// A list of texts; a single text counts as a list of one.
StatusOr<std::vector<std::string>> text_list(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return Status::Error(std::string(key) + " is required");
  if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  if (!it->is_array()) return Status::Error(std::string(key) + " must be a list of texts");
  // An empty array passes and gives an empty list, so a wait over it succeeds without a poll. One
  // item that is not text rejects the whole list.
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return Status::Error(std::string(key) + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An empty name is refused along with a missing one, so the process lookup is not asked for a
// nameless process.
StatusOr<std::string> process_name_of(const json& record) {
  auto it = record.find("processName");
  if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) {
    return Status::Error("processName is required");
  }
  return it->get<std::string>();
}

// The elapsed time of one wait, and its pauses.
class Waiter {
 public:
  // Time counts from construction, so create the Waiter right before the first poll. It keeps a
  // reference to the environment, which must outlive it.
  explicit Waiter(const ScriptEnv& env) : env_(env), start_(env.clock->steady_now()) {}

  // Gives a second phase its own full time-out; wait_for_process_to_finish calls it between
  // waiting for the start and waiting for the end.
  void restart() { start_ = env_.clock->steady_now(); }
  // The comparison is strict: with a time-out of 60, a check at exactly 60 seconds still lets the
  // wait go on. The steady clock keeps changes of the system time out of it.
  bool exceeded(std::int64_t timeout_seconds) const {
    return env_.clock->steady_now() - start_ > std::chrono::seconds(timeout_seconds);
  }
  // A kill from the server does not end a pause: it ends the whole process, through the
  // status sender's kill timer, and the job handler reports the action as crashed.
  void pause(std::chrono::seconds duration) const { env_.clock->sleep_for(duration); }

 private:
  const ScriptEnv& env_;
  MonoTime start_;
};

// What the waits share: the keys, the status sender around the wait.
struct WaitKeys {
  std::int64_t timeout = kDefaultWaitTimeout;
  std::int64_t interval = 1;
};

// Only the four waits come through here, and they let the run-time limit stand in for a missing
// `timeout`. stop_process calls wait_timeout itself without that fallback.
StatusOr<WaitKeys> wait_keys(const ActionRecord& record) {
  auto timeout = wait_timeout(record, /*use_max_runtime=*/true);
  if (!timeout.ok()) return timeout.status();
  auto interval = poll_interval(record.json);
  if (!interval.ok()) return interval.status();
  return WaitKeys{*timeout, *interval};
}

// The error code is dropped: the polling loops see only present or absent, so facts that cannot be
// read look the same as a file that is not there.
std::optional<platform::FileFacts> facts_of(const fs::path& path) {
  std::error_code ec;
  return platform::file_facts(path, ec);
}

// Cuts nanoseconds down to the precision of WallTime, so a file's times can be compared with the
// clock's `now` and formatted by local_iso.
WallTime wall(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return std::chrono::time_point_cast<WallTime::duration>(t);
}

}  // namespace

// The initialisers must stay in the order in which ScriptEnv declares its fields, as C++ requires
// for designated initialisers.
ScriptEnv ScriptEnv::system() {
  return {
      .clock = &real_clock(),
      .find_process = [](const std::string& name) { return platform::first_process_named(name); },
      .kill_process = [](const platform::ProcessIdentity& p) { return platform::kill_if_same(p); }};
}

// Waits for the files one after another under a single Waiter, so the time-out covers the whole
// list. With a time-out of 60 and a first file that appears after 50 seconds, about 10 remain for
// the second.
ActionResult wait_for_file_to_exists(net::TavoApiService& api, const ActionRecord& record,
                                     const fs::path&, const ScriptEnv& env) {
  auto files = text_list(record.json, "files");
  if (!files.ok()) return unexpected(files.message());
  auto keys = wait_keys(record);
  if (!keys.ok()) return unexpected(keys.message());
  auto min_size = number_of(record.json, "minSize", kCountRule);
  if (!min_size.ok()) return unexpected(min_size.message());

  // Created after the field checks and kept until the function returns, so it spans the whole wait
  // and a refused record never starts it.
  GenericStatusScope status(api, record);
  Waiter waiter(env);
  for (const auto& file : *files) {
    spdlog::info("waiting for {} to exist", file);
    for (;;) {
      auto facts = facts_of(file);
      // A file smaller than minSize counts as not there yet: with 100, one of 40 bytes is polled
      // again. A negative minSize is raised to 0 before the cast, since -1 as an unsigned number
      // would be larger than any file.
      bool present =
          facts && (!*min_size || facts->size >= static_cast<std::uint64_t>(
                                                     std::max<std::int64_t>(**min_size, 0)));
      // The time-out is checked also at the poll that found the file.
      if (waiter.exceeded(keys->timeout)) {
        return timed_out("Timeout waiting for " + file + " to exists, return False");
      }
      // The pause comes before the exit, so a file found at its first poll still costs one
      // interval: three files that already exist take three seconds at an interval of 1.
      waiter.pause(std::chrono::seconds(keys->interval));
      if (present) break;
    }
  }
  return {.ok = true};
}

// A file that is already gone is passed without a pause or a look at the time-out. As in
// wait_for_file_to_exists, one Waiter covers the whole list.
ActionResult wait_as_long_as_file_exists(net::TavoApiService& api, const ActionRecord& record,
                                         const fs::path&, const ScriptEnv& env) {
  auto files = text_list(record.json, "files");
  if (!files.ok()) return unexpected(files.message());
  auto keys = wait_keys(record);
  if (!keys.ok()) return unexpected(keys.message());
  // Here 0 means no age limit; otherwise nearly every existing file would count as too old at
  // once.
  auto max_age = given_seconds(record.json, "maxFileAgeSec");
  if (!max_age.ok()) return unexpected(max_age.message());

  GenericStatusScope status(api, record);
  Waiter waiter(env);
  for (const auto& file : *files) {
    spdlog::info("waiting for {} to be deleted", file);
    // The facts are read anew in each round, so a file that is still being written keeps renewing
    // its age and goes on being waited for.
    while (auto facts = facts_of(file)) {
      if (waiter.exceeded(keys->timeout)) {
        return timed_out("Timeout waiting for " + file + " to be deleted, return False");
      }
      // Age is measured with the wall clock because the file's time stamp is wall time, while the
      // Waiter runs on the steady clock. With maxFileAgeSec 600, a file last modified 700 seconds
      // ago ends the wait for this file only; the next one in the list follows.
      if (*max_age && env.clock->now() - wall(facts->modified) > std::chrono::seconds(**max_age)) {
        spdlog::info("{} was last modified more than {} seconds ago; counts as gone", file,
                     **max_age);
        break;
      }
      waiter.pause(std::chrono::seconds(keys->interval));
    }
  }
  return {.ok = true};
}

// The lookup comes before the time-out check, so a process found at any poll is a success, even
// when the limit has just passed, and one already running returns without a pause.
ActionResult wait_for_process_to_start(net::TavoApiService& api, const ActionRecord& record,
                                       const fs::path&, const ScriptEnv& env) {
  auto name = process_name_of(record.json);
  if (!name.ok()) return unexpected(name.message());
  auto keys = wait_keys(record);
  if (!keys.ok()) return unexpected(keys.message());

  GenericStatusScope status(api, record);
  Waiter waiter(env);
  while (!env.find_process(*name)) {
    if (waiter.exceeded(keys->timeout)) {
      return timed_out("Timeout waiting for " + *name + " to start, return False");
    }
    waiter.pause(std::chrono::seconds(keys->interval));
  }
  return {.ok = true};
}

// Runs up to two phases: an optional wait for the process to appear, then the wait for it to end.
// Without `waitToStartFirst`, a process that is not running counts as finished at once.
ActionResult wait_for_process_to_finish(net::TavoApiService& api, const ActionRecord& record,
                                        const fs::path&, const ScriptEnv& env) {
  auto name = process_name_of(record.json);
  if (!name.ok()) return unexpected(name.message());
  auto keys = wait_keys(record);
  if (!keys.ok()) return unexpected(keys.message());
  // Read even when `waitToStartFirst` is off, so an unreadable value fails the action either way.
  // Its default is 60 seconds; the run-time limit plays no part here.
  auto first = given_seconds(record.json, "waitToStartFirstTimeout");
  if (!first.ok()) return unexpected(first.message());
  std::int64_t first_timeout = first->value_or(kDefaultWaitTimeout);
  auto flag = record.json.find("waitToStartFirst");
  bool wait_to_start_first = flag != record.json.end() && truthy(*flag);

  GenericStatusScope status(api, record);
  Waiter waiter(env);
  if (wait_to_start_first) {
    while (!env.find_process(*name)) {
      // A process that never shows up is not a failure: the loop is left with a warning, and the
      // second phase then succeeds at once if the process is still absent.
      if (waiter.exceeded(first_timeout)) {
        spdlog::warn("{} did not start within {} seconds", *name, first_timeout);
        break;
      }
      waiter.pause(std::chrono::seconds(keys->interval));
    }
  }
  // Without this, the time spent waiting for the start would be taken from the time allowed for
  // the end. With both limits at 60 the action can run for about 120 seconds.
  waiter.restart();
  while (env.find_process(*name)) {
    if (waiter.exceeded(keys->timeout)) {
      return timed_out("Timeout waiting for " + *name + " to finish, return False");
    }
    waiter.pause(std::chrono::seconds(keys->interval));
  }
  return {.ok = true};
}

// Each round looks up the first process of the name, kills it and looks again, until the lookup
// finds none. Three such processes take about three seconds, and a name with no process succeeds
// at once.
ActionResult stop_process(net::TavoApiService& api, const ActionRecord& record, const fs::path&,
                          const ScriptEnv& env) {
  auto name = process_name_of(record.json);
  if (!name.ok()) return unexpected(name.message());
  auto timeout = wait_timeout(record, /*use_max_runtime=*/false);
  if (!timeout.ok()) return unexpected(timeout.message());

  GenericStatusScope status(api, record);
  Waiter waiter(env);
  for (;;) {
    // Checked before the lookup, so a limit that has passed fails the action even if the last
    // process has ended in the meantime.
    if (waiter.exceeded(*timeout)) return timed_out("Timeout waiting for " + *name + " to exists");
    auto process = env.find_process(*name);
    if (!process) return {.ok = true};
    // The identity carries the start time from the listing: a process that has ended and whose
    // id went to another process since is not hit, and one that ended on its own is stopped.
    switch (env.kill_process(*process)) {
      case platform::SignalOutcome::kSent:
        spdlog::info("killed {} (process {})", *name, process->pid);
        break;
      case platform::SignalOutcome::kGone:
        spdlog::info("{} (process {}) ended before the kill", *name, process->pid);
        break;
      case platform::SignalOutcome::kFailed:
        return unexpected("Unable to kill " + *name + " (process " + std::to_string(process->pid) +
                          "): " + std::strerror(errno));
    }
    // Gives a killed process time to leave the listing; one still listed afterwards is simply
    // killed again in the next round.
    waiter.pause(kStopProcessPause);
  }
}

namespace {

// Order matters: describe pairs each computed sum with the name at the same index.
struct DigestNames {
  std::vector<std::string> requested;  // as recognised, lower case
};

// A missing or null field asks for the three defaults, while an empty list asks for no digest at
// all. Items that are not text are skipped silently, unknown names with a warning; neither fails
// the action.
DigestNames digest_names(const json& record) {
  DigestNames names;
  auto it = record.find("checksums");
  std::vector<std::string> given;
  if (it == record.end() || it->is_null()) {
    given = {"md5", "sha1", "sha256"};
  } else if (it->is_string()) {
    given = {it->get<std::string>()};
  } else if (it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) given.push_back(item.get<std::string>());
    }
  }
  for (const auto& name : given) {
    if (Digest::supports(name)) {
      // Lower case keeps the result's keys uniform, because these names become JSON keys in
      // describe.
      names.requested.push_back(to_lower(name));
    } else {
      spdlog::warn("checksum {} is not known; skipped", name);
    }
  }
  return names;
}

json describe(const fs::path& path, const std::string& pattern, const DigestNames& digests) {
  // The JSON type keeps insertion order, so the order of the assignments below is the order of the
  // keys in the result.
  json r;
  r["found"] = true;
  std::error_code ec;
  auto facts = platform::file_facts(path, ec);
  r["is_file"] = facts && facts->is_regular;
  r["is_dir"] = facts && facts->is_directory;
  r["pattern"] = pattern;
  r["filename"] = path.filename().string();
  fs::path full = fs::absolute(path, ec).lexically_normal();
  // A trailing slash leaves the normalised path without a file name: "/var/log/../tmp/" becomes
  // "/var/tmp/", and its parent is "/var/tmp". The root has no such shorter form and is left
  // alone.
  if (!full.has_filename() && full.has_parent_path() && full != full.root_path()) {
    full = full.parent_path();
  }
  r["fullPath"] = full.string();
  // The directory part as the pattern matched it, so it can be relative, or empty for a bare
  // "a.txt"; only fullPath is made absolute.
  r["path"] = path.parent_path().string();
  // The entry is still returned with its name and paths, but without size, times, digests and
  // owner.
  if (!facts) {
    spdlog::warn("unable to read the facts of {}: {}", path.string(), ec.message());
    return r;
  }
  r["size"] = facts->size;
  r["lastModified"] = local_iso(wall(facts->modified));
  r["lastAccessed"] = local_iso(wall(facts->accessed));
  r["created"] = local_iso(wall(facts->created));
  // Only regular files are hashed; directories and other kinds carry no digest keys.
  if (facts->is_regular && !digests.requested.empty()) {
    auto sums = calculate_multiple_checksums(path, digests.requested);
    for (size_t i = 0; i < sums.size() && i < digests.requested.size(); ++i) {
      // A digest that could not be computed leaves its key out rather than failing the entry.
      if (sums[i]) {
        r[digests.requested[i]] = *sums[i];
      } else {
        spdlog::warn("unable to compute {} of {}", digests.requested[i], path.string());
      }
    }
  }
  r["owner"] = facts->owner;
  r["group"] = facts->group;
  return r;
}

}  // namespace

ActionResult get_file_info(net::TavoApiService&, const ActionRecord& record, const fs::path&) {
  auto patterns = text_list(record.json, "files");
  if (!patterns.ok()) return unexpected(patterns.message());
  auto cap = number_of(record.json, "maxFilesPerPattern", kCountRule);
  if (!cap.ok()) return unexpected(cap.message());
  // A negative cap becomes 0. The cap applies to each pattern separately, so two patterns at 50
  // can report 100 paths.
  std::int64_t limit = std::max<std::int64_t>(cap->value_or(kDefaultMaxFilesPerPattern), 0);
  DigestNames digests = digest_names(record.json);

  json list = json::array();
  for (const auto& pattern : *patterns) {
    std::int64_t count = 0;
    bool more = false;
    // The walk stops at the first path beyond the cap: a pattern over a huge tree costs no
    // more than the entries it reports.
    visit_path_pattern(pattern, [&](const fs::path& path) {
      // With a limit of 50, the 51st path sets `more` and returns false to stop the walk, and it
      // is not described.
      if (count == limit) {
        more = true;
        return false;
      }
      list.push_back(describe(path, pattern, digests));
      ++count;
      return true;
    });
    if (more) {
      spdlog::warn("{} matches more than {} paths; only the first {} are reported", pattern, limit,
                   limit);
    }
    // A pattern without a match still gets one entry. `more` is tested as well because with a cap
    // of 0 a match leaves the count at 0, and "not found" would then be untrue.
    if (count == 0 && !more) list.push_back(json{{"found", false}, {"pattern", pattern}});
  }
  return {.ok = true, .data = json{{"file_info", std::move(list)}}};
}

ActionResult download_text_file_from_tavo(net::TavoApiService&, const ActionRecord& record,
                                          const fs::path&) {
  std::string filename = string_field(record.json, "filename");
  if (filename.empty()) {
    spdlog::error("filename is required");
    return {.ok = false, .msg = "filename is required"};
  }
  auto content = record.json.find("script_content");
  if (content == record.json.end() || !content->is_string()) {
    return unexpected("script_content is required");
  }
  // Only a plain relative name that stays below the work directory, also through links.
  fs::path name = fs::path(filename).lexically_normal();
  std::error_code ec;
  // Links in the work directory are resolved here because the parent is resolved below; otherwise
  // a work directory reached through a link would not match its own subdirectories.
  fs::path work = fs::canonical(fs::current_path(ec), ec);
  // Once normalised, a relative name can keep ".." only at its front: "a/../b.txt" becomes "b.txt"
  // and passes, "a/../../x" becomes "../x" and is refused. "sub/" is refused because it names no
  // file.
  bool climbs =
      name.has_root_path() || name.empty() || *name.begin() == ".." || !name.has_filename();
  if (!climbs) {
    // Resolves links in the part that exists, so the subdirectory need not be there yet. Only the
    // parent is resolved; the last component may itself be a link.
    fs::path parent = fs::weakly_canonical(work / name.parent_path(), ec);
    // Compares whole components, so "/work2" does not pass as lying below "/work". `w` reaches the
    // end only if the parent starts with every component of the work directory; a subdirectory
    // that links to "/etc" stops earlier and is refused.
    auto [w, p] = std::mismatch(work.begin(), work.end(), parent.begin(), parent.end());
    climbs = ec || w != work.end();
  }
  if (climbs) {
    std::string msg = "filename " + filename + " does not name a file in the work directory";
    spdlog::error("{}", msg);
    return {.ok = false, .msg = msg};
  }
  // Replaces the file (or a link of that name) as a whole; never written through a link.
  Status written = platform::write_file_atomically(work / name, content->get<std::string>(),
                                                   fs::perms::owner_read | fs::perms::owner_write);
  if (!written.ok()) return unexpected(written.message());
  spdlog::info("wrote {}", (work / name).string());
  return {.ok = true};
}

}  // namespace tavo::actions
