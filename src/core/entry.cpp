#include "core/entry.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "config/agent_version.h"
#include "config/connection_file.h"
#include "config/deployment.h"
#include "core/posix_host.h"
#include "platform/child_launcher.h"
#include "platform/process_info.h"
#include "platform/this_process.h"

namespace tavo::core {

namespace {

void print_usage(std::ostream& out, const char* program) {
  const auto root = platform::agent_root_directory();
  out << "Usage: " << program << " [dryrun | --help | --version]\n"
      << "\n"
      << "  (no argument)  run the agent service until it is stopped (SIGTERM or SIGINT)\n"
      << "  dryrun         test the connection to the server\n"
      << "  --help, -h     show this text\n"
      << "  --version      show the agent version\n"
      << "\n"
      << "The agent root is the parent of the directory that holds the program, here\n"
      << "  " << root.string() << "\n"
      << "It holds the connection file, the settings, the identity (certs/), the work\n"
      << "directories (work/) and the log files (log/).\n";
}

std::string package_version(const std::filesystem::path& root) {
  auto version = config::read_package_version(root);
  return version.ok() ? *version : config::builtin_package_version();
}

int run_service() {
  auto root = platform::agent_root_directory();
  std::cout << "agent root " << root.string() << ", log files in " << (root / "log").string()
            << std::endl;
  config::load_deployment_settings(root);
  TavoServicePosix::init_logging(root);
  // Children are forked, ready to run, from a process that has loaded the program once.
  if (auto launcher = platform::start_child_launcher(); launcher.ok()) {
    spdlog::info("child launcher started, pid {}", *launcher);
  } else {
    spdlog::info("{}; children are started from the executable", launcher.message());
  }
  // Created once and never destroyed: the signal thread may still refer to it at exit.
  auto* service = new TavoServicePosix(make_service_parts(root), default_host_commands(root));
  service->start();
  // Taken after start(), so a stop that comes at once is not undone by it.
  platform::call_on_stop_request([service](int request) {
    spdlog::info("got signal {}, stopping", request);
    service->stop();
  });
  int status = service->run();
  // Run by hand, the reason belongs on the terminal too, not only in the log.
  if (auto reason = service->unable_to_run_reason()) std::cerr << *reason << std::endl;
  // Job-handler threads may still be finishing a request; they are not waited for, and the
  // process ends without running destructors under their feet. A tampered connection file,
  // found on any thread, ends it with its status here, on the main thread.
  spdlog::default_logger()->flush();
  std::_Exit(status);
}

}  // namespace

int agent_main(int argc, char** argv) {
  platform::ignore_broken_pipes();
  const std::string_view argument = argc < 2 ? std::string_view() : argv[1];
  // Asked for help or the version, a person wants only that.
  if (argument == "--help" || argument == "-h") {
    print_usage(std::cout, argv[0]);
    return 0;
  }
  if (argument == "--version") {
    const std::string package = package_version(platform::agent_root_directory());
    std::cout << "TAVO Agent " << package << "." << config::kCodeVersion << " (package " << package
              << ", code " << config::kCodeVersion << ")" << std::endl;
    return 0;
  }
  std::cout << "Hello from the " << platform::host_os_name() << " TAVO service" << std::endl;
  if (argc < 2) return run_service();
  if (argument == "dryrun") {
    std::cout << "dry run ... testing internet connection and co" << std::endl;
    std::cerr << "The connection test window is not available in this build." << std::endl;
    return 1;
  }
  std::cerr << argv[0] << ": unknown argument '" << argument << "'\n\n";
  print_usage(std::cerr, argv[0]);
  return 2;
}

}  // namespace tavo::core
