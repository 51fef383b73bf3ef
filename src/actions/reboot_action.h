// Actions on the computer as a whole: `reboot` (with its status lines and up to ten attempts),
// and the answers of `logoff_user` and the user-context dialogs on systems that lack them.
//
//   RebootEnvironment env = default_reboot_environment(api, agent_root);
//   process_reboot(api, record, agent_root, server, env);   // returns only when it failed
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "actions/action_result.h"
#include "actions/execute_action.h"
#include "common/action_record.h"
#include "common/clock.h"
#include "net/status_update.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr int kRebootAttempts = 10;
inline constexpr std::chrono::seconds kRebootGrace{60};

struct RebootEnvironment {
  // The reboot command as an argument list, its program by absolute path; empty: this system
  // has none and the action fails at once.
  std::vector<std::string> command;
  Clock* clock = &real_clock();
  net::GenericStatusUpdate* status = &net::GenericStatusUpdate::instance();
  // Runs the command to its end; the status updates continue at `sequence_number`.
  std::function<ExecuteResult(const std::vector<std::string>& argv, const ActionRecord& record,
                              std::int64_t sequence_number)>
      run;
};

// "<shutdown> -r now" (the deployment's `shutdown_path` or the system's), the real clock and
// sender, and the execute action's supervised start.
RebootEnvironment default_reboot_environment(net::TavoApiService& api,
                                             const std::filesystem::path& agent_root);

// False when no reboot took place after every attempt; it does not return when the computer
// goes down.
bool process_reboot(net::TavoApiService& api, const ActionRecord& record,
                    const std::filesystem::path& agent_root, const std::string& server,
                    const RebootEnvironment& env);

// Logging users off needs the Windows session services: elsewhere the status lines say so and
// the action fails.
ActionResult process_logoff_user(
    net::TavoApiService& api, const ActionRecord& record, const std::filesystem::path& agent_root,
    net::GenericStatusUpdate& status = net::GenericStatusUpdate::instance());

// The dialogs run in the user's session, which only Windows provides: the two input files are
// written into the work directory (the current directory), then the command fails with "not
// implemented on posix".
ActionResult process_user_context_ui(const ActionRecord& record);

}  // namespace tavo::actions
