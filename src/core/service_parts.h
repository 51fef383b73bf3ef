// The parts the service's life is made of, each behind a small interface so that the
// loops of TavoService run, and are tested, with any of them replaced.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/event.h"

namespace tavo::core {

class TavoService;

// Identity and login with the agent API server.
class Login {
 public:
  virtual ~Login() = default;
  // Loads or creates the agent identity.
  virtual void init_jwt_data(TavoService& service) = 0;
  // One login attempt sequence; true when logged in. A failure raises the service's
  // try count and may set its ssl_error.
  virtual bool try_to_login(TavoService& service, bool force) = 0;
  // Renews the token when fewer than `minimum_seconds` are left; false when a needed renewal
  // failed (the old token stays in use).
  virtual bool check_jwt_expired(TavoService& service, int minimum_seconds = 1200) = 0;
  // Opens an `encrypted_payload` record with the agent's private key; nothing on failure.
  virtual std::optional<std::string> decrypt_payload(const nlohmann::json& payload) {
    return std::nullopt;
  }
  // Ends at once every wait for another thread's login (service stop). Never blocks.
  virtual void interrupt() {}
};

// Job polling: one handler per main-loop pass.
class JobScheduler {
 public:
  virtual ~JobScheduler() = default;
  // Starts one job handler; returns the seconds the main loop waits next.
  virtual int call_server_for_next_job(TavoService& service) = 0;
  // Kills the action children of all live handlers (service stop). Must not block long.
  virtual void kill_running_actions() = 0;
};

// The file that tells the watchdog checker what the service is doing and until when.
class Watchdog {
 public:
  virtual ~Watchdog() = default;
  virtual void update_watchdog_file(const std::string& phase, std::optional<int> seconds) = 0;
  virtual void delete_watchdog_file() = 0;
};

// The trust store used for the agent API (toggled after connection-level failures).
class CertStoreControl {
 public:
  virtual ~CertStoreControl() = default;
  virtual void change_cert_store() = 0;
  virtual void force_cert_store_update() = 0;
};

enum class BackgroundKind { kWebsocket, kLogonEvent, kMonitoring };

// A running background child process.
class BackgroundChild {
 public:
  virtual ~BackgroundChild() = default;
  virtual bool is_alive() = 0;
};

class BackgroundLauncher {
 public:
  virtual ~BackgroundLauncher() = default;
  // Starts one background child with its inputs; nullptr when it could not start.
  virtual std::unique_ptr<BackgroundChild> start(BackgroundKind kind,
                                                 const std::vector<std::string>& inputs,
                                                 const platform::InterProcessEvent* event) = 0;
};

}  // namespace tavo::core
