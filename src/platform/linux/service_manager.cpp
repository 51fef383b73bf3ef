#include "platform/service_manager.h"

#include <unistd.h>

namespace tavo::platform {

namespace {
constexpr const char* kServiceUnit = "tavo-agent.service";
}  // namespace

ServiceCommands service_commands(const std::filesystem::path& agent_root) {
  ServiceCommands commands;
  // --no-block: the service manager queues the job and the command returns at once, so the
  // service can stop while systemd carries it out.
  commands.restart = {"/bin/systemctl", "--no-block", "restart", kServiceUnit};
  commands.disable = {"/bin/systemctl", "--no-block", "disable", "--now", kServiceUnit};
  // The uninstaller stops this service; as a transient unit of its own it is not killed with
  // the service's control group.
  commands.uninstall = {"/usr/bin/systemd-run", "--no-block", "--collect",
                        "--unit=tavo-agent-uninstall",
                        (agent_root / "bin" / "tavo-uninstall").string()};
  return commands;
}

ServiceManagerFacts service_manager_facts() {
  namespace fs = std::filesystem;
  std::error_code ec;
  ServiceManagerFacts facts;
  // The test sd_booted() makes: this directory exists only while systemd is process 1.
  facts.systemd = fs::is_directory("/run/systemd/system", ec);
  // An ordinary user would have to be authorised for a unit of the system manager, which an
  // unattended agent cannot be.
  facts.privileged = ::geteuid() == 0;
  for (const char* candidate : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (::access(candidate, X_OK) == 0) {
      facts.systemd_run = candidate;
      break;
    }
  }
  return facts;
}

std::vector<std::string> outside_service_command(const std::vector<std::string>& argv,
                                                 const ServiceManagerFacts& facts) {
  if (argv.empty() || !facts.systemd || !facts.privileged || facts.systemd_run.empty()) {
    return argv;
  }
  // --scope: systemd-run moves itself into a new scope unit and then executes the program in
  // place, so the program keeps the process id, environment, working directory and standard
  // streams it is started with. --collect: the scope goes away with the program, also after a
  // failure. --quiet: no "Running scope as unit" line on the program's output.
  std::vector<std::string> out = {
      facts.systemd_run.string(),
      "--scope",
      "--collect",
      "--quiet",
      "--no-ask-password",
      "--description=TAVO Agent: " + std::filesystem::path(argv[0]).filename().string(),
      "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tavo::platform
