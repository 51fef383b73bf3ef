// Parts of the service that stand in until their full versions are wired in: a scheduler
// that only waits and a login that reports that it cannot log in. They keep the service's
// loops running with real behaviour around them.
#pragma once

#include "core/service_parts.h"

namespace tavo::core {

class UnavailableLogin final : public Login {
 public:
  void init_jwt_data(TavoService& service) override;
  bool try_to_login(TavoService& service, bool force) override;
  bool check_jwt_expired(TavoService&, int) override { return false; }
};

class IdleJobScheduler final : public JobScheduler {
 public:
  int call_server_for_next_job(TavoService& service) override;
  void kill_running_actions() override {}
};


}  // namespace tavo::core
