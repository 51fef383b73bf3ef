// TavoApiService: the one client through which every process of the agent talks to the agent
// API server. It expands path templates with the agent's identity into absolute URLs, sends the
// bearer token only to the host the token was issued for, and refuses every reply that is not
// signed with one of the deployment's server keys.
//
//   TavoApiService api(server_config);             // or no argument: read the connection file
//   api.set_bearer_token(token_from_login);
//   ApiResponse r = api.request("POST", TAVO_API_GETNEXTJOB, {.json = running_jobs});
//   if (!r.ok) spdlog::warn("poll failed: {}", r.error.value_or(""));
//
// One client is shared by the service's main thread and its job-handler threads. Requests keep
// no connection state; the token, its audience and `ssl_error` are guarded, so a token renewal
// takes effect between two requests.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "identity/jwt_claims.h"
#include "net/http_client.h"
#include "net/https_config.h"

namespace tavo::net {

#define TAVO_API_ROOT "/tavo-agent-api-jwt/rest/{org_uuid}/{agent_uuid}"
#define TAVO_API_JOB_KEYS                                                                         \
  "jobId={jobId}&jobTaskId={jobTaskId}&jobTaskHardwareId={jobTaskHardwareId}&actionId={actionId}" \
  "&stackPosition={stackPosition}&command={command}"

inline constexpr char TAVO_API_JWT_REGISTER[] =
    TAVO_API_ROOT "/auth/register?hostname={host_name}&version={version}";
inline constexpr char TAVO_API_JWT_NONCE[] =
    TAVO_API_ROOT "/auth/jwt_nonce?hostname={host_name}&version={version}";
inline constexpr char TAVO_API_JWT_LOGIN[] =
    TAVO_API_ROOT "/auth/jwt_login?hostname={host_name}&version={version}";
inline constexpr char TAVO_API_AGENT_LATEST_VERSION[] = TAVO_API_ROOT
    "/auth/latest_version?hostname={host_name}&version={version}&os={os}&osversion={osversion}"
    "&arch={arch}";
inline constexpr char TAVO_API_GETNEXTJOB[] =
    TAVO_API_ROOT "/api/getNextJob?uptimeInMs={uptimeInMs}";
inline constexpr char TAVO_API_GETNEXTACTIONFORJOB[] =
    TAVO_API_ROOT "/api/getNextActionForJob/{jobId}/{jobTaskId}/{jobTaskHardwareId}";
inline constexpr char TAVO_API_ACTION_STATUSUPDATE[] = TAVO_API_ROOT "/api/action_statusupdate";
inline constexpr char TAVO_API_SENDACTIONRESULT[] =
    TAVO_API_ROOT "/api/sendLastActionResult?" TAVO_API_JOB_KEYS;
// The caller appends "/" and the URL-quoted file name.
inline constexpr char TAVO_API_UPLOAD[] = TAVO_API_ROOT "/api/upload?" TAVO_API_JOB_KEYS;
inline constexpr char TAVO_API_UPLOAD_QUORBITXML[] =
    TAVO_API_ROOT "/api/quorbitxml?" TAVO_API_JOB_KEYS;
inline constexpr char TAVO_API_FULLINVENTORY[] =
    TAVO_API_ROOT "/api/fullInventory?" TAVO_API_JOB_KEYS;
inline constexpr char TAVO_API_FASTINVENTORY[] =
    TAVO_API_ROOT "/api/fastInventory?" TAVO_API_JOB_KEYS;
inline constexpr char TAVO_API_BITLOCKERINVENTORY[] = TAVO_API_ROOT "/api/bitlockerInventory";
inline constexpr char TAVO_API_LOGONINFO[] = TAVO_API_ROOT "/api/saveLogonInfo";
inline constexpr char TAVO_API_SAVE_MONITORING[] = TAVO_API_ROOT "/api/saveMonitoringData";
inline constexpr char TAVO_API_SERVICE_SHUTDOWN[] = TAVO_API_ROOT "/api/shutdown?src={src}";
inline constexpr char TAVO_API_CHECK_STATE[] = TAVO_API_ROOT "/api/check_state";

#undef TAVO_API_ROOT
#undef TAVO_API_JOB_KEYS

// At most this many names of a template are filled with "NOT_SET".
inline constexpr int kMaxMissingUrlKeys = 10;
inline constexpr int kSendResultAttempts = 10;

struct ApiRequestOptions {
  std::optional<nlohmann::ordered_json> json;  // sent as application/json
  std::optional<std::string> data;             // raw body; wins over `json`
  std::optional<BodySource> body_source;       // raw body read while sent; wins over both
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // appended to the query, encoded
  bool validate = true;  // only file uploads go without a signed reply
  spdlog::level::level_enum log_level = spdlog::level::info;
  std::chrono::seconds timeout{60};
  std::optional<std::string> host;
  nlohmann::ordered_json data_for_url_expand;  // an object of extra template values, or null
};

struct ApiResponse {
  bool ok = false;
  std::optional<HttpResponse> reply;  // also set for a wrong status or an unsigned reply
  std::optional<std::string> error;
};

// What a client needs from its surroundings; tests replace each part.
struct ApiServiceEnvironment {
  std::shared_ptr<HttpTransport> transport;  // default: default_http_transport()
  Clock* clock = nullptr;                    // default: real_clock()
  // System uptime in seconds; default: the platform's, absent when unknown.
  std::function<std::optional<std::int64_t>()> uptime_seconds;
};

class TavoApiService {
 public:
  // Without `server_config` the connection file in the working directory is read. A
  // `server_config` entry "domain" names the organisation's domain for the token check;
  // without it the configured server's host stands for the domain.
  explicit TavoApiService(std::optional<nlohmann::ordered_json> server_config = std::nullopt,
                          nlohmann::ordered_json action_config = nlohmann::ordered_json::object(),
                          ApiServiceEnvironment environment = {});

