/*
 * Restarts the machine, and answers the logoff and user dialog actions, which end in failure here.
 * A reboot waits for the requested time while the status sender reports, stops the sender, then
 * runs the command from RebootEnvironment up to kRebootAttempts times. The command, the runner,
 * the clock and the status sender all come from that environment, so process_reboot itself starts
 * no process directly.
 */
#include "actions/reboot_action.h"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "common/json_fields.h"
#include "config/deployment.h"
#include "platform/file_stream.h"
#include "platform/package_tools.h"
#include "platform/system_info.h"

namespace tavo::actions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The delay in seconds from arg1. A missing or null value gives 0, as do types not handled here
// such as true or a list; 2.9 is cut to 2 and "30" gives 30. Text that does not start with a
// number, or is out of range, throws.
std::int64_t wait_seconds(const json& record) {
  auto it = record.find("arg1");
  if (it == record.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      throw std::runtime_error("invalid literal for int() with base 10: '" +
                               it->get<std::string>() + "'");
    }
  }
  return 0;
}

bool write_json_file(const fs::path& path, const json& value) {
  // The record may carry what only the job should see.
  platform::OutputFile out(path, platform::OutputFile::kTruncate,
                           fs::perms::owner_read | fs::perms::owner_write);
  if (!out) return false;
  out << value.dump(4, ' ', false, json::error_handler_t::replace);
  // Flushed before the state is read, so that a write error still held back in the buffer shows up
  // in the result.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

RebootEnvironment default_reboot_environment(net::TavoApiService& api, const fs::path& agent_root) {
  RebootEnvironment env;
  std::string shutdown = config::deployment().shutdown_path;
  // Only an absolute path is accepted from the deployment; a relative one would depend on the
  // current directory or the search path. Otherwise the system's own tool is used.
  if (shutdown.empty() || !fs::path(shutdown).is_absolute()) {
    if (!shutdown.empty()) spdlog::error("shutdown_path '{}' is not absolute, ignored", shutdown);
    shutdown = platform::system_package_tools().shutdown;
  }
  // With no tool found the command stays empty, which process_reboot reports as a failure.
  if (!shutdown.empty()) env.command = {shutdown, "-r", "now"};
  // `api` is captured by reference and must outlive the environment; agent_root is copied.
  env.run = [&api, agent_root](const std::vector<std::string>& argv, const ActionRecord& record,
                               std::int64_t sequence_number) {
    json info = {{"args_splitted", argv}};
    PopenFlags flags{.no_kill = true, .found = true};
    return execute_action_popen(argv, api, ExecuteJob::filtered(record), agent_root, std::nullopt,
                                flags, info, sequence_number);
  };
  return env;
}

bool process_reboot(net::TavoApiService& api, const ActionRecord& record, const fs::path&,
                    const std::string&, const RebootEnvironment& env) {
  // Read before the status sender starts, so an exception from a bad arg1 leaves no sender
  // running.
  const std::int64_t wait = wait_seconds(record.json);
  net::GenericStatusUpdate& status = *env.status;
  status.set_api_service(&api, record, /*no_kill=*/false);
  status.start_periodic_send();
  if (wait > 0) {
    status.append_stdout("Rebooting system in " + std::to_string(wait) + " seconds...\n");
    env.clock->sleep_for(std::chrono::seconds(wait));
  }
  status.append_stdout("will now reboot.\n");
  // Stopped before the command runs, because the runner is given the api too and takes over with
  // the sequence number reached so far.
  status.stop_periodic_send();
  if (env.command.empty()) {
    spdlog::error("No reboot command on this system");
    return false;
  }
  // The requested wait is added once more after the first attempt only. With arg1 30 the pauses
  // are 30 s before the command, 30 s plus kRebootGrace after the first try and kRebootGrace after
  // each later one.
  std::int64_t first_wait = wait;
  for (int attempt = 1; attempt <= kRebootAttempts; ++attempt) {
    ExecuteResult r = env.run(env.command, record, status.sequence_number());
    // A failed command does not end the loop; the next attempt follows after the pause.
    if (!r.ok) spdlog::error("reboot command failed: {}", r.msg.value_or(""));
    env.clock->sleep_for(std::chrono::seconds(first_wait) + kRebootGrace);
    first_wait = 0;
    spdlog::error("reboot has not worked Try {}/{}!", attempt, kRebootAttempts);
  }
  spdlog::error("reboot has not worked!!!");
  // Reached only if the machine is still up after the last attempt, hence false.
  return false;
}

ActionResult process_logoff_user(net::TavoApiService& api, const ActionRecord& record,
                                 const fs::path&, net::GenericStatusUpdate& status) {
  std::string mode = "all";
  if (auto it = record.json.find("logoff"); it != record.json.end() && it->is_string()) {
    mode = it->get<std::string>();
  }
  status.set_api_service(&api, record, /*no_kill=*/false);
  status.start_periodic_send();
  status.append_stdout("Starting user logoff with mode: " + mode + "\n");
  status.append_stdout("User logoff is only supported on Windows\n");
  status.stop_periodic_send();
  return {.ok = false};
}

ActionResult process_user_context_ui(const ActionRecord& record) {
  std::error_code ec;
  fs::path work = fs::current_path(ec);
  // Stays null without userContextData, so the second file is still written and holds "null".
  json user_data = nullptr;
  if (auto it = record.json.find("userContextData"); it != record.json.end()) user_data = *it;
  if (!write_json_file(work / "action_config.json", record.json) ||
      !write_json_file(work / "user_context_data.json", user_data)) {
    // A failed write is only logged; the result below is the same either way.
    spdlog::error("Unable to write the dialog input files into {}", work.string());
  }
  const char* family = platform::kOsFamily == platform::OsFamily::kWindows ? "nt" : "posix";
  return {.ok = false, .msg = std::string("not implemented on ") + family, .return_code = 1};
}

}  // namespace tavo::actions
