#include "platform/service_scope.h"

namespace tavo::platform {

// launchd ends a daemon's process group when it stops the daemon; a program leading a session
// of its own is outside that group already.
ServiceManagerFacts service_manager_facts() { return {}; }

std::vector<std::string> outside_service_command(const std::vector<std::string>& argv,
                                                 const ServiceManagerFacts&) {
  return argv;
}

}  // namespace tavo::platform
