// The long-lived service object: start-up, the login loop, the main polling loop, the
// background children and stop.
//
//   ServiceParts parts = make_service_parts(agent_root);
//   TavoServicePosix service(std::move(parts));
//   service.run();        // returns once stop() was called, from any thread or a signal
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "core/service_parts.h"
#include "net/api_service.h"
#include "platform/event.h"

namespace tavo::core {

// The server configuration handed to children: `serverHost`, `username`, `password`,
// `token`, `agent_uuid`, `org_uuid`.
using ServerConfig = nlohmann::json;

struct ServiceParts {
  Clock* clock = &real_clock();
  std::filesystem::path agent_root;
  // Creates the service's API client, which reads the connection file (a tampered one asks
  // for the end of the agent with status 99, see request_exit).
  std::function<std::shared_ptr<net::TavoApiService>()> create_api_service;
  // The server configuration record for children, or nothing.
  std::function<std::optional<ServerConfig>()> read_server_config;
  std::function<std::string()> read_agent_version;
  std::function<void(const std::string& agent_version)> start_error_reporting;
  std::unique_ptr<Login> login;
  std::unique_ptr<JobScheduler> jobs;
  std::unique_ptr<Watchdog> watchdog;
  std::unique_ptr<CertStoreControl> cert_store;
  std::unique_ptr<BackgroundLauncher> background;
  // "{os name} / {system}" for the logon-event choice, e.g. "posix / Linux".
  std::string os_description;
  bool has_logon_event_listener = false;  // the platform has a logon-event child
};

class TavoService {
 public:
  explicit TavoService(ServiceParts parts);
  virtual ~TavoService();

  // The whole service life. Returns once the service was stopped and every stop that was under
  // way has finished killing the action children, so the caller may end the process at once
  // with the status returned: 0, or the status of the first request_exit().
  int run();
  // Makes a stopped service object run again: a former stop no longer cuts waits short.
  void start();
  // Safe from any thread; never blocks on the loops. Kills the running action children first and
  // only then wakes every wait, so nothing ends the process while a child still runs.
  void stop();
  // What the process ends with once run() returned: 0 after a normal stop, the connection
  // file's status (99) when a read on any thread found the file tampered and stopped us.
  int exit_status() const { return exit_status_; }
  // Why the service could not run at all (no connection file, one that failed its checks), for
  // a person who started it by hand; empty when it ran.
  std::optional<std::string> unable_to_run_reason() const;
  // An orderly stop after which run() returns `status`, for a failure found on any thread that
  // must end the agent (a tampered connection file: 99). Never ends the process itself, so no
  // worker thread runs the process's exit under the others' feet. The first status asked for
  // wins.
  void request_exit(int status);

  // The poll interval's sleep: a fixed pause, then a wait on the sleep event. A stop ends both.
  void sleep_till_event(int seconds);
  // A wait that a stop ends early; false when the service is stopping.
  bool wait_unless_stopping(Millis duration);
  void sleep_waiting_for_server_progressiv(int minimum_seconds = 60);
  void reset_sleep_progress_try_count();
  void increase_sleep_progress_try_count();

  void websocket_loop();
  void logon_event_loop();
  void monitoring_loop();
  void verify_websocket_is_running();
  void verify_event_process_running();
  void verify_monitoring_process_running();

  std::optional<ServerConfig> get_server_config();

  // Hooks of the platform host.
  virtual std::optional<std::string> get_register_json();
  virtual bool agent_restart();
  virtual bool agent_uninstall();
  virtual bool agent_service_disable();
  virtual void log_error_msg_to_syslog(const std::string& msg) {}
  virtual void log_info_msg_to_syslog(const std::string& msg) {}
  virtual void log_warning_msg_to_syslog(const std::string& msg) {}
  virtual void update_agent_self_test_file();

