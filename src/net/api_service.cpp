/*
 * Turns path templates and options into HTTP calls with a checked reply, and delivers action
 * results on top of that with retries. A call takes a snapshot of token and audience, picks a host
 * and fills the template, attaches the token if the host matches, sends, and sorts the outcome
 * into an ApiResponse. Token fields, server configuration and the connection error flag share one
 * mutex, which is released before anything is sent, so a slow server does not hold up a token
 * renewal. Requests carry a token only after set_bearer_token() has accepted one; until then they
 * go out without it.
 */
#include "net/api_service.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <stdexcept>

#include "common/encoding.h"
#include "common/json_fields.h"
#include "config/connection_file.h"
#include "config/deployment.h"
#include "net/error_reporting.h"
#include "net/reply_verification.h"
#include "platform/system_info.h"

namespace tavo::net {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Made only of unreserved characters, so url_quote() leaves it readable in the URL.
constexpr std::string_view kNotSet = "NOT_SET";

// A template value as it reads in a URL: texts as they are, numbers in decimal, and the
// server's own spelling of booleans and null.
std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  // Arrays and objects also end up here and become JSON text, which the caller then
  // percent-encodes.
  return value.dump();
}

// When `missing` is set, `text` holds only the part before that name and must not be used.
struct Expansion {
  std::string text;
  std::optional<std::string> missing;  // first name without a value
};

// Replaces "{name}" by the encoded value; "{{" and "}}" stand for braces.
Expansion expand_template(std::string_view tmpl, const json& values) {
  // One pass from left to right. Inserted values go straight to the output and are not scanned
  // again, so a brace inside a value cannot start a placeholder. With x = "p q", "/a/{x}" becomes
  // "/a/p%20q".
  Expansion out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    // A closing brace that belongs to a placeholder is skipped by the jump at the end of the loop,
    // so one seen here must be half of "}}" or an error.
    if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out.text.push_back('}');
        ++i;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.text.push_back(c);
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out.text.push_back('{');
      ++i;
      continue;
    }
    size_t close = tmpl.find('}', i + 1);
    if (close == std::string_view::npos) {
      throw std::invalid_argument("Single '{' encountered in format string");
    }
    std::string name(tmpl.substr(i + 1, close - i - 1));
    auto it = values.find(name);
    if (it == values.end()) {
      // Stops at the first unknown name. expand() supplies a value for it and starts over from the
      // beginning of the template.
      out.missing = name;
      return out;
    }
    out.text += url_quote(value_text(*it));
    // Continue behind the closing brace; the loop's own increment steps over it.
    i = close;
  }
  return out;
}

// Formats names for the log: a and b give "['a', 'b']", no names give "[]".
std::string python_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i > 0 ? ", '" : "'") + names[i] + "'";
  }
  return text + "]";
}

// "host[:port]" as written between "://" and the path, query or fragment.
std::string url_netloc(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
}

std::string url_scheme(std::string_view url) {
  size_t colon = url.find("://");
  return colon == std::string_view::npos ? "" : to_lower(url.substr(0, colon));
}

// The match is case-sensitive and removes one prefix at most; a path or port behind the host
// stays.
std::string strip_scheme(std::string host) {
  for (std::string_view prefix : {"https://", "http://"}) {
    if (host.starts_with(prefix)) return host.substr(prefix.size());
  }
  return host;
}

std::string strip_port(std::string host) {
  size_t colon = host.rfind(':');
  // Cut only when there is a single colon with nothing but digits behind it: "h1:8443" becomes
  // "h1", while an IPv6 address such as "::1" keeps its colons.
  if (colon != std::string::npos && host.find(':') == colon &&
      host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    host.resize(colon);
  }
  return host;
}

}  // namespace

std::string url_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: std::isalnum is undefined for negative values, and the shift below
  // needs 0 to 255. The byte 0xC3 gives 12 and 3, so "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The initialisers run in the order the members are declared in the class. The root directory must
