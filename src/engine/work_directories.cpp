/*
 * Decides which job directories below the work root may be deleted, deletes them, and replays
 * cleanup tasks that were left in JSON files. A pass starts in cleanup_old_work_directories, which
 * runs the task files first and then judges one directory after another against a single point in
 * time. The checks for a running job, a TTL and a recent change can each keep a directory, and it
 * is removed when none of them does. Task files are handed to a hook that another part of the
 * program registers, kept in a process-wide slot behind a mutex. Errors end as log lines, because
 * the pass must not stop the action that started it.
 */
#include "engine/work_directories.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_parse.h"
#include "common/time_format.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/system_info.h"

namespace tavo::engine {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A function-local static is built on first use, so a hook can be registered even while other
// static objects are still being initialised.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}

// The slot is shared by all threads; take hook_mutex before reading or assigning it.
CleanupTaskHook& tavo_remote_hook() {
  static CleanupTaskHook hook;
  return hook;
}

// Strings and floating-point numbers are not ids here, even "42" or 42.0. An unsigned value too
// large for int64 turns negative in the conversion and is rejected by the same test as 0 and -1.
std::optional<std::int64_t> positive_id(const json& id) {
  if (id.is_number_unsigned() || id.is_number_integer()) {
    auto value = id.get<std::int64_t>();
    if (value > 0) return value;
  }
  return std::nullopt;
}

// An id as the logs show it: numbers as digits, texts as they are, nothing as "None".
std::string id_text(const json& id) {
  if (id.is_null()) return "None";
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

// Makes two spellings of one directory comparable: "/a/work/./17/" normalises to "/a/work/17/",
// whose file name is empty, so the parent "/a/work/17" is returned. The work is done on the text
// alone; symbolic links are not resolved.
fs::path normal(const fs::path& p) {
  fs::path n = fs::absolute(p).lexically_normal();
  return n.has_filename() ? n : n.parent_path();
}

// Throws filesystem_error when the path is gone or unreadable. Callers depend on that: the tree
// walk logs it per entry, and remove_work_directories checks whether the directory has vanished.
WallTime modified_at(const fs::path& p) {
  return std::chrono::time_point_cast<WallTime::duration>(
      std::chrono::file_clock::to_sys(fs::last_write_time(p)));
}

// Negative when `then` lies after `now`. Such an age is below every limit used here, so an entry
// with a time in the future counts as recent and is kept.
double age_seconds(WallTime now, WallTime then) {
  return std::chrono::duration<double>(now - then).count();
}

std::string read_text(const fs::path& path) {
  platform::InputFile in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Text made of blanks alone comes out empty: the first erase removes everything, then
// find_last_not_of gives npos, and npos + 1 wraps to 0, which is a valid start for erasing an
// empty string.
std::string trimmed(std::string text) {
  const char* space = " \t\r\n";
  text.erase(0, text.find_first_not_of(space));
  text.erase(text.find_last_not_of(space) + 1);
  return text;
}

// Compares directory names through work_directory_for, so both sides follow the same naming rule
// and a running job without a positive id protects "monitoring". The id returned may itself be
// null; test whether the optional is set, not the id inside it.
std::optional<json> running_job_using(const fs::path& dir, const fs::path& work_root,
                                      const json& running_jobs) {
  if (!running_jobs.is_array()) return std::nullopt;
  for (const auto& job : running_jobs) {
    json id = job.is_object() ? job.value("jobTaskHardwareId", json()) : json();
    if (work_directory_for(work_root, id).filename() == dir.filename()) return id;
  }
  return std::nullopt;
}

bool ttl_in_future(const fs::path& dir, WallTime now) {
  const fs::path ttl_file = dir / WORK_DIR_TTL_FILE;
  std::error_code ec;
  // A link is not our file; reading through it would let any target keep the directory.
  if (!fs::is_regular_file(fs::symlink_status(ttl_file, ec))) return false;
  const std::string text = trimmed(read_text(ttl_file));
  std::optional<WallTime> until = parse_iso(text);
  if (!until) {
    spdlog::error("Unable to parse TTL File {} {}", text, "not an ISO-8601 time");
    return false;
  }
  // A TTL equal to `now` has already run out.
  return *until > now;
}

// Anything below `dir` (files and subdirectories, never what a link points at) that changed
// within the last hour keeps it.
bool contains_recent_entry(const fs::path& dir, WallTime now) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code status_ec;
    if (fs::is_symlink(it->symlink_status(status_ec))) continue;
    // Files can disappear while the tree is walked. The failure is caught per entry, so one lost
    // file does not end the search for a recent one.
    try {
      const double age = age_seconds(now, modified_at(path));
      if (age < std::chrono::duration<double>(kRecentChangeAge).count()) {
        spdlog::info(
            "Skip Directory {}, contains file {} newer than 60 minutes (age: {:.0f} seconds)",
            dir.string(), path.string(), age);
        return true;
      }
    } catch (const std::exception& e) {
      spdlog::warn("Unable to read the modification time of {}: {}", path.string(), e.what());
    }
  }
  if (ec) spdlog::error("Unable to check files in directory {}: {}", dir.string(), ec.message());
  return false;
}

// The checks run from cheap to costly, with the walk through the whole tree last. That walk is
// needed because writing to an existing file deeper down does not change the time of `dir` itself.
// With only_very_old, a directory changed 5 hours ago is kept at once, while one changed 30 hours
// ago still has to pass the remaining checks.
bool keep_work_directory(const fs::path& dir, const fs::path& work_root, const json& running_jobs,
                         bool only_very_old, WallTime now) {
  if (auto id = running_job_using(dir, work_root, running_jobs)) {
    spdlog::info("Skip Directory {}, used by other job {}", dir.string(), id_text(*id));
    return true;
  }
  if (ttl_in_future(dir, now)) {
    spdlog::info("Skip Directory {}, TTL in the future", dir.string());
    return true;
  }
  const double dir_age = age_seconds(now, modified_at(dir));
  if (only_very_old && dir_age < std::chrono::duration<double>(kVeryOldAge).count()) {
    spdlog::info("Skip Directory {}, modified less than 24 hours ago", dir.string());
    return true;
  }
  // A job started after our running-jobs list was taken may not have written a file yet; its
  // freshly created directory is all that shows it is alive.
  if (dir_age < std::chrono::duration<double>(kRecentChangeAge).count()) {
    spdlog::info("Skip Directory {}, modified less than 60 minutes ago (age: {:.0f} seconds)",
                 dir.string(), dir_age);
    return true;
  }
  return contains_recent_entry(dir, now);
}

// The type is taken from the link itself, so a symbolic link with a matching name is passed over.
// The result for each file is not needed: one that could not be read stays where it is and is
// found again by the next pass.
void run_cleanup_tasks(const fs::path& agent_root) {
  std::error_code ec;
  for (fs::directory_iterator it(agent_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_ec;
    if (name.starts_with(CLEANUP_TASKS_FILE_PREFIX) && name.ends_with(kCleanupTasksFileSuffix) &&
        fs::is_regular_file(it->symlink_status(status_ec))) {
      process_cleanup_tasks_file(it->path());
    }
  }
}

void remove_work_directories(const fs::path& work_root, const fs::path& own_work_directory,
                             const json& running_jobs, bool only_very_old, WallTime now) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(work_root, ec))) return;
  // Listed first so that deleting never races the listing.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(work_root)) entries.push_back(entry.path());

  // Both sides go through normal(), otherwise a trailing slash or a relative path would hide that
  // an entry is the caller's own directory.
  const fs::path own = normal(own_work_directory);
  for (const fs::path& dir : entries) {
    if (normal(dir) == own) {
      spdlog::debug("skip current directory {}", dir.string());
      continue;
    }
    // Plain files and links directly below the work root are reported and left alone.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) {
      spdlog::error("{} is not a directory", dir.string());
      continue;
    }
    spdlog::info("cleanup work directory {}", dir.string());
    try {
      if (keep_work_directory(dir, work_root, running_jobs, only_very_old, now)) continue;
    } catch (const fs::filesystem_error&) {
      // Another action child's pass may have removed it meanwhile.
      if (!fs::exists(fs::symlink_status(dir, ec))) continue;
      // The directory still exists, so the error has another cause. It ends the loop and is logged
      // by cleanup_old_work_directories.
      throw;
    }
    spdlog::info("recursive delete directory {}", dir.string());
    // remove_all removes links themselves and never descends through them.
    std::error_code remove_ec;
    fs::remove_all(dir, remove_ec);
    if (remove_ec)
      spdlog::info("Unable to delete directory {} {}", dir.string(), remove_ec.message());
  }
}

}  // namespace

