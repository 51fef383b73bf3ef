// The service host for Linux and macOS: logging set-up and the platform hooks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/tavo_service.h"

namespace tavo::core {

// Commands of the host's service manager, started detached so that they outlive the service
// they stop. Linux: systemd; the uninstaller is the package's own script beside the agent.
struct HostCommands {
  std::vector<std::string> restart;
  std::vector<std::string> disable;
  std::vector<std::string> uninstall;
  std::function<Status(const std::vector<std::string>&)> run;  // default: run detached
};

HostCommands default_host_commands(const std::filesystem::path& agent_root);

class TavoServicePosix : public TavoService {
 public:
  TavoServicePosix(ServiceParts parts, HostCommands commands)
      : TavoService(std::move(parts)), commands_(std::move(commands)) {}

  bool agent_restart() override;
  bool agent_service_disable() override;
  bool agent_uninstall() override;
  // Makes the agent root the working directory and starts logging as "core_service".
  static void init_logging(const std::filesystem::path& agent_root);

  // The full inventory of this machine, also kept in "certs"; nothing when it cannot be built.
  std::optional<std::string> get_register_json() override;

 private:
  bool run_host_command(const char* what, const std::vector<std::string>& argv);
  HostCommands commands_;
};

// The production parts of the service for the given agent root directory.
ServiceParts make_service_parts(const std::filesystem::path& agent_root);

}  // namespace tavo::core
