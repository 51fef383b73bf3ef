#include "core/entry.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "config/connection_file.h"
#include "config/deployment.h"
#include "core/posix_host.h"
#include "platform/process_info.h"
#include "platform/this_process.h"

namespace tavo::core {

namespace {

int run_service() {
  auto root = platform::agent_root_directory();
  config::load_deployment_settings(root);
  TavoServicePosix::init_logging(root);
  // Created once and never destroyed: the signal thread may still refer to it at exit.
  auto* service = new TavoServicePosix(make_service_parts(root), default_host_commands(root));
  service->start();
  // Taken after start(), so a stop that comes at once is not undone by it.
  platform::call_on_stop_request([service](int request) {
    spdlog::info("got signal {}, stopping", request);
    service->stop();
  });
  int status = service->run();
  // Job-handler threads may still be finishing a request; they are not waited for, and the
  // process ends without running destructors under their feet. A tampered connection file,
  // found on any thread, ends it with its status here, on the main thread.
  spdlog::default_logger()->flush();
  std::_Exit(status);
}

}  // namespace

int agent_main(int argc, char** argv) {
  platform::ignore_broken_pipes();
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
