// The session token's claims as the agent needs them: read without checking the token's
// signature (the token is the server's business; the agent only learns its expiry and the API
// host it belongs to), and the rules that decide whether the agent may use it.
//
//   JwtTokenState state = parse_and_validate_jwt_token(token, connection.domain, clock);
//   jwt_token_exp_time_ = state.exp_time;
//   jwt_token_aud_ = state.audience;  // only ever set for a valid token inside the domain
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace tavo::identity {

// Claims (the Base64url-decoded middle part) of a compact JWT; std::nullopt when the token is
// not three dot-separated parts or the middle part is not a Base64url JSON object.
std::optional<nlohmann::json> read_jwt_claims(std::string_view token);

// First element of `aud` when it is a list, or `aud` itself when it is a text; std::nullopt when
// missing, empty or of another type.
std::optional<std::string> jwt_audience(const nlohmann::json& claims);

// True when `audience` is a plain host (with an optional port) equal to `domain` or ending with
// "." + `domain`, in any letter case: the same rule as the connection file's servers. Anything
// that could smuggle a path, user info or another host into a URL is refused.
bool audience_in_domain(std::string_view audience, std::string_view domain);

struct JwtTokenState {
  bool valid = false;
  std::optional<nlohmann::json> claims;  // set whenever the token could be read
  std::optional<WallTime> exp_time;      // the `exp` claim, also for an expired token
  std::optional<std::string> audience;   // set only for a valid token
};

// Token rules: unreadable, without `exp`, or expired (`exp` not after now) is invalid; a missing
// `iat` is only reported; the audience must lie in the connection file's `domain`, otherwise the
// token is invalid too. A valid token without an audience stays valid, with no audience.
JwtTokenState parse_and_validate_jwt_token(std::string_view token, std::string_view domain,
                                           const Clock& clock);

}  // namespace tavo::identity
