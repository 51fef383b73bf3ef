// Work directories of actions and their cleanup.
//
// Every action runs in "<agent root>/work/<jobTaskHardwareId>" ("work/monitoring" without a
// positive id). Before it enters its own, each action child removes the directories of
// finished jobs, and never one that a running job uses, one whose "ttl.txt" lies in the
// future, one that still changes, or (shortly after boot, when the running-jobs list may be
// incomplete) one touched within the last day. The same pass runs the cleanup tasks that a
// crashed remote session left behind in "cleanup_tasks_*.json".
//
//   bool only_very_old = skip_cleanup_working_directory(agent_root, action_config);
//   fs::path own = work_directory_for(agent_root / "work", action_config);
//   cleanup_old_work_directories(agent_root, agent_root / "work", own, running_jobs,
//                                only_very_old);
//
// The pass never follows a symbolic link: links are neither aged nor descended into, and a
// deleted directory takes its links with it, never their targets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/result.h"

namespace tavo::engine {

inline constexpr char WORK_DIR_TTL_FILE[] = "ttl.txt";
inline constexpr char CLEANUP_TASKS_FILE_PREFIX[] = "cleanup_tasks_";
inline constexpr char kCleanupTasksFileSuffix[] = ".json";
inline constexpr char kMonitoringWorkDirectory[] = "monitoring";
inline constexpr char kTavoRemoteCleanupTask[] = "tavo_remote";

// Below this uptime the running-jobs list may miss jobs started before a reboot.
inline constexpr std::chrono::seconds kMinUptimeForCleanup{3600};
inline constexpr std::chrono::hours kVeryOldAge{24};
inline constexpr std::chrono::seconds kRecentChangeAge{3600};

// The directory inside `work_root` of the job with this `jobTaskHardwareId` (a record's field).
std::filesystem::path work_directory_for(const std::filesystem::path& work_root,
                                         const nlohmann::ordered_json& jobTaskHardwareId);

// True when only very old directories may be removed: the action has no positive
// `jobTaskHardwareId`, or the system has been up for less than an hour.
bool skip_cleanup_working_directory(const std::filesystem::path& agent_root,
                                    const nlohmann::ordered_json& action_config,
                                    const std::function<std::int64_t()>& uptime_seconds = nullptr);

// Runs the pending cleanup tasks found in `agent_root`, then removes the finished work
// directories below `work_root`. `running_jobs` is the array of `jobId`, `jobTaskId`,
// `jobTaskHardwareId` records of the live job handlers. Never throws.
void cleanup_old_work_directories(const std::filesystem::path& agent_root,
                                  const std::filesystem::path& work_root,
                                  const std::filesystem::path& own_work_directory,
                                  const nlohmann::ordered_json& running_jobs, bool only_very_old,
                                  Clock& clock = real_clock());

// Creates a work directory (or "work" itself) readable by the owner only; its parent must
// exist. A directory that is already there is left as it is.
Status create_work_directory(const std::filesystem::path& directory);

// Keeps `work_directory` until `until` (local time in the file), also against other children
// that read the file at the same moment.
Status write_work_directory_ttl(const std::filesystem::path& work_directory, WallTime until);

// The remote session's cleanup of a task's `parameters`. On success it restores what the
// parameters name and deletes `tasks_file` itself.
using CleanupTaskHook = std::function<Status(const nlohmann::ordered_json& parameters,
                                             const std::filesystem::path& tasks_file)>;

// Installs (or, with nullptr, removes) the handler of "tavo_remote" tasks.
void register_tavo_remote_cleanup(CleanupTaskHook hook);

// Runs the tasks of one cleanup-task file; true when the file existed and was read. The file
// stays in place; a task that completes removes it.
bool process_cleanup_tasks_file(const std::filesystem::path& path);

}  // namespace tavo::engine