  // Absolute URL for a template, or empty text when none can be built.
  std::string url_expand(std::string_view url,
                         spdlog::level::level_enum log_level = spdlog::level::info,
                         const std::optional<std::string>& host = std::nullopt,
                         const nlohmann::ordered_json& extra_values = nullptr) const;

  // Never throws; every failure comes back with ok false and its text.
  ApiResponse request(std::string_view method, std::string_view url,
                      const ApiRequestOptions& options = {});

  // Checks the reply's signature against the deployment's server signing keys.
  Status validate_response(const HttpResponse& reply) const;

  void set_bearer_token(std::string_view token);
  void set_token(std::string_view legacy_token);
  // Sets one entry of the server configuration (e.g. `agent_uuid`, `org_uuid` after a login).
  void set_server_config_value(std::string_view key, nlohmann::ordered_json value);
  bool has_server_config() const;
  std::string get_server_host() const;
  std::int64_t get_jwt_remaining_seconds() const;
  identity::JwtTokenState parse_and_validate_jwt_token() const;
  StatusOr<std::string> get_hardware_id() const;
  StatusOr<std::string> get_legacy_hardware_token() const;
  CertificateDump dump_server_certificate(std::string_view url, int port = 443) const;

  bool ssl_error() const;
  std::optional<std::string> jwt_token() const;
  std::optional<std::string> jwt_token_aud() const;
  std::optional<WallTime> jwt_token_exp_time() const;
  nlohmann::ordered_json server_config() const;
  const nlohmann::ordered_json& action_config() const { return action_config_; }
  const std::filesystem::path& agent_root_directory() const { return agent_root_directory_; }
  Clock& clock() const { return *clock_; }
  std::optional<std::int64_t> uptime_seconds() const { return uptime_seconds_(); }

 private:
  std::string expand(std::string_view url, spdlog::level::level_enum log_level,
                     const std::optional<std::string>& host,
                     const nlohmann::ordered_json& extra_values,
                     const std::optional<std::string>& audience) const;
  std::string token_domain() const;

  mutable std::mutex mu_;  // guards the token fields, server_config_ and ssl_error_
  nlohmann::ordered_json server_config_;
  const nlohmann::ordered_json action_config_;
  std::filesystem::path agent_root_directory_;
  HttpsConfigStore httpsConfigStore_;
  std::shared_ptr<HttpTransport> transport_;
  Clock* clock_;
  std::function<std::optional<std::int64_t>()> uptime_seconds_;

  std::optional<std::string> jwt_token_;
  std::optional<std::string> jwt_token_aud_;
  std::optional<WallTime> jwt_token_exp_time_;
  bool ssl_error_ = false;
};

// Delivers an action's final result: up to ten attempts, 60 seconds apart on the client's
// clock (a test installation may shorten the pause in its deployment settings). Fills `ok` false,
// `returnCode` 999 and `msg` "no return code" into a record without a result; `msg` and
// `error_code` replace the record's when given.
bool sendLastActionResult(TavoApiService& client, nlohmann::ordered_json& action_config,
                          std::optional<std::string> msg = std::nullopt,
                          std::optional<std::string> error_code = std::nullopt);

// One delivery attempt of a record that already carries its result; `quiet` keeps the body out
// of the log.
ApiResponse post_action_result(TavoApiService& client, const nlohmann::ordered_json& action_config,
                               bool quiet);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string url_quote(std::string_view text);

}  // namespace tavo::net
