// Error reporting to the error-tracking service: an ErrorReporter interface, our own small
// client that builds events (tags, user, breadcrumbs, stack frames) and hands them to a
// transport, and the store-endpoint transport that posts them over libcurl from a worker
// thread with a bounded queue and short time-outs, so reporting never slows or blocks the
// agent. Without an endpoint and key in the deployment settings no client exists and nothing
// goes on the network.
//
//   init_sentry({agent_root, version, org_uuid, "https://api.example.com", "ws.example.com"});
//   sentry_set_action_config(action_config);   // tags + breadcrumb, secrets masked
//   sentry_capture_message("TAVO Agent update failed");
//
// The endpoint is the service's full store URL ("https://host/api/<project>/store/"); the key
// is the project's public key, sent in the X-Sentry-Auth header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/deployment.h"

namespace tavo::net {

struct Breadcrumb {
  std::string category;  // e.g. "action"
  std::string message;
  nlohmann::json data = nlohmann::json::object();
  std::string level = "info";
};

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void capture_message(const std::string& message, const std::string& level = "info") = 0;
  virtual void capture_exception(const std::exception& ex) = 0;
  virtual void set_user(const std::string& id) = 0;
  virtual void set_tag(const std::string& key, const std::string& value) = 0;
  virtual void add_breadcrumb(Breadcrumb crumb) = 0;
};

// Where finished events go. send() must not block.
class EventTransport {
 public:
  virtual ~EventTransport() = default;
  virtual void send(nlohmann::json event) = 0;
};

// Threads whose events are dropped: they stream command output, and their failures are the
// command's, not the agent's.
bool is_filtered_thread(std::string_view thread_name);

// Replaces values of secret-looking fields (password, authentication, token, key, secret; any
// case, anywhere in the name, at any depth) and shortens very long texts. Lists and maps nested
// deeper than kMaxJsonWalkDepth are masked whole.
nlohmann::json mask_secrets(const nlohmann::json& data);

// Breadcrumb data of an action record: the masked record, or only its identifying fields when
// the record is marked `disable_logging` (its payload arrived encrypted).
nlohmann::json action_breadcrumb_data(const nlohmann::json& action_config);

class ErrorReportingClient final : public ErrorReporter {
 public:
  static constexpr std::size_t kMaxBreadcrumbs = 100;

  ErrorReportingClient(std::string release, std::unique_ptr<EventTransport> transport,
                       Clock& clock = real_clock());

  void capture_message(const std::string& message, const std::string& level = "info") override;
  void capture_exception(const std::exception& ex) override;
  void set_user(const std::string& id) override;
  void set_tag(const std::string& key, const std::string& value) override;
  void add_breadcrumb(Breadcrumb crumb) override;

 private:
  void capture(const std::string& level, nlohmann::json body);

  const std::string release_;
  const std::unique_ptr<EventTransport> transport_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::string> tags_;
  std::string user_;
  std::deque<nlohmann::json> breadcrumbs_;
};

struct StoreTransportOptions {
  std::size_t queue_capacity = 32;
  long timeout_ms = 5000;
  long connect_timeout_ms = 3000;
  long shutdown_grace_ms = 2000;  // pending events still sent at destruction, within this
  std::string ca_file;            // empty: libcurl's default trust store
};

// Posts events to the store endpoint from its own thread.
class StoreTransport final : public EventTransport {
 public:
  StoreTransport(std::string endpoint, std::string key, StoreTransportOptions options = {});
  ~StoreTransport() override;
  void send(nlohmann::json event) override;
  std::size_t dropped() const { return dropped_; }

 private:
  void run();
  void post(const std::string& body) const;

  const std::string endpoint_;
  const std::string key_;
  const StoreTransportOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::atomic<std::size_t> dropped_{0};
  std::thread worker_;
};

// The process-wide reporter; empty until init_sentry starts one (or a test installs a fake).
void set_error_reporter(std::shared_ptr<ErrorReporter> reporter);
std::shared_ptr<ErrorReporter> error_reporter();

struct SentryContext {
  std::filesystem::path agent_root;
  std::string agent_version;
  std::string org_username;
  std::string agent_server;
  std::string ws_server;
};

using TransportFactory = std::function<std::unique_ptr<EventTransport>(
    const config::DeploymentSettings& settings, const std::filesystem::path& agent_root)>;

// Starts error reporting unless "version.txt" is older than 90 days or the deployment settings
// lack an endpoint or key. Never throws; true when a reporter was installed.
bool init_sentry(const SentryContext& context,
                 const config::DeploymentSettings& settings = config::deployment(),
                 Clock& clock = real_clock(), const TransportFactory& make_transport = {});

// Each of these does nothing without a reporter, and logs its own failure instead of throwing.
// The reported user is the hardware id: the legacy hardware token is a credential and never
// leaves the agent except to its own server.
void sentry_set_hardware_id(const std::string& hardware_id);
void sentry_set_hardware_token(const std::string& hardware_id);  // the established name
void sentry_set_server(const std::string& server);
void sentry_set_action_config(const nlohmann::json& action_config);
void sentry_capture_message(const std::string& message);

// Records every call, for tests of code that reports errors.
class FakeErrorReporter final : public ErrorReporter {
 public:
  void capture_message(const std::string& message, const std::string& level = "info") override {
    std::lock_guard lock(mu);
    messages.push_back(message);
  }
  void capture_exception(const std::exception& ex) override {
    std::lock_guard lock(mu);
    exceptions.emplace_back(ex.what());
  }
  void set_user(const std::string& id) override {
    std::lock_guard lock(mu);
    user = id;
  }
  void set_tag(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu);
    tags[key] = value;
  }
  void add_breadcrumb(Breadcrumb crumb) override {
    std::lock_guard lock(mu);
    breadcrumbs.push_back(std::move(crumb));
  }

  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> exceptions;
  std::string user;
  std::map<std::string, std::string> tags;
  std::vector<Breadcrumb> breadcrumbs;
};

}  // namespace tavo::net