// be read from `server_config` before the body moves that object away, and the HTTPS store is
// built from the finished directory.
TavoApiService::TavoApiService(std::optional<json> server_config, json action_config,
                               ApiServiceEnvironment environment)
    : action_config_(action_config.is_object() ? std::move(action_config) : json::object()),
      agent_root_directory_([&] {
        if (server_config && server_config->contains("agent_root_directory") &&
            (*server_config)["agent_root_directory"].is_string()) {
          return fs::path((*server_config)["agent_root_directory"].get<std::string>());
        }
        // The error_code overload yields an empty path instead of throwing when the working
        // directory cannot be determined.
        std::error_code ec;
        return fs::current_path(ec);
      }()),
      httpsConfigStore_(agent_root_directory_),
      transport_(environment.transport ? std::move(environment.transport)
                                       : default_http_transport()),
      clock_(environment.clock ? environment.clock : &real_clock()),
      uptime_seconds_(std::move(environment.uptime_seconds)) {
  // An empty object counts as a given configuration and keeps the connection file unread; a
  // missing or non-object value leads to the file.
  if (server_config && server_config->is_object()) {
    server_config_ = std::move(*server_config);
  } else {
    config::ConnectionConfig config = config::get_config(agent_root_directory_);
    server_config_ = json::object();
    // Only fields present in the file are copied, so has_server_config() stays false when it names
    // no host.
    if (config.server_host) server_config_["serverHost"] = *config.server_host;
    if (config.username) server_config_["username"] = *config.username;
    if (config.password) server_config_["password"] = *config.password;
    if (config.ws_server) server_config_["ws_server"] = *config.ws_server;
    if (config.domain) server_config_["domain"] = *config.domain;
  }
  if (!uptime_seconds_) {
    uptime_seconds_ = []() -> std::optional<std::int64_t> {
      std::int64_t uptime = platform::read_system_info().uptime_seconds;
      if (uptime <= 0) return std::nullopt;
      return uptime;
    };
  }
}

// Reads the audience first, under its own short lock. expand() locks the same non-recursive mutex,
// so this function must not hold it during the call.
std::string TavoApiService::url_expand(std::string_view url, spdlog::level::level_enum log_level,
                                       const std::optional<std::string>& host,
                                       const json& extra_values) const {
  return expand(url, log_level, host, extra_values, jwt_token_aud());
}

std::string TavoApiService::expand(std::string_view url, spdlog::level::level_enum log_level,
                                   const std::optional<std::string>& host, const json& extra_values,
                                   const std::optional<std::string>& audience) const {
  try {
    // Anything but a path is returned unchanged: its placeholders stay as written and `host` has
    // no effect.
    if (url.starts_with("https://") || url.starts_with("http://") || !url.starts_with("/")) {
      spdlog::warn("URL {} is not starting with /, no expansion needed", url);
      return std::string(url);
    }
    json values;
    std::string base;
    {
      std::lock_guard lock(mu_);
      // A copy, so the template is filled after the lock is released and the merging below leaves
      // the shared configuration untouched.
      values = server_config_;
      if (host) {
        base = host->starts_with("http") ? *host : "https://" + *host;
      } else if (audience) {
        base = "https://" + *audience;
      } else if (auto it = server_config_.find("serverHost");
                 it != server_config_.end() && it->is_string() && !it->empty()) {
        base = it->get<std::string>();
        spdlog::warn("No jwt_token_aud available, falling back to serverHost from config: {}",
                     base);
        spdlog::warn("This may indicate the JWT token is missing, invalid, or expired.");
      }
    }
    // A serverHost holding empty text ends up here too.
    if (base.empty()) {
      spdlog::critical(
          "No Connection to Server, unable to expand url {}, no TAVO Server configured", url);
      spdlog::critical(
          "Neither a JWT token audience nor a configured server host is known, unable to build "
          "the URL");
      return "";
    }
    if (!values.is_object()) values = json::object();
    // Later sources win: server configuration, then the client's action_config_, then the call's
    // extra values.
    for (const auto& [key, value] : action_config_.items()) values[key] = value;
    if (extra_values.is_object()) {
      for (const auto& [key, value] : extra_values.items()) {
        // A null extra value does not displace a known one: jobId 7 stays 7. For a name unknown so
        // far the null is kept and appears as "None".
        if (!values.contains(key) || !value.is_null()) values[key] = value;
      }
    }

    std::vector<std::string> missing;
    Expansion expanded = expand_template(url, values);
    // Each round fills one name and expands the whole template again, so a name used twice counts
    // once. Ten names can be filled; an eleventh throws, and the handler below turns that into
    // empty text.
    while (expanded.missing) {
      if (static_cast<int>(missing.size()) >= kMaxMissingUrlKeys) {
        throw std::out_of_range("'" + *expanded.missing + "'");
      }
      spdlog::warn("Unable to expand url {}, missing key: {}", url, *expanded.missing);
      missing.push_back(*expanded.missing);
      values[*expanded.missing] = kNotSet;
      expanded = expand_template(url, values);
    }
    if (!missing.empty()) {
      spdlog::warn("URL expanded with missing keys set to NOT_SET: {}", python_list(missing));
    }
    std::string result = base + expanded.text;
    spdlog::log(log_level, "URL expanded: {}", result);
    return result;
  } catch (const std::exception& ex) {
    spdlog::critical("Unable to expand url {} {}", url, ex.what());
    return "";
  }
}

