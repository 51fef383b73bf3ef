#include "core/entry.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "config/connection_file.h"
#include "config/deployment.h"
#include "core/posix_host.h"
#include "platform/process_info.h"

namespace tavo::core {

namespace {

// SIGTERM and SIGINT are taken by a thread of their own, so stop() runs in normal thread
// context rather than inside a signal handler.
void stop_on_signals(TavoService& service) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &service]() mutable {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      spdlog::info("got signal {}, stopping", sig);
      service.stop();
    }
  }).detach();
}

int run_service() {
  auto root = platform::agent_root_directory();
  config::load_deployment_settings(root);
  TavoServicePosix::init_logging(root);
  // Created once and never destroyed: the signal thread may still refer to it at exit.
  auto* service = new TavoServicePosix(make_service_parts(root), default_host_commands(root));
  // A tampered connection file may be found on any thread (a job handler reads it for each
  // action): the service stops in order and the main thread ends the process with the status.
  config::set_connection_file_exit_hook([service](int status) { service->request_exit(status); });
  // Started before the signals are taken, so a stop that comes at once is not undone.
  service->start();
  stop_on_signals(*service);
  int status = service->run();
  // Job-handler threads may still be finishing a request; they are not waited for, and the
  // process ends without running destructors under their feet.
  spdlog::default_logger()->flush();
  std::_Exit(status);
}

}  // namespace

int agent_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::cout << "Hello from the " << platform::host_os_name() << " TAVO service" << std::endl;
  if (argc < 2) return run_service();
  if (std::strcmp(argv[1], "dryrun") == 0) {
    std::cout << "dry run ... testing internet connection and co" << std::endl;
    std::cerr << "The connection test window is not available in this build." << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace tavo::core
