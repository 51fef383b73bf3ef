/*
 * Reads a compact token's claims and decides from them whether the agent may use the token.
 * parse_and_validate_jwt_token drives the other functions: it decodes the claims, then tests the
 * expiry, then the audience, and fills the returned state as it goes, so an early return still
 * carries what was learned up to that point. A failed check logs its own reason first and then the
 * general report. Nothing is kept between calls.
 */
#include "identity/jwt_claims.h"

#include <spdlog/spdlog.h>

#include <cctype>

#include "common/encoding.h"
#include "common/json_fields.h"
#include "common/json_parse.h"
#include "config/server_host.h"

namespace tavo::identity {

namespace {

// Trailing padding is dropped first, so padded and unpadded input decode alike. The standard
// alphabet's '+' and '/' are refused, as is a '=' anywhere but at the end.
std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      standard.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // Four characters carry three bytes. A remainder of 1 holds only six bits, less than a byte, so
  // no padding can complete it; six characters, remainder 2, become eight with "==".
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64_decode(standard);
}

void report_invalid(bool has_claims) {
  spdlog::error("Unable to parse jwt token. Token valid: False, decoded_token: {}",
                has_claims ? "True" : "False");
  spdlog::error(
      "This will cause URL expansion failures. Please check if the agent is logged in and JWT "
      "token is valid.");
}

}  // namespace

std::optional<nlohmann::json> read_jwt_claims(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  // The search past the second dot refuses tokens with more than three parts. For "a.b.c", first
  // is 1 and second is 3, so the payload is the one character at index 2.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = parse_json_or_discarded(*payload);
  // A discarded value is not an object either, so this one test covers it along with lists, texts
  // and numbers.
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

std::optional<std::string> jwt_audience(const nlohmann::json& claims) {
  auto it = claims.find("aud");
  if (it == claims.end()) return std::nullopt;
  const nlohmann::json* aud = &*it;
  if (aud->is_array()) {
    if (aud->empty()) return std::nullopt;
    aud = &aud->front();
  }
  if (!aud->is_string() || aud->get_ref<const std::string&>().empty()) return std::nullopt;
  return aud->get<std::string>();
}

bool audience_in_domain(std::string_view audience, std::string_view domain) {
  return config::host_in_domain(audience, domain);
}

JwtTokenState parse_and_validate_jwt_token(std::string_view token, std::string_view domain,
                                           const Clock& clock) {
  JwtTokenState state;
  state.claims = read_jwt_claims(token);
  if (!state.claims) {
    spdlog::error("Unable to decode jwt token");
    report_invalid(false);
    return state;
  }
  const nlohmann::json& claims = *state.claims;

  auto exp = claims.find("exp");
  if (exp == claims.end()) {
    spdlog::error("No expiration time in token");
    report_invalid(true);
    return state;
  }
  if (!claims.contains("iat")) spdlog::error("No issued at time (iat) in token");
  // An `exp` that is not a number takes the same path as one that epoch_time refuses. The empty
  // message is never shown, because only ok() is looked at.
  auto exp_time = exp->is_number() ? epoch_time(*exp) : StatusOr<WallTime>(Status::Error(""));
  if (!exp_time.ok()) {
    spdlog::error("Invalid expiration time in token");
    report_invalid(true);
    return state;
  }
  state.exp_time = *exp_time;
  if (*state.exp_time <= clock.now()) {
    spdlog::warn("Token is expired");
    report_invalid(true);
    return state;
  }

  auto audience = jwt_audience(claims);
  if (!audience) {
    // This branch logs but does not return, so the empty optional is moved into the state below
    // and the token still ends up valid.
    spdlog::error("JWT token has no audience (aud) field or audience is empty");
  } else if (!audience_in_domain(*audience, domain)) {
    spdlog::error("JWT token audience {} is not in the domain {}", shortened(*audience), domain);
    report_invalid(true);
    return state;
  }
  state.audience = std::move(audience);
  state.valid = true;
  return state;
}

}  // namespace tavo::identity