// An empty URL from expand() has no scheme, so a failed expansion ends at the scheme check and
// nothing is sent.
ApiResponse TavoApiService::request(std::string_view method, std::string_view url,
                                    const ApiRequestOptions& options) {
  ApiResponse result;
  try {
    // One snapshot of token and audience serves the whole request, so a renewal on another
    // thread never pairs this URL with a different token.
    std::optional<std::string> token, audience;
    {
      std::lock_guard lock(mu_);
      token = jwt_token_;
      audience = jwt_token_aud_;
    }
    std::string full_url =
        expand(url, options.log_level, options.host, options.data_for_url_expand, audience);
    std::string scheme = url_scheme(full_url);
    if (scheme != "http" && scheme != "https") {
      result.error = fmt::format("URL {} is not starting with http or https", full_url);
      spdlog::error("{}", *result.error);
      return result;
    }
    // Added after the expansion, so braces in a parameter are plain text. Without a query so far,
    // a=1 and b=2 give "?a=1&b=2"; a template that already has one gets "&" for both.
    for (const auto& [key, value] : options.params) {
      full_url += full_url.find('?') == std::string::npos ? '?' : '&';
      full_url += url_quote(key) + "=" + url_quote(value);
    }

    HttpRequest http;
    http.method = std::string(method);
    http.url = full_url;
    http.headers = options.headers;
    http.timeout = options.timeout;
    http.session = get_configured_session(agent_root_directory_, &httpsConfigStore_);
    if (options.body_source) {
      http.body_source = options.body_source;
    } else if (options.data) {
      // No Content-Type is added for a raw body or a body source; the caller passes it in
      // `headers`.
      http.body = *options.data;
    } else if (options.json) {
      // Command output may hold bytes that are not UTF-8; they go out as U+FFFD.
      http.body =
          options.json->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      http.headers.emplace_back("Content-Type", "application/json");
    }

    // A token that failed its check has no audience and is therefore never sent. The comparison is
    // exact, port included: audience "h1" does not match "h1:8443".
    if (token && audience) {
      // The token goes only to the host it was issued for, and never in clear text.
      if (scheme == "https" && url_netloc(full_url) == *audience) {
        http.headers.emplace_back("Authorization", "Bearer " + *token);
      } else {
        spdlog::warn("JWT token not valid for {}, don't use it", full_url);
      }
    }

    HttpResult sent = transport_->send(http);
    if (!sent.ok()) {
      switch (sent.error_kind) {
        case HttpErrorKind::kTimeout:
          result.error = "Timeout " + sent.error;
          break;
        case HttpErrorKind::kConnection:
          dump_server_certificate(full_url);
          {
            // Locked only for the flag, after the certificate dump has finished. Every connection
            // failure sets it, whatever the cause.
            std::lock_guard lock(mu_);
            ssl_error_ = true;
          }
          result.error = "Request Exception " + sent.error;
          break;
        case HttpErrorKind::kBadArgument:
          result.error = "Type Error " + sent.error;
          break;
        default:
          result.error = "Exception " + sent.error;
          break;
      }
      spdlog::error("{}", *result.error);
      return result;
    }

    // Stored before the checks, so callers can read the status of a failed call. With `ok` false,
    // the body's signature may be wrong or not have been checked at all.
    result.reply = std::move(sent.response);
    if (result.reply->status != 200) {
      spdlog::error("{}", body_excerpt(result.reply->body));
      spdlog::error("calling {} not possible. got http {}", full_url, result.reply->status);
      result.error = fmt::format("Wrong Status Code {}", result.reply->status);
      return result;
    }
    if (options.validate && !validate_response(*result.reply).ok()) {
      result.error = "Certificate missmatch";
      return result;
    }
    {
      // Reached only after status 200 and, if requested, a valid signature; other replies leave
      // the flag as it was.
      std::lock_guard lock(mu_);
      if (ssl_error_) spdlog::info("SSL error resolved");
      ssl_error_ = false;
    }
    result.ok = true;
    return result;
  } catch (const std::exception& ex) {
    result.ok = false;
    result.error = fmt::format("Exception {}", ex.what());
    spdlog::error("{}", *result.error);
    return result;
  }
}

