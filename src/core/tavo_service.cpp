#include "core/tavo_service.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "config/connection_file.h"
#include "engine/result_spool.h"
#include "platform/process_info.h"

namespace tavo::core {

namespace {

constexpr const char* kNoConnectionFileMessage =
    "TAVO Agent started without a connection file.\n"
    "Without a connection file the TAVO Agent cannot connect to the TAVO Cloud Service.\n"
    "Please reinstall the TAVO Agent and provide a connection file.\n"
    "For additional information please check the documentation.";

constexpr int kRegisteringSeconds = 900;
constexpr int kLoginRetryMinimum = 600;
constexpr int kExceptionPause = 60;

}  // namespace

// The start time is read through parts_, so parts_ has to be declared before
// agent_startup_timestamp_ in the class: members initialise in declaration order, whatever the
// order of this list.
TavoService::TavoService(ServiceParts parts)
    : parts_(std::move(parts)),
      agent_startup_timestamp_(parts_.clock->now()),
      // Created up front rather than in run(), so stop() from another thread always finds it.
      sleep_event_(std::make_unique<platform::InterProcessEvent>()),
      stop_event_(std::make_unique<platform::InterProcessEvent>()) {
  config::set_connection_file_rejection_handler(
      [this](int exit_status) { on_connection_file_rejected(exit_status); });
}

// The handler holds a bare pointer to this object; left registered, a later rejection would call
// into a destroyed service.
TavoService::~TavoService() { config::set_connection_file_rejection_handler(nullptr); }

// Runs on whichever thread read the tampered connection file, possibly a job handler's: it only
// records the status and asks for the orderly stop, which the main thread completes by leaving
// run(); the process then ends with the status, never from the reading thread.
void TavoService::on_connection_file_rejected(int exit_status) {
  spdlog::critical("The connection file failed its checks: stopping with exit status {}",
                   exit_status);
  request_exit(exit_status);
}

int TavoService::run() {
  live();
  // A stop on another thread may still be killing action children; whoever ends the process
  // after run() must not cut that short.
  wait_for_stops_under_way();
  return exit_status_;
}

// Takes back an earlier stop so that the waits sleep again and live() may run. A recorded exit
// status stays, and live() still ends early on it.
void TavoService::start() {
  stop_requested_ = false;
  stop_event_->clear();
  isrunning_ = true;
}

void TavoService::live() {
  // A stop that came before run() (a signal right at start) is not undone here.
  if (!stop_requested_) isrunning_ = true;
  // Creating the client can read the connection file and so call the rejection handler on this
  // very thread. That is why the exit status is checked straight afterwards, before the test for a
  // missing configuration.
  auto api = parts_.create_api_service();
  {
    std::lock_guard lock(mu_);
    api_ = api;
  }
  if (exit_status_ != 0) {
    // Reading the connection file asked to end the agent (a wrong checksum or domain) and
    // logged why; it is not a missing file.
    set_unable_to_run_reason(fmt::format(
        "The connection file failed its checks (a wrong checksum or a server outside its "
        "domain; the log says which): stopping with exit status {}",
        exit_status_.load()));
    spdlog::info("unable to run, STOP here");
    delete_watchdog_file();
    return;
  }
  if (!api || !api->has_server_config()) {
    spdlog::error(kNoConnectionFileMessage);
    log_error_msg_to_syslog(kNoConnectionFileMessage);
    set_unable_to_run_reason(kNoConnectionFileMessage);
    spdlog::info("unable to run, STOP here");
    delete_watchdog_file();
    return;
  }

  {
    // The version is read before the lock is taken, so mu_ is not held during file access.
    std::string version = parts_.read_agent_version ? parts_.read_agent_version() : "1.0.0.0";
    std::lock_guard lock(mu_);
    agent_version_ = version;
  }
  spdlog::info("Agent Version: {}", agent_version());
  update_watchdog_file("registering", kRegisteringSeconds);
  if (parts_.start_error_reporting) parts_.start_error_reporting(agent_version());

  spdlog::info("Init JWT Data");
  parts_.login->init_jwt_data(*this);

  login_loop();
  // The login loop ends on success or on a stop, and a stop can also arrive during a successful
  // login, so the running flag decides here rather than loggedin_.
  if (!isrunning_) {
    spdlog::info("got stop event in register loop");
    delete_watchdog_file();
    return;
  }

  spdlog::info("login done");
  spdlog::info("begin whatsnext loop");
  if (has_websocket_) websocket_loop();
  if (has_logon_event_) logon_event_loop();
  if (has_monitoring_) monitoring_loop();
  update_agent_self_test_file();

  while (isrunning_) main_loop_pass();

  spdlog::info("end main loop => bye");
  delete_watchdog_file();
}

// Each TLS failure switches the certificate store, and the third one also forces a store update;
// the fourth only switches again. Other failures in between neither count nor reset the count.
void TavoService::login_loop() {
  int tls_failures = 0;
  while (!loggedin_ && isrunning_) {
    spdlog::info("try to login");
    loggedin_ = parts_.login->try_to_login(*this, true);
    if (loggedin_ || !isrunning_) break;
    spdlog::info("login failed, wait and retry");
    if (ssl_error_) {
      ++tls_failures;
      spdlog::info("got ssl error");
      parts_.cert_store->change_cert_store();
      if (tls_failures == 3) parts_.cert_store->force_cert_store_update();
    } else {
      spdlog::info("no ssl error!!!");
    }
    // Cleared before the sleep, so that a next failure of another kind does not switch the store
    // because of this one.
    ssl_error_ = false;
    sleep_waiting_for_server_progressiv(kLoginRetryMinimum);
  }
}

// An exception costs only the rest of this pass: it is logged, the loop pauses for 60 seconds, or
// less on a stop, and live() calls the next pass.
void TavoService::main_loop_pass() {
  try {
    int wait = parts_.jobs->call_server_for_next_job(*this);
    // Results an outage, a crash or a kill left behind go out once the server answers again.
    if (auto client = api(); client && service_state().value_or("") == "run") {
      engine::drain_result_spool(*client);
    }
    sleep_till_event(wait);
    if (has_websocket_) verify_websocket_is_running();
    if (has_logon_event_) verify_event_process_running();
    if (has_monitoring_) verify_monitoring_process_running();
  } catch (const std::exception& ex) {
    spdlog::error("got exception in main loop {}", ex.what());
    log_warning_msg_to_syslog(std::string("TAVO Agent got an exception in main loop ") + ex.what());
    wait_unless_stopping(Seconds(kExceptionPause));
  }
}

// Can be called from several threads at once, and more than once. The count goes up before the
// running flag falls, so a main thread that leaves its loop because of this stop finds the count
// above zero and waits in run() until the kill is done.
void TavoService::stop() {
  {
    std::lock_guard lock(stop_mu_);
    ++stops_under_way_;
  }
  // Both before the kill, so a handler whose child dies now knows it was the stop.
  stop_requested_ = true;
  isrunning_ = false;
  spdlog::info("stop -> unset sleep timer");
  // The children go first: once the main loop wakes, the process may end.
  if (parts_.jobs) parts_.jobs->kill_running_actions();
  // Two events are needed: the first ends the long sleep in sleep_till_event, the second ends the
  // pauses in wait_unless_stopping, which do not react to the sleep event.
  sleep_event_->set();
  stop_event_->set();
  if (parts_.login) parts_.login->interrupt();
  {
    std::lock_guard lock(stop_mu_);
    --stops_under_way_;
  }
  stop_finished_.notify_all();
}

std::optional<std::string> TavoService::unable_to_run_reason() const {
  std::lock_guard lock(mu_);
  return unable_to_run_reason_;
}

void TavoService::set_unable_to_run_reason(std::string reason) {
  std::lock_guard lock(mu_);
  unable_to_run_reason_ = std::move(reason);
}

// The first non-zero status wins, because the exchange succeeds only while the stored value is 0:
// after request_exit(3), a request_exit(5) leaves 3 in place but still runs stop().
void TavoService::request_exit(int status) {
  int none = 0;
  exit_status_.compare_exchange_strong(none, status);
  spdlog::info("ending the service with exit status {}", status);
  stop();
}

// Waits for overlapping stops too, since the predicate asks for a count of zero. A thread that is
// itself inside stop() must not call this, as its own entry would keep the count up.
void TavoService::wait_for_stops_under_way() {
  std::unique_lock lock(stop_mu_);
  stop_finished_.wait(lock, [this] { return stops_under_way_ == 0; });
}

void TavoService::sleep_till_event(int seconds) {
  if (!wait_unless_stopping(Seconds(5))) return;
  spdlog::info("sleeping for {} seconds", seconds);
  if (sleep_event_->is_set()) {
    spdlog::info("sleep_event is set, no need to sleep");
    sleep_event_->clear();
    // The event may have been a stop's, cleared here just after it was set: other sleeps of a
    // stopping service must still find it.
    if (stop_requested_) sleep_event_->set();
    return;
  }
  platform::release_idle_memory();
  // The event stays set here: the next call returns after its fixed pause and clears it.
  if (parts_.clock->wait_for(*sleep_event_, Seconds(seconds))) {
    spdlog::info("Sleep has been interrupted by event while waiting");
  }
}

// True when the service may carry on, false once a stop was requested. The answer comes from the
// flag and not from the wait's result, so a stop that arrives just as the time runs out still
// counts.
bool TavoService::wait_unless_stopping(Millis duration) {
  if (stop_requested_) return false;
  parts_.clock->wait_for(*stop_event_, duration);
  return !stop_requested_;
}

void TavoService::sleep_waiting_for_server_progressiv(int minimum_seconds) {
  int count = register_try_count_;
  // The minimum matters only up to ten tries: with 600 asked, count 5 gives 600, while 10 asked
  // gives 60. Count 11 gives 600 whatever was asked, and count 101 gives 3600. sleep_till_event
  // adds its fixed pause on top.
  int seconds = count > 100 ? 3600 : count > 10 ? 600 : std::max(60, minimum_seconds);
  sleep_till_event(seconds);
}

void TavoService::reset_sleep_progress_try_count() {
  spdlog::debug("reset register try count");
  register_try_count_ = 0;
}

void TavoService::increase_sleep_progress_try_count() {
  spdlog::debug("increase register try count");
  ++register_try_count_;
}

// Combines the stored connection data with the login state of the moment. The "token" entry is the
// legacy token, or null without one; the JWT is not included and goes to the children as a
// separate input.
std::optional<ServerConfig> TavoService::get_server_config() {
  auto config = parts_.read_server_config ? parts_.read_server_config() : std::nullopt;
  if (!config) {
    spdlog::error("server config not found");
    log_error_msg_to_syslog(kNoConnectionFileMessage);
    return std::nullopt;
  }
  auto token = legacy_token();
  (*config)["token"] = token ? nlohmann::json(*token) : nlohmann::json(nullptr);
  (*config)["agent_uuid"] = agent_uuid();
  (*config)["org_uuid"] = org_uuid();
  return config;
}

void TavoService::websocket_loop() {
  auto token = legacy_token();
  if (!token || token->empty()) {
    spdlog::error("No legacy token found, cannot start websocket loop");
    return;
  }
  spdlog::debug("websocket_loop creating");
  spdlog::debug("websocket_loop starting");
  // The child starts before the lock is taken, so children_mu_ is held only while the pointer is
  // swapped. It is given the main loop's sleep event, and setting that event cuts the sleep short.
  auto child = parts_.background->start(BackgroundKind::kWebsocket, {*token}, sleep_event_.get());
  std::lock_guard lock(children_mu_);
  websocket_loop_process_ = std::move(child);
  if (websocket_loop_process_) spdlog::info("websocket_loop started");
}

void TavoService::logon_event_loop() {
  // Leaving here keeps the child pointer empty, so the later checks of this child do nothing on
  // such a host.
  if (!parts_.has_logon_event_listener) {
    spdlog::info("Login Event logger not supported yet on {}", parts_.os_description);
    return;
  }
  spdlog::debug("logon_event_loop creating");
  spdlog::debug("logon_event_loop starting");
  auto config = get_server_config();
  std::string config_text = config ? config->dump() : "null";
  auto child = parts_.background->start(BackgroundKind::kLogonEvent,
                                        {config_text, jwt_token().value_or("")}, nullptr);
  std::lock_guard lock(children_mu_);
  logon_event_process_ = std::move(child);
  if (logon_event_process_) spdlog::info("logon_event_loop started");
}

void TavoService::monitoring_loop() {
  spdlog::debug("monitoring_loop creating");
  spdlog::debug("monitoring_loop starting");
  auto config = get_server_config();
  // Without a configuration this child gets an empty text, whereas the logon event child gets the
  // JSON text "null".
  std::string config_text = config ? config->dump() : "";
  auto child = parts_.background->start(BackgroundKind::kMonitoring,
                                        {config_text, jwt_token().value_or(""), "5"}, nullptr);
  std::lock_guard lock(children_mu_);
  monitoring_process_ = std::move(child);
  if (monitoring_process_) spdlog::info("monitoring_loop started");
}

// Restarts a child that has died, through the same method that first started it. An empty pointer
// means there is nothing to check, and a stopping service restarts nothing.
void TavoService::verify_child(std::unique_ptr<BackgroundChild>& child, const char* label,
                               void (TavoService::*restart)()) {
  if (!isrunning_) return;
  bool alive;
  {
    std::lock_guard lock(children_mu_);
    if (!child) return;
    alive = child->is_alive();
  }
  spdlog::debug("{} Subprocess alive: {}", label, alive ? "True" : "False");
  if (!alive) {
    spdlog::info("{} Subprocess is not alive", label);
    (this->*restart)();
  }
}

void TavoService::verify_websocket_is_running() {
  verify_child(websocket_loop_process_, "Websocket", &TavoService::websocket_loop);
}

void TavoService::verify_event_process_running() {
  verify_child(logon_event_process_, "Logon Event", &TavoService::logon_event_loop);
}

void TavoService::verify_monitoring_process_running() {
  verify_child(monitoring_process_, "Monitoring", &TavoService::monitoring_loop);
}

// The base versions of the host hooks log an error and report failure, so a host that lacks one is
// seen by the caller as a failed action, not as a crash.
std::optional<std::string> TavoService::get_register_json() {
  spdlog::error("This method should be overridden in a subclass.");
  return std::nullopt;
}

bool TavoService::agent_restart() {
  spdlog::error("This method should be overridden in a subclass.");
  return false;
}

bool TavoService::agent_uninstall() {
  spdlog::error("This method should be overridden in a subclass.");
  return false;
}

bool TavoService::agent_service_disable() {
  spdlog::error("This method should be overridden in a subclass.");
  return false;
}

void TavoService::update_agent_self_test_file() {
  spdlog::error("update_agent_self_test_file: Not Implemented");
}

// Both ids change under one lock, but each getter locks separately, so a reader that fetches them
// one after the other can see an old id beside a new one.
void TavoService::set_identity_ids(std::string agent_uuid, std::string org_uuid) {
  std::lock_guard lock(mu_);
  agent_uuid_ = std::move(agent_uuid);
  org_uuid_ = std::move(org_uuid);
}

std::string TavoService::agent_uuid() const {
  std::lock_guard lock(mu_);
  return agent_uuid_;
}

std::string TavoService::org_uuid() const {
  std::lock_guard lock(mu_);
  return org_uuid_;
}

// Returns a shared pointer by value, so the client stays alive for the caller even if api_ is
// replaced meanwhile.
std::shared_ptr<net::TavoApiService> TavoService::api() const {
  std::lock_guard lock(mu_);
  return api_;
}

std::optional<std::string> TavoService::service_state() const {
  std::lock_guard lock(mu_);
  return service_state_;
}

void TavoService::set_service_state(std::optional<std::string> state) {
  std::lock_guard lock(mu_);
  service_state_ = std::move(state);
}

std::string TavoService::agent_version() const {
  std::lock_guard lock(mu_);
  return agent_version_;
}

// The flags decide which children live() starts and which ones each main loop pass checks. A flag
// raised after that start adds only the check, which finds an empty pointer and does nothing.
void TavoService::set_background_flags(bool websocket, bool logon_event, bool monitoring) {
  has_websocket_ = websocket;
  has_logon_event_ = logon_event;
  has_monitoring_ = monitoring;
}

std::optional<std::string> TavoService::legacy_token() const {
  std::lock_guard lock(mu_);
  return legacy_token_;
}

void TavoService::set_legacy_token(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  legacy_token_ = std::move(token);
}

std::optional<std::string> TavoService::jwt_token() const {
  std::lock_guard lock(mu_);
  return jwt_token_;
}

void TavoService::set_jwt_token(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  jwt_token_ = std::move(token);
}

}  // namespace tavo::core
