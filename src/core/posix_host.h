// The service host for Linux and macOS: logging set-up and the platform hooks.
#pragma once

#include "core/tavo_service.h"

namespace tavo::core {

class TavoServicePosix : public TavoService {
 public:
  using TavoService::TavoService;
  // Makes the agent root the working directory and starts logging as "core_service".
  static void init_logging(const std::filesystem::path& agent_root);

  // Until the inventory collector lands: the minimal document registration needs, naming
  // this host as the resolver knows it.
  std::optional<std::string> get_register_json() override;
};

// The production parts of the service for the given agent root directory.
ServiceParts make_service_parts(const std::filesystem::path& agent_root);

}  // namespace tavo::core
