// The system's service manager (systemd, launchd), as far as the agent deals with it: the
// commands that restart, disable or remove the agent's own service, and the way out of that
// service for programs that must outlive a stop or restart of it (the programs an action starts
// asynchronously).
//
// A service manager that keeps a service's processes together (systemd's control group) ends
// them all when the service stops, whatever session they lead; such a program is therefore
// started in a scope of its own, outside the agent's unit.
//
//   ServiceCommands commands = service_commands(agent_root);   // started detached
//   SubprocessSpec spec{.argv = args, .outside_service = true};  // the usual way out
//   auto argv = outside_service_command(args, service_manager_facts());
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavo::platform {

// Each empty where the system's service manager offers no such command.
struct ServiceCommands {
  std::vector<std::string> restart;
  std::vector<std::string> disable;
  std::vector<std::string> uninstall;
};

// The commands for the agent installed in `agent_root`. They are started detached and outlive
// the service they stop, so none of them waits for the service manager to finish.
ServiceCommands service_commands(const std::filesystem::path& agent_root);

struct ServiceManagerFacts {
  bool systemd = false;     // systemd manages the system (it runs as process 1)
  bool privileged = false;  // this process may create units of the system's service manager
  std::filesystem::path systemd_run;  // empty when not installed
};

// The facts of this machine and process.
ServiceManagerFacts service_manager_facts();

// The command line that starts `argv` outside the agent's service: under systemd, and where
// this process may ask for it, in a transient scope of its own; otherwise `argv` unchanged
// (a session of its own then suffices).
std::vector<std::string> outside_service_command(const std::vector<std::string>& argv,
                                                 const ServiceManagerFacts& facts);

}  // namespace tavo::platform
