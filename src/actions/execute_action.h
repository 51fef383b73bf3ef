// The execute action: runs a program or a script for a job, streams its output to the server
// while it runs and returns its exit status as the result.
//
// Three entry operations (chosen by the dispatcher) sit on three layers that other actions
// call directly:
//   execute_action_cmdline  one command text  -> arguments
//   execute_action_args     arguments         -> resolved program and options
//   execute_action_popen    resolved program  -> started, supervised, drained
//
//   ExecuteResult r = execute_action_cmdline("ls -l /tmp", api, ExecuteJob::filtered(record),
//   agent_root); if (r.ok) spdlog::info("exit status {}", r.return_code.value_or(0));
//
// Success means that the program was started and did not run into its time-out; its exit
// status (negative signal number when a signal ended it) is only the return code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_result.h"
#include "common/action_record.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr std::int64_t kDefaultExecuteTimeout = 86400;
// Of the action's budget, the part the limited execute leaves for ending the program and
// reporting its result (at most half of the budget).
inline constexpr std::chrono::seconds kTimeoutReportReserve{10};
inline constexpr int kReturnCodeExecuteError = -2;
inline constexpr int kReturnCodeNoSecureDirectory = 996;
inline constexpr int kReturnCodeNotInSecureDirectory = 997;
inline constexpr int kReturnCodeUploadFailed = 998;
inline constexpr const char* kTtlFileName = "ttl.txt";

inline constexpr const char* ACTION_EXECUTE_TIMEOUT = "ACTION_EXECUTE_TIMEOUT";
inline constexpr const char* ACTION_EXECUTE_ERROR = "ACTION_EXECUTE_ERROR";
inline constexpr const char* ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED =
    "ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED";
inline constexpr const char* ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY =
    "ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY";
inline constexpr const char* ACTION_EXECUTE_UPLOAD_FAILED = "ACTION_EXECUTE_UPLOAD_FAILED";

// The four values of the lower layers.
struct ExecuteResult {
  bool ok = false;
  std::optional<int> return_code;
  std::optional<std::string> msg;
  std::optional<std::string> error_code;
};

struct PopenFlags {
  bool asynchronous = false;
  bool no_stdout = false;
  bool no_stderr = false;
  bool enable_stdin = false;
  bool no_kill = false;
  bool found = true;  // false: started through the shell
  // Runs outside the agent's service, so that a restart of the service (by the package that the
  // program installs) does not end it halfway.
  bool outside_service = false;
  // Ends the wait for the program instead of the job's `maxRuntime`.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// What the execute family needs of the action it runs for: the job fields that go with every
// status update, and the time-out the typed record has already checked.
struct ExecuteJob {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // Seconds; absent or 0: the default time-out.
  std::optional<std::int64_t> max_runtime;
  // A job of the agent's own housekeeping (negative job id): no output, no kill.
  bool internal = false;

  // The record filtered for the server. It has no `maxRuntime`, so the time-out is the
  // default one: the job handler's limit on the whole action process is what ends it earlier.
  static ExecuteJob filtered(const ActionRecord& record);
  // The whole record, whose `maxRuntime` (the server's limit less the handler's reserve) is
  // the time-out: the limited execute's.
  static ExecuteJob whole(const ActionRecord& record);
  std::chrono::seconds timeout() const;
};

// Whether the option word is given: a substring of an options text, or an element of a list.
bool has_option(const nlohmann::ordered_json& options, const char* word);

ActionResult process_execute(net::TavoApiService& api, const ActionRecord& record,
                             const std::filesystem::path& agent_root,
                             std::int64_t initial_sequence_number = 0);
// Throws (an unexpected error of the action) without `script_content` or `script_type`.
ActionResult process_execute_script(net::TavoApiService& api, const ActionRecord& record,
                                    const std::filesystem::path& agent_root);
ActionResult process_execute_limited(net::TavoApiService& api, const ActionRecord& record,
                                     const std::filesystem::path& agent_root);

ExecuteResult execute_action_cmdline(const std::string& command_line, net::TavoApiService& api,
                                     const ExecuteJob& job, const std::filesystem::path& agent_root,
                                     const nlohmann::ordered_json& options = nullptr,
                                     const std::optional<std::string>& username = std::nullopt,
                                     std::int64_t initial_sequence_number = 0);

// `environment` ("NAME=value" entries), when given, replaces the inherited one.
ExecuteResult execute_action_args(
    std::vector<std::string> args, net::TavoApiService& api, const ExecuteJob& job,
    const std::filesystem::path& agent_root, const nlohmann::ordered_json& options = nullptr,
    const std::optional<std::string>& username = std::nullopt,
    const std::optional<std::vector<std::string>>& environment = std::nullopt,
    std::int64_t initial_sequence_number = 0);

ExecuteResult execute_action_popen(const std::vector<std::string>& args, net::TavoApiService& api,
                                   const ExecuteJob& job, const std::filesystem::path& agent_root,
                                   const std::optional<std::vector<std::string>>& environment,
                                   const PopenFlags& flags, nlohmann::ordered_json execute_info,
                                   std::int64_t initial_sequence_number = 0);

}  // namespace tavo::actions