Status TavoApiService::validate_response(const HttpResponse& reply) const {
  // The namespace is needed: inside the class the plain name means this member function.
  return net::validate_response(reply.headers.all(), reply.body,
                                config::deployment().server_signing_keys);
}

std::string TavoApiService::token_domain() const {
  if (auto it = server_config_.find("domain"); it != server_config_.end() && it->is_string()) {
    return strip_port(it->get<std::string>());
  }
  if (auto it = server_config_.find("serverHost"); it != server_config_.end() && it->is_string()) {
    return strip_port(strip_scheme(it->get<std::string>()));
  }
  return "";
}

// Affects the next expansion. A new "domain" or "serverHost" does not re-check the stored token;
// its audience stays until the next set_bearer_token().
void TavoApiService::set_server_config_value(std::string_view key, json value) {
  std::lock_guard lock(mu_);
  server_config_[std::string(key)] = std::move(value);
}

// Token, expiry and audience change under one lock, so request() never sees a mix of old and new.
void TavoApiService::set_bearer_token(std::string_view token) {
  std::lock_guard lock(mu_);
  if (token.empty()) {
    jwt_token_.reset();
    jwt_token_aud_.reset();
    jwt_token_exp_time_.reset();
    spdlog::error("Empty jwt token, token cleared");
    return;
  }
  identity::JwtTokenState state =
      identity::parse_and_validate_jwt_token(token, token_domain(), *clock_);
  jwt_token_ = std::string(token);
  jwt_token_exp_time_ = state.exp_time;
  // A token that fails the check is still stored with its expiry, but without an audience, which
  // keeps request() from sending it.
  jwt_token_aud_ = state.valid ? state.audience : std::nullopt;
  if (!jwt_token_aud_) return;
  std::string configured;
  if (auto it = server_config_.find("serverHost"); it != server_config_.end() && it->is_string()) {
    configured = strip_scheme(it->get<std::string>());
  }
  if (*jwt_token_aud_ != configured) {
    spdlog::info("Use API Server from JWT: {}. ServerHost from Config: {}", *jwt_token_aud_,
                 configured);
  }
}

// Only an entry in the server configuration, available to templates as "token"; the Authorization
// header comes from set_bearer_token() alone.
void TavoApiService::set_token(std::string_view legacy_token) {
  std::lock_guard lock(mu_);
  server_config_["token"] = std::string(legacy_token);
}

// Tests only that the key exists. With an empty or non-text serverHost this is true while
// get_server_host() returns empty text.
bool TavoApiService::has_server_config() const {
  std::lock_guard lock(mu_);
  return server_config_.contains("serverHost");
}

