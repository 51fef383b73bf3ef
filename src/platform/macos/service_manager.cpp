#include "platform/service_manager.h"

namespace tavo::platform {

namespace {
constexpr const char* kLaunchdTarget = "system/com.tavo.agent";
}  // namespace

ServiceCommands service_commands(const std::filesystem::path& agent_root) {
  ServiceCommands commands;
  // kickstart -k restarts the running daemon; the uninstaller runs in a session of its own
  // (it is started detached) and boots the daemon out itself.
  commands.restart = {"/bin/launchctl", "kickstart", "-k", kLaunchdTarget};
  commands.disable = {"/bin/launchctl", "disable", kLaunchdTarget};
  commands.uninstall = {(agent_root / "bin" / "tavo-uninstall").string()};
  return commands;
}

// launchd ends a daemon's process group when it stops the daemon; a program leading a session
// of its own is outside that group already.
ServiceManagerFacts service_manager_facts() { return {}; }

std::vector<std::string> outside_service_command(const std::vector<std::string>& argv,
                                                 const ServiceManagerFacts&) {
  return argv;
}

}  // namespace tavo::platform
