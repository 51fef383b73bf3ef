// Enrolment and login with the agent API server: the identity in "certs", the nonce, the
// registration countersigned with the organisation's join key, the signed login that yields
// the access token, and the server's next-step answers.
//
//   JwtLogin login(JwtLoginOptions{.agent_root = root});
//   login.init_jwt_data(service);
//   while (!login.try_to_login(service, /*force=*/true)) {
//     service.sleep_waiting_for_server_progressiv(600);
//   }
//   login.check_jwt_expired(service, 1200);  // before each poll, from any thread
//
// One login runs at a time, yet no lock is held while it runs: a thread that wants a fresh token
// while another logs in waits only while that one talks to the server, then uses the token it
// got; while that one backs off after a failure, it goes on with the token it has. Decryption
// never waits for a login, and a stop ends every wait.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "actions/self_update.h"
#include "config/connection_file.h"
#include "config/deployment.h"
#include "core/service_parts.h"
#include "identity/identity.h"
#include "net/api_service.h"

namespace tavo::core {

inline constexpr const char* kLastLoginFile = "last_login_data.json";
inline constexpr const char* kNullMachineGuid = "00000000-0000-0000-0000-000000000000";

struct JwtLoginOptions {
  std::filesystem::path agent_root;
  config::DeploymentSettings settings = config::deployment();
  // The host's machine GUID; every host but Windows uses the all-zero one.
  std::string machine_guid = kNullMachineGuid;
  std::function<config::ConnectionConfigWithKey()> read_connection;  // default: the file
  std::function<std::string()> host_name;                            // default: the resolver's
  // A new API client for one enrolment request; tests give one with a fake transport.
  std::function<std::unique_ptr<net::TavoApiService>(nlohmann::ordered_json server_config)>
      make_client;
  // What the update step downloads, checks and runs with; tests give stand-ins. Default: the
  // system's package tools and the deployment's installer key.
  std::function<actions::UpdateEnvironment(net::TavoApiService& api)> update_environment;
};

// The answer to the update check (the latest-version endpoint), read.
struct AgentUpdateAnswer {
  bool update_required = false;  // "updateRequired"; false when missing or null
  std::string latest_version;    // "latestVersion", for the log
  // What the update action runs with: "arg1" the download URL, "arg2" the checksum, "arg3" the
  // installer parameters, and "pgp_signature" when the answer has a text for it. Absent when no
  // update is required or the download URL or the checksum is missing.
  std::optional<nlohmann::ordered_json> record;
};

// Absent when the body is not a JSON object. A field of another type than text counts as its JSON
// text (5 as "5", null as missing).
std::optional<AgentUpdateAnswer> read_agent_update_answer(std::string_view body);

class JwtLogin final : public Login {
 public:
  explicit JwtLogin(JwtLoginOptions options);

  void init_jwt_data(TavoService& service) override;
  bool try_to_login(TavoService& service, bool force) override;
  bool check_jwt_expired(TavoService& service, int minimum_seconds = 1200) override;
  std::optional<std::string> decrypt_payload(const nlohmann::json& payload) override;
  void interrupt() override;

  struct StepOutcome {
    bool end_loop = false;
    bool logged_in = false;
    std::string next_step;
  };
  StepOutcome process_next_step(TavoService& service, const std::string& step);

  struct CallResult {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<std::string> next_step;
  };
  CallResult jwt_register_agent(TavoService& service);
  CallResult update_nonce(TavoService& service);
  CallResult login(TavoService& service);

  static bool validate_register_json(const std::optional<std::string>& text);
  std::string get_machine_guid_hash() const;

  bool load_agent_uuid_and_cert();
  bool create_agent_uuid_and_cert(const std::string& org_uuid);
  void delete_agent_uuid_and_cert();

  void store_login_data(TavoService& service, const nlohmann::json& answer);
  std::optional<nlohmann::json> load_last_login_data() const;
  std::optional<std::string> get_jwt_login_server_from_last_login_data() const;
  void delete_last_login_data();

  void agent_update(TavoService& service);

  // The value's truth, or `fallback` when the key is missing or null.
  static bool feature_flag(const nlohmann::json& answer, const std::string& key, bool fallback);

  const std::string& agent_uuid() const { return agent_uuid_; }
  const std::string& jwt_login_server() const { return jwt_login_server_; }
  // The host name this agent enrols and logs in with: the certificate's OU once an identity is
  // loaded, the machine's name before.
  std::string host_name() const;

 private:
  class SlotRelease;
  // The right to log in. Waits while another thread's login talks to the server; false when
  // that login backs off or the service stops meanwhile. A holder may take it again.
  bool take_slot(TavoService& service);
  void release_slot();
  // The service's progressive sleep; no other thread waits for this login during it.
  void back_off(TavoService& service, int minimum_seconds);
  bool try_to_login_locked(TavoService& service, bool force);
  void load_or_create_identity(TavoService& service, const std::optional<std::string>& org_uuid);
  std::shared_ptr<const identity::AgentIdentity> identity() const;
  std::string timestamp_utc_iso(TavoService& service) const;
  // Keeps the server's time from an answer that refused the agent's time stamp.
  void adopt_server_time(const nlohmann::json& answer);
  std::unique_ptr<net::TavoApiService> new_client(TavoService& service) const;
  std::filesystem::path certs_dir() const { return options_.agent_root / identity::kCertsDir; }

  JwtLoginOptions options_;
  std::mutex slot_mu_;  // held only to look at or change the slot, never across a step
  std::condition_variable slot_changed_;
  std::optional<std::thread::id> slot_holder_;
  int slot_depth_ = 0;
  bool holder_backing_off_ = false;
  // The fields below belong to the slot's holder, all but the identity pointer, which
  // decryption reads from any thread.
  std::string agent_uuid_;
  std::string org_uuid_;
  mutable std::mutex identity_mu_;
  std::shared_ptr<const identity::AgentIdentity> identity_;
  std::string jwt_login_server_;
  std::optional<nlohmann::json> nonce_;
  std::optional<std::string> server_time_;  // as the server sent it
  std::optional<std::string> jwt_token_;
  // The certificate's OU once an identity is loaded: the one host name sent as `hostName` and
  // `host_name`.
  std::string host_name_;
};

}  // namespace tavo::core