// 42 gives "<work_root>/42"; null, 0, -3 and the text "42" all give "<work_root>/monitoring".
// Since the name is built from a parsed number, an id can never add a separator or ".." to the
// path.
fs::path work_directory_for(const fs::path& work_root, const json& jobTaskHardwareId) {
  if (auto id = positive_id(jobTaskHardwareId)) return work_root / std::to_string(*id);
  return work_root / kMonitoringWorkDirectory;
}

bool skip_cleanup_working_directory(const fs::path& agent_root, const json& action_config,
                                    const std::function<std::int64_t()>& uptime_seconds) {
  const json id =
      action_config.is_object() ? action_config.value("jobTaskHardwareId", json()) : json();
  if (!positive_id(id)) {
    spdlog::info("Skip cleanup of working directory because jobTaskHardwareId is {}", id_text(id));
    return true;
  }
  // A caller can pass its own source of the uptime; the system is asked only without one. At 3599
  // seconds the answer is true, at 3600 it is false.
  const std::int64_t uptime =
      uptime_seconds ? uptime_seconds() : platform::read_system_info().uptime_seconds;
  if (uptime < kMinUptimeForCleanup.count()) {
    spdlog::info("Uptime is only {} seconds, skip cleanup of working directory", uptime);
    return true;
  }
  return false;
}

