// The small actions that let a job keep step with the computer between its other actions:
// wait until files appear or go, wait until a named process starts or ends, stop every process
// of a name, describe files, and write a text file that the server sends.
//
//   ActionResult r = wait_for_file_to_exists(api, record, agent_root);
//   if (!r.ok) report(r.msg, r.error_code);   // "Timeout waiting for /x to exists, return False"
//
// The waits and stop_process report to the server while they run (the generic status sender)
// and poll at their interval through the clock. A kill from the server does not end them
// early: the status sender's kill timer ends the whole action process, which the job handler
// then reports as crashed. Everything they touch outside themselves is in ScriptEnv, so tests
// drive them in virtual time with a fake process table.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "actions/action_result.h"
#include "common/action_record.h"
#include "common/clock.h"
#include "platform/process_tree.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr const char* ACTION_UNKNOWN_EXCEPTION = "ACTION_UNKNOWN_EXCEPTION";
inline constexpr int kDefaultWaitTimeout = 60;
inline constexpr int kDefaultMaxFilesPerPattern = 50;

struct ScriptEnv {
  Clock* clock = &real_clock();
  // The first process of the name in the system's listing.
  std::function<std::optional<platform::ProcessIdentity>(const std::string&)> find_process;
  // Kills the process if it is still the one named (its start time checked again).
  std::function<platform::SignalOutcome(const platform::ProcessIdentity&)> kill_process;

  // The system's process table.
  static ScriptEnv system();
};

ActionResult wait_for_file_to_exists(net::TavoApiService& api, const ActionRecord& record,
                                     const std::filesystem::path& agent_root,
                                     const ScriptEnv& env = ScriptEnv::system());
ActionResult wait_as_long_as_file_exists(net::TavoApiService& api, const ActionRecord& record,
                                         const std::filesystem::path& agent_root,
                                         const ScriptEnv& env = ScriptEnv::system());
ActionResult wait_for_process_to_start(net::TavoApiService& api, const ActionRecord& record,
                                       const std::filesystem::path& agent_root,
                                       const ScriptEnv& env = ScriptEnv::system());
ActionResult wait_for_process_to_finish(net::TavoApiService& api, const ActionRecord& record,
                                        const std::filesystem::path& agent_root,
                                        const ScriptEnv& env = ScriptEnv::system());
// Kills every process of the name, one per second; a process that ended on its own before the
// kill reached it counts as stopped.
ActionResult stop_process(net::TavoApiService& api, const ActionRecord& record,
                          const std::filesystem::path& agent_root,
                          const ScriptEnv& env = ScriptEnv::system());

// Facts about every path the patterns of `files` name, at most `maxFilesPerPattern` per
// pattern; relative patterns are taken in the working directory. Data: {"file_info": [...]}.
ActionResult get_file_info(net::TavoApiService& api, const ActionRecord& record,
                           const std::filesystem::path& agent_root);

// Writes `script_content` to `filename` in the working directory (the work directory); a
// name that is absolute or climbs out of it is refused.
ActionResult download_text_file_from_tavo(net::TavoApiService& api, const ActionRecord& record,
                                          const std::filesystem::path& agent_root);

}  // namespace tavo::actions