  // Shared state; every accessor is safe from any thread.
  bool isrunning() const { return isrunning_; }
  bool loggedin() const { return loggedin_; }
  void set_ssl_error(bool v) { ssl_error_ = v; }
  bool ssl_error() const { return ssl_error_; }
  int register_try_count() const { return register_try_count_; }
  int waiting_time() const { return waiting_time_; }
  void set_waiting_time(int seconds) { waiting_time_ = seconds; }
  std::optional<std::string> service_state() const;
  void set_service_state(std::optional<std::string> state);
  std::string agent_version() const;
  WallTime agent_startup_timestamp() const { return agent_startup_timestamp_; }
  bool service_startup() const { return service_startup_; }
  void set_service_startup(bool v) { service_startup_ = v; }
  void set_background_flags(bool websocket, bool logon_event, bool monitoring);
  bool has_websocket() const { return has_websocket_; }
  bool has_logon_event() const { return has_logon_event_; }
  bool has_monitoring() const { return has_monitoring_; }
  std::optional<std::string> legacy_token() const;
  void set_legacy_token(std::optional<std::string> token);
  std::optional<std::string> jwt_token() const;
  void set_jwt_token(std::optional<std::string> token);

  void set_identity_ids(std::string agent_uuid, std::string org_uuid);
  std::string agent_uuid() const;
  std::string org_uuid() const;
  // The process's API client; set once run() has created it.
  std::shared_ptr<net::TavoApiService> api() const;
  Login& login() { return *parts_.login; }

  Clock& clock() { return *parts_.clock; }
  const std::filesystem::path& agent_root() const { return parts_.agent_root; }
  platform::InterProcessEvent& sleep_event() { return *sleep_event_; }
  // A watchdog entry; without a duration it lasts one poll interval.
  void update_watchdog_file(const std::string& phase, std::optional<int> seconds = std::nullopt) {
    parts_.watchdog->update_watchdog_file(phase, seconds.value_or(waiting_time_));
  }
  void delete_watchdog_file() { parts_.watchdog->delete_watchdog_file(); }

 private:
  void set_unable_to_run_reason(std::string reason);
  void live();
  void login_loop();
  void main_loop_pass();
  void wait_for_stops_under_way();
  void verify_child(std::unique_ptr<BackgroundChild>& child, const char* label,
                    void (TavoService::*restart)());
  void on_connection_file_rejected(int exit_status);

  ServiceParts parts_;
  std::atomic<bool> isrunning_{false};
  std::atomic<bool> loggedin_{false};
  std::atomic<bool> ssl_error_{false};
  std::atomic<int> register_try_count_{0};
  std::atomic<int> waiting_time_{60};
  std::atomic<bool> service_startup_{true};
  std::atomic<bool> has_websocket_{true};
  std::atomic<bool> has_logon_event_{true};
  std::atomic<bool> has_monitoring_{false};
  WallTime agent_startup_timestamp_;

  mutable std::mutex mu_;  // guards the text fields below
  std::optional<std::string> service_state_;
  std::string agent_version_ = "1.0.0.0";
  std::optional<std::string> legacy_token_;
  std::optional<std::string> jwt_token_;
  std::string agent_uuid_;
  std::string org_uuid_;
  std::shared_ptr<net::TavoApiService> api_;

  std::unique_ptr<platform::InterProcessEvent> sleep_event_;
  std::unique_ptr<platform::InterProcessEvent> stop_event_;
  std::atomic<bool> stop_requested_{false};  // since the last start()
  std::atomic<int> exit_status_{0};
  std::optional<std::string> unable_to_run_reason_;  // guarded by mu_
  std::mutex stop_mu_;
  std::condition_variable stop_finished_;
  int stops_under_way_ = 0;  // guarded by stop_mu_
  std::mutex children_mu_;   // the background children are touched by the main thread only,
                             // but stop may inspect them from another
  std::unique_ptr<BackgroundChild> websocket_loop_process_;
  std::unique_ptr<BackgroundChild> logon_event_process_;
  std::unique_ptr<BackgroundChild> monitoring_process_;
};

}  // namespace tavo::core
