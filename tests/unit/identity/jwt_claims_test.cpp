/*
 * Checks how a token's claims are read, judged and logged, with most tokens built here from plain
 * JSON. b64url and make_token produce the three-part text, read_jwt_claims takes the middle part
 * back out, and parse_and_validate_jwt_token applies the expiry, audience and domain rules to it.
 * Tables of cases fix the rules at their edges, and random tokens and claims then test them in
 * combination. The validity tests hand their own FakeClock to the validator, so an expiry can be
 * set exactly at the limit.
 */
#include "identity/jwt_claims.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/encoding.h"
#include "support/crypto_test_support.h"

namespace tavo::identity {
namespace {

using nlohmann::json;
using test_support::CapturedLog;
using test_support::quoted;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

std::string b64url(const std::string& bytes) {
  std::string s = base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// dump() throws on text that isn't UTF-8, so the token with a \xff byte is put together by hand
// instead.
std::string make_token(const json& claims) {
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".c2ln";
}

TEST(JwtClaimsReadTest, ReadsTheMiddlePartOnly) {
  json claims = {{"hardwareId", 4711}, {"orgUUID", "o"}, {"aud", {"api.example.com"}}};
  EXPECT_EQ(read_jwt_claims(make_token(claims)), claims);
  // "?" and ">" give "-" and "_" in Base64url: the URL-safe characters must be understood.
  json url_safe = {{"k", "?\?>?\?>"}};
  ASSERT_NE(b64url(url_safe.dump()).find_first_of("-_"), std::string::npos);
  EXPECT_EQ(read_jwt_claims(make_token(url_safe)), url_safe);
  EXPECT_EQ(read_jwt_claims("e30.eyJhIjoxfQ==.x"), json({{"a", 1}}));  // padding tolerated

  // The first four have the wrong number of parts: none, one, two and four. The others have three,
  // but the middle one isn't Base64, isn't JSON, isn't a record or isn't UTF-8. A lone A carries
  // only six bits, too few for a byte, and in the last token the middle is empty.
  for (const std::string& bad :
       std::vector<std::string>{"", "abc", "a.b", "x." + b64url("{}") + ".y.z", "x.!!!.y",
                                "x." + b64url("not json") + ".y", "x." + b64url("[1,2]") + ".y",
                                "x." + b64url("\"text\"") + ".y",
                                "x." + b64url("{\"a\":\"\xff\"}") + ".y", "x.A.y", ".."}) {
    EXPECT_EQ(read_jwt_claims(bad), std::nullopt) << bad;
  }
}

TEST(JwtClaimsReadTest, ReadsTokensMadeByPyJwt) {
  if (!test_support::python_has_module("jwt")) GTEST_SKIP() << "python3-jwt missing";
  TempDir dir;
  test_support::write_file(dir / "make.py",
                           "import jwt\n"
                           "print(jwt.encode({'exp': 2000000000, 'aud': ['api.tavo.example:8443'], "
                           "'hardwareId': 12, 'legacyHardwareToken': 'ÄÖ-~?'}, 'test-only-key', "
                           "algorithm='HS256'), end='')\n");
  // The script prints with end='', so the output is the bare token; a line break would otherwise
  // end up in its third part.
  auto r = test_support::run_command("/usr/bin/python3 " + quoted(dir / "make.py"));
  ASSERT_EQ(r.status, 0) << r.output;
  auto claims = read_jwt_claims(r.output);
  ASSERT_TRUE(claims) << r.output;
  EXPECT_EQ((*claims)["exp"], 2000000000);
  EXPECT_EQ((*claims)["hardwareId"], 12);
  EXPECT_EQ((*claims)["legacyHardwareToken"], "ÄÖ-~?");
  EXPECT_EQ(jwt_audience(*claims), "api.tavo.example:8443");
}

// The name must equal the domain or end with a dot and the domain, without regard to case and with
// a numeric port left aside. evilexample.com ends with example.com but lacks the dot, so it is
// outside.
TEST(JwtClaimsDomainTest, AudienceMustBeAHostInsideTheDomain) {
  struct Case {
    std::string audience, domain;
    bool inside;
  };
  // Several refused values do end with .example.com, yet a URL built from them would lead
  // elsewhere: in evil.net/x.example.com the host ends at the slash, and ? and # end it likewise.
  // An empty domain contains nothing, and .example.com has no label before its dot.
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"api.example.com", "example.com", true},
      {"API.Example.COM:8443", "example.com", true},
      {"a.b.example.com", "EXAMPLE.com", true},
      {"127.0.0.1:8443", "127.0.0.1", true},
      // Servers are named by host name; an address literal is no name inside a domain.
      {"[::1]:8443", "::1", false},
      {"evilexample.com", "example.com", false},
      {"example.com.evil.net", "example.com", false},
      {"evil.net/x.example.com", "example.com", false},
      {"evil.net?.example.com", "example.com", false},
      {"evil.net#.example.com", "example.com", false},
      {"user@api.example.com", "example.com", false},
      {"evil.net@api.example.com", "example.com", false},
      {"api.example.com:84a3", "example.com", false},
      {"api.example.com:", "example.com", false},
      {"https://api.example.com", "example.com", false},
      {".example.com", "example.com", false},
      {"api.example.com", "", false},
      {"", "example.com", false},
      {"[::1", "::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audience_in_domain(c.audience, c.domain), c.inside)
        << c.audience << " in " << c.domain;
  }
}

TEST(JwtClaimsValidityTest, AppliesExpiryAudienceAndDomainRules) {
  FakeClock clock;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // audience and has_exp_time are what the returned state must hold, not input. A rejected token
  // can still have an exp_time, since a readable exp is reported even when it has passed.
  struct Case {
    std::string name;
    json claims;
    bool valid;
    std::optional<std::string> audience;
    bool has_exp_time;
    std::string log;  // a line that must be logged
  };
  // exp must be strictly later than now: now + 0.5 passes, so the fraction may not be dropped, and
  // now itself is expired. A missing iat or audience is only logged. In a list the first entry
  // counts, so the x outside the domain changes nothing. An exp of 1e10 seconds is 1e19
  // nanoseconds, more than the roughly 9.2e18 that a signed 64-bit count holds, so it has to be
  // refused, not converted.
  const std::vector<Case> cases = {
      {"valid list",
       {{"exp", now + 60}, {"iat", now}, {"aud", {"api.example.com", "x"}}},
       true,
       "api.example.com",
       true,
       ""},
      {"valid text audience",
       {{"exp", now + 60}, {"iat", now}, {"aud", "api.example.com:8443"}},
       true,
       "api.example.com:8443",
       true,
       ""},
      {"fractional exp",
       {{"exp", now + 0.5}, {"iat", now}, {"aud", "example.com"}},
       true,
       "example.com",
       true,
       ""},
      {"no iat",
       {{"exp", now + 60}, {"aud", {"example.com"}}},
       true,
       "example.com",
       true,
       "error No issued at time"},
      {"empty audience",
       {{"exp", now + 60}, {"iat", now}, {"aud", json::array()}},
       true,
       std::nullopt,
       true,
       "JWT token has no audience (aud) field or audience is empty"},
      {"no audience",
       {{"exp", now + 60}, {"iat", now}},
       true,
       std::nullopt,
       true,
       "JWT token has no audience (aud) field or audience is empty"},
      {"expired",
       {{"exp", now - 1}, {"iat", now}, {"aud", {"example.com"}}},
       false,
       std::nullopt,
       true,
       "warning Token is expired"},
      {"expires now",
       {{"exp", now}, {"iat", now}, {"aud", {"example.com"}}},
       false,
       std::nullopt,
       true,
       "Token is expired"},
      {"no exp",
       {{"iat", now}, {"aud", {"example.com"}}},
       false,
       std::nullopt,
       false,
       "error No expiration time in token"},
      {"exp as text",
       {{"exp", "tomorrow"}, {"aud", {"example.com"}}},
       false,
       std::nullopt,
       false,
       "Invalid expiration time"},
      {"exp beyond any date",
       {{"exp", 1e300}, {"aud", {"example.com"}}},
       false,
       std::nullopt,
       false,
       "Invalid expiration time"},
      {"exp past what a time point holds (2262)",
       {{"exp", 1e10}, {"aud", {"example.com"}}},
       false,
       std::nullopt,
       false,
       "Invalid expiration time"},
      {"audience outside domain",
       {{"exp", now + 60}, {"iat", now}, {"aud", {"evil.net"}}},
       false,
       std::nullopt,
       true,
       "Unable to parse jwt token. Token valid: False, decoded_token: True"},
      {"audience smuggling a host",
       {{"exp", now + 60}, {"aud", "evil.net/.example.com"}},
       false,
       std::nullopt,
       true,
       "This will cause URL expansion failures."},
  };
  for (const auto& c : cases) {
    // One capture for each case, so a line logged by an earlier case can't satisfy the check.
    test_support::CapturedLog log;
    JwtTokenState state = parse_and_validate_jwt_token(make_token(c.claims), "example.com", clock);
    EXPECT_EQ(state.valid, c.valid) << c.name;
    EXPECT_EQ(state.audience, c.audience) << c.name;
    EXPECT_EQ(state.exp_time.has_value(), c.has_exp_time) << c.name;
    // The decoded claims come back even when the token is rejected.
    EXPECT_EQ(state.claims, c.claims) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.text();
    }
  }