void cleanup_old_work_directories(const fs::path& agent_root, const fs::path& work_root,
                                  const fs::path& own_work_directory, const json& running_jobs,
                                  bool only_very_old, Clock& clock) {
  try {
    run_cleanup_tasks(agent_root);
    // The time is read once, after the task files are done, so all directories of a pass are
    // measured against the same moment.
    remove_work_directories(work_root, own_work_directory, running_jobs, only_very_old,
                            clock.now());
  } catch (const std::exception& e) {
    spdlog::critical("Unable to cleanup working directory {}", e.what());
  }
}

Status create_work_directory(const fs::path& directory) {
  // Created with its mode rather than narrowed afterwards, so no moment shows it to others.
  return platform::create_directory(directory, fs::perms::owner_all);
}

Status write_work_directory_ttl(const fs::path& work_directory, WallTime until) {
  // Written aside and renamed, so a cleanup pass never reads half a time and deletes.
  return platform::write_file_atomically(work_directory / WORK_DIR_TTL_FILE, local_iso(until),
                                         fs::perms::owner_read | fs::perms::owner_write);
}

void register_tavo_remote_cleanup(CleanupTaskHook hook) {
  std::lock_guard lock(hook_mutex());
  tavo_remote_hook() = std::move(hook);
}

// The result speaks of the file, not of its tasks: it is true even when a task failed or was
// skipped, and also when "tasks" is absent, which counts as an empty list.
bool process_cleanup_tasks_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  spdlog::info("Found pending cleanup tasks file: {}", path.string());
  json tasks;
  try {
    platform::InputFile in(path);
    if (!in) throw std::runtime_error("unable to open the file");
    json data = parse_json_or_throw<json>(in);
    if (!data.is_object()) throw std::runtime_error("not a JSON object");
    tasks = data.value("tasks", json::array());
    if (!tasks.is_array()) throw std::runtime_error("tasks is not a list");
  } catch (const std::exception& e) {
    spdlog::error("Failed to read cleanup tasks file {}: {}", path.string(), e.what());
    return false;
  }

  for (const auto& task : tasks) {
    const json name_value = task.is_object() ? task.value("name", json()) : json();
    const std::string name = id_text(name_value);
    // Caught per task, so one that throws does not keep the following ones from running.
    try {
      if (name_value != kTavoRemoteCleanupTask) {
        spdlog::warn("_process_cleanup_tasks_file: unknown task name '{}', skipping", name);
        continue;
      }
      CleanupTaskHook hook;
      {
        // The hook is copied under the lock and called after its release. Calling it with the lock
        // held would block other threads for as long as it runs, and would deadlock if it
        // registered a hook itself.
        std::lock_guard lock(hook_mutex());
        hook = tavo_remote_hook();
      }
      if (!hook) {
        spdlog::warn("_process_cleanup_tasks_file: no cleanup available for task '{}', keeping {}",
                     name, path.string());
        continue;
      }
      // The hook receives the path because deleting the file is its job. Later tasks still run
      // after that, since the list was read into memory beforehand.
      Status done = hook(task.value("parameters", json::object()), path);
      if (!done.ok()) spdlog::error("Error processing cleanup task '{}': {}", name, done.message());
    } catch (const std::exception& e) {
      spdlog::error("Error processing cleanup task '{}': {}", name, e.what());
    }
  }
  return true;
}

}  // namespace tavo::engine