std::string TavoApiService::get_server_host() const {
  std::lock_guard lock(mu_);
  auto it = server_config_.find("serverHost");
  return it != server_config_.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t TavoApiService::get_jwt_remaining_seconds() const {
  std::lock_guard lock(mu_);
  if (!jwt_token_exp_time_) return 0;
  // Negative once the token has expired, and 0 without a known expiry. Fractions are cut towards
  // zero, so 1.9 seconds left count as 1.
  auto remaining = *jwt_token_exp_time_ - clock_->now();
  return std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
}

identity::JwtTokenState TavoApiService::parse_and_validate_jwt_token() const {
  std::lock_guard lock(mu_);
  if (!jwt_token_) return {};
  // Checks again with the current time and configuration but stores nothing, so the answer can
  // differ from the audience kept by set_bearer_token().
  return identity::parse_and_validate_jwt_token(*jwt_token_, token_domain(), *clock_);
}

namespace {

// Works on a copy of the token, so no lock is held while it is parsed. An unreadable token, an
// absent claim and a null claim all give `missing_text`.
StatusOr<std::string> text_claim(const std::optional<std::string>& token, const char* claim,
                                 const char* missing_text, const char* no_token_text) {
  if (!token) {
    spdlog::error("{}", no_token_text);
    return Status::Error(no_token_text);
  }
  auto claims = identity::read_jwt_claims(*token);
  if (claims) {
    if (auto it = claims->find(claim); it != claims->end() && !it->is_null()) {
      // A claim that is not text is returned as JSON, so the number 42 becomes "42".
      return it->is_string() ? it->get<std::string>() : it->dump();
    }
  }
  spdlog::error("{}", missing_text);
  return Status::Error(missing_text);
}

}  // namespace

StatusOr<std::string> TavoApiService::get_hardware_id() const {
  return text_claim(jwt_token(), "hardwareId", "No hardwareId in token", "No hardwareId in token");
}

StatusOr<std::string> TavoApiService::get_legacy_hardware_token() const {
  return text_claim(jwt_token(), "legacyHardwareToken", "No legacyHardwareToken in token",
                    "No jwt_token");
}

CertificateDump TavoApiService::dump_server_certificate(std::string_view url, int port) const {
  return net::dump_server_certificate(agent_root_directory_, url, port);
}

// True from a connection failure until the next request that succeeds in full.
bool TavoApiService::ssl_error() const {
  std::lock_guard lock(mu_);
  return ssl_error_;
}

std::optional<std::string> TavoApiService::jwt_token() const {
  std::lock_guard lock(mu_);
  return jwt_token_;
}

std::optional<std::string> TavoApiService::jwt_token_aud() const {
  std::lock_guard lock(mu_);
  return jwt_token_aud_;
}

std::optional<WallTime> TavoApiService::jwt_token_exp_time() const {
  std::lock_guard lock(mu_);
  return jwt_token_exp_time_;
}

json TavoApiService::server_config() const {
  std::lock_guard lock(mu_);
  return server_config_;
}

ApiResponse post_action_result(TavoApiService& client, const json& action_config, bool quiet) {
  // A copy, so the uptime added for sending does not end up in the caller's record.
  json body = action_config;
  // Carries the uptime in milliseconds: 3600 seconds become 3600000, an unknown uptime becomes 0.
  body["windowsLastRebootInMS"] = client.uptime_seconds().value_or(0) * 1000;
  spdlog::info("send last action response to server");
  // Secret fields (passwords, tokens, keys) of the record never reach the log.
  if (!quiet)
    spdlog::info("{}", mask_secrets(nlohmann::json(body))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The record is both the body and the source of the job keys in the URL.
  ApiResponse sent = client.request("POST", TAVO_API_SENDACTIONRESULT,
                                    {.json = body, .data_for_url_expand = action_config});
  // Logged even when `quiet` is set, which covers only the record sent.
  if (sent.ok) spdlog::info("{}", body_excerpt(sent.reply->body));
  return sent;
}

bool sendLastActionResult(TavoApiService& client, json& action_config,
                          std::optional<std::string> msg, std::optional<std::string> error_code) {
  if (!action_config.is_object() || action_config.empty()) {
    spdlog::error("No action_config provided to sendLastActionResult.");
    return false;
  }
  // These six names fill the query of the result URL. Without this check a missing one would go
  // out as "NOT_SET" and the result could not be matched to its job.
  std::vector<std::string> missing;
  for (const char* key :
       {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition", "command"}) {
    if (!action_config.contains(key)) missing.emplace_back(key);
  }
  if (!missing.empty()) {
    std::string trace;
    // The stack shows which caller handed over the incomplete record.
    for (const auto& frame : platform::current_stack_frames()) trace += "\n  " + frame;
    spdlog::error("Incomplete action_config. Missing keys: {}. Stack trace: {}",
                  python_list(missing), trace);
    return false;
  }
  // Only the presence of `ok` counts, not its value. The defaults are written into the caller's
  // record and come before the overrides: with `msg` "timeout" the record ends up with
  // `returnCode` 999 and "timeout".
  if (!action_config.contains("ok")) {
    action_config["ok"] = false;
    action_config["returnCode"] = 999;
    action_config["msg"] = "no return code";
  }
  if (msg) action_config["msg"] = *msg;
  if (error_code) action_config["error_code"] = *error_code;

  auto disable = action_config.find("disable_logging");
  bool quiet = disable != action_config.end() && truthy(*disable);

  const Seconds retry_wait(config::deployment().result_retry_wait_seconds);
  // Every kind of failure is retried, including a reply with status 200 whose signature is wrong,
  // so the server may receive the same record more than once. The call blocks its thread during
  // the waits.
  for (int attempt = 1; attempt <= kSendResultAttempts; ++attempt) {
    ApiResponse sent = post_action_result(client, action_config, quiet);
    if (sent.ok) return true;
    // Shows the status even if it was 200 and the signature check failed; "no response" means that
    // no reply was stored.
    std::string got = sent.reply ? std::to_string(sent.reply->status) : "no response";
    spdlog::error("Unable to send Action Result to server. Got {}. Retry {}/{}", got, attempt,
                  kSendResultAttempts);
    client.clock().sleep_for(retry_wait);
  }
  spdlog::error("Unable to send Action Result to server. {} retries => now i give up",
                kSendResultAttempts);
  return false;
}

}  // namespace tavo::net