  test_support::CapturedLog log;
  JwtTokenState expired = parse_and_validate_jwt_token(
      make_token({{"exp", now - 30}, {"aud", "example.com"}}), "example.com", clock);
  // Exact equality needs a clock that stands still between the two readings and stands on a full
  // second, because now was cut to whole seconds.
  EXPECT_EQ(expired.exp_time, clock.now() - std::chrono::seconds(30));

  JwtTokenState garbage = parse_and_validate_jwt_token("not-a-token", "example.com", clock);
  EXPECT_FALSE(garbage.valid);
  EXPECT_FALSE(garbage.claims);
  EXPECT_TRUE(log.contains("error Unable to decode jwt token"));
}

// Each claim the agent reads, given a value of the wrong type, no value, an absurd number and a
// megabyte of text: the token's validity follows the claim's rule and every line logged about
// it stays short.
TEST(JwtClaimsValidityTest, BadValuesOfEachClaimFollowTheRulesWithShortLogLines) {
  FakeClock clock;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::string long_text(1 << 20, 'a');
  struct Case {
    std::string claim;
    json value;  // null: the claim is left out
    bool valid;
    std::string line;  // a line that must be logged, when not empty
  };
  // A bad exp rejects the token, and -1e300 counts as invalid, not as expired. A number as aud is
  // treated as no audience and leaves the token valid, while the long text is an audience outside
  // the domain. iat doesn't affect validity, whatever it holds here.
  const std::vector<Case> cases = {
      {"exp", true, false, "Invalid expiration time in token"},
      {"exp", nullptr, false, "No expiration time in token"},
      {"exp", -1e300, false, "Invalid expiration time in token"},
      {"exp", long_text, false, "Invalid expiration time in token"},
      {"aud", 5, true, "JWT token has no audience (aud) field or audience is empty"},
      {"aud", nullptr, true, "JWT token has no audience (aud) field or audience is empty"},
      {"aud", 1e300, true, "JWT token has no audience (aud) field or audience is empty"},
      {"aud", long_text, false, "JWT token audience aaaa"},
      {"aud", json::array({long_text}), false, "JWT token audience aaaa"},
      {"iat", "x", true, ""},
      {"iat", nullptr, true, "No issued at time (iat) in token"},
      {"iat", 1e300, true, ""},
      {"iat", long_text, true, ""},
  };
  for (const auto& c : cases) {
    // Valid as it stands, so the one claim changed below decides the outcome.
    json claims = {{"exp", now + 60}, {"iat", now}, {"aud", "api.example.com"}};
    if (c.value.is_null()) {
      claims.erase(c.claim);
    } else {
      claims[c.claim] = c.value;
    }
    test_support::CapturedLog log;
    JwtTokenState state = parse_and_validate_jwt_token(make_token(claims), "example.com", clock);
    EXPECT_EQ(state.valid, c.valid) << c.claim << " " << c.value.dump().substr(0, 20);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LT(line.size(), 300u) << line.substr(0, 100);
    }
  }
}

