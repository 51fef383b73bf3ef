// Parts of the service that stand in until their full versions are wired in: a scheduler
// that only waits, a login that reports that it cannot log in yet, and a trust-store toggle
// that only logs. They keep the service's loops running with real behaviour around them.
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

class LoggingCertStore final : public CertStoreControl {
 public:
  void change_cert_store() override;
  void force_cert_store_update() override;
};

}  // namespace tavo::core