// Random tokens never crash the reader and are never valid; random claims are valid only with a
// future expiry and an audience that is absent or inside the domain.
TEST(JwtClaimsValidityTest, FuzzedTokensNeverCrashOrPassWrongly) {
  FakeClock clock;
  const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  // A fixed seed, so that a failing round comes again on the next run.
  std::mt19937 rng(4242);
  // Gives 0 to n - 1; n must be at least 1, since n - 1 would wrap around for 0.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=+/ \xc3\xff";
  // Added separately, because a NUL inside the literal would end the string there.
  alphabet.push_back('\0');
  test_support::CapturedLog log;
  for (int i = 0; i < 3000; ++i) {
    std::string token(pick(120), '\0');
    for (char& c : token) c = alphabet[pick(alphabet.size())];
    EXPECT_FALSE(parse_and_validate_jwt_token(token, "example.com", clock).valid) << token;
  }

  // One list serves all three claims, so each also gets values that suit another, such as a time
  // as aud or a host name as exp.
  const std::vector<json> values = {nullptr,
                                    true,
                                    0,
                                    -1,
                                    now - 5,
                                    now + 5,
                                    now + 1e9,
                                    1e300,
                                    -1e300,
                                    "x",
                                    "example.com",
                                    "api.example.com:443",
                                    "evil.net",
                                    "a.example.com/evil",
                                    json::array(),
                                    json::array({"api.example.com"}),
                                    json::array({"evil.net", "example.com"}),
                                    json::array({json::array({"example.com"})}),
                                    json::object({{"exp", now + 5}})};
  for (int i = 0; i < 3000; ++i) {
    json claims = json::object();
    for (const char* name : {"exp", "iat", "aud"}) {
      if (pick(5) != 0) claims[name] = values[pick(values.size())];
    }
    JwtTokenState state = parse_and_validate_jwt_token(make_token(claims), "example.com", clock);
    if (!state.valid) {
      EXPECT_FALSE(state.audience) << claims.dump();
      continue;
    }
    // operator[] adds a missing exp as null, which fails this check; get<double>() below is then
    // not reached with a value it would throw on.
    ASSERT_TRUE(claims["exp"].is_number()) << claims.dump();
    EXPECT_GT(claims["exp"].get<double>(), now) << claims.dump();
    ASSERT_TRUE(state.exp_time);
    EXPECT_GT(*state.exp_time, clock.now());
    if (state.audience) {
      EXPECT_TRUE(audience_in_domain(*state.audience, "example.com"));
    }
  }
}

}  // namespace
}  // namespace tavo::identity
