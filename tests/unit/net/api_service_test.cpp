#include "net/api_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/api_test_support.h"

namespace tavo::net {
namespace {

using json = nlohmann::ordered_json;
using test_support::CapturedLog;
using test_support::error_result;
using test_support::FakeTransport;
using test_support::find_header;
using test_support::make_jwt;
using test_support::ok_result;
using test_support::ReplySigner;
using test_support::TempDir;
using test_support::TrustedKeyScope;

class ApiServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new ReplySigner(); }
  static void TearDownTestSuite() { delete signer_; }

  ApiServiceTest() {
    transport_ = std::make_shared<test_support::FakeTransport>([](const HttpRequest&) {
      return test_support::ok_result(signer_->reply(200, R"({"ok": true})"));
    });
  }

  json server_config(std::string host = "https://api.example.org") const {
    return json{{"serverHost", host},
                {"domain", "example.org"},
                {"org_uuid", "org-1"},
                {"agent_uuid", "agent-1"},
                {"host_name", "pc 1"},
                {"version", "2.4.2.89"},
                {"agent_root_directory", root_.path().string()}};
  }

  TavoApiService make(json config, json action = json::object()) {
    return TavoApiService(std::move(config), std::move(action),
                          {.transport = transport_, .clock = &clock_});
  }

  std::string token(const json& aud, int lifetime_seconds = 3600) const {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch());
    return test_support::make_jwt({{"aud", aud},
                                   {"iat", now.count()},
                                   {"exp", now.count() + lifetime_seconds},
                                   {"hardwareId", "hw-7"}});
  }

  static ReplySigner* signer_;
  TempDir root_;
  FakeClock clock_;
  std::shared_ptr<test_support::FakeTransport> transport_;
  TrustedKeyScope trusted_{*signer_};
};

ReplySigner* ApiServiceTest::signer_ = nullptr;

TEST_F(ApiServiceTest, UrlExpandChoosesTheBaseInOrder) {
  TavoApiService api = make(server_config());
  test_support::CapturedLog log;
  EXPECT_EQ(api.url_expand("/a/{org_uuid}"), "https://api.example.org/a/org-1");
  EXPECT_TRUE(
      log.contains("No jwt_token_aud available, falling back to serverHost from config: "
                   "https://api.example.org"));

  EXPECT_EQ(api.url_expand("/a", spdlog::level::info, "other.example.org:8443"),
            "https://other.example.org:8443/a");
  EXPECT_EQ(api.url_expand("/a", spdlog::level::info, "http://plain.example.org"),
            "http://plain.example.org/a");

  api.set_bearer_token(token(json::array({"eu.example.org:8443", "tavo-agent-api"})));
  EXPECT_EQ(api.url_expand("/a"), "https://eu.example.org:8443/a");

  for (const char* as_is : {"https://x.example.org/{org_uuid}", "http://x/", "relative/{a}"}) {
    EXPECT_EQ(api.url_expand(as_is), as_is);
  }
  EXPECT_TRUE(log.contains("URL relative/{a} is not starting with /, no expansion needed"));

  TavoApiService unconfigured = make(json{{"agent_root_directory", root_.path().string()}});
  EXPECT_EQ(unconfigured.url_expand("/a"), "");
  EXPECT_TRUE(log.contains(
      "critical No Connection to Server, unable to expand url /a, no TAVO Server configured"));
}

TEST_F(ApiServiceTest, UrlExpandOverlaysValuesAndEncodesThem) {
  json action = {{"jobId", 12}, {"version", "action-version"}, {"flag", true}};
  TavoApiService api = make(server_config(), action);
  struct Case {
    std::string tmpl;
    json extra;
    std::string expected;
  };
  const Case cases[] = {
      // action record over server configuration
      {"/v/{version}/{jobId}/{flag}", nullptr, "/v/action-version/12/True"},
      // extra values over both, unless the extra value is null
      {"/v/{version}", {{"version", "extra"}}, "/v/extra"},
      {"/v/{version}", {{"version", nullptr}}, "/v/action-version"},
      {"/v/{fresh}", {{"fresh", nullptr}}, "/v/None"},
      // a value cannot add path segments or query parameters
      {"/r?hostname={host_name}",
       {{"host_name", "a&admin=1/../x y"}},
       "/r?hostname=a%26admin%3D1%2F..%2Fx%20y"},
      {"/b/{{literal}}", nullptr, "/b/{literal}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api.url_expand(c.tmpl, spdlog::level::debug, std::nullopt, c.extra),
              "https://api.example.org" + c.expected)
        << c.tmpl;
  }
}

TEST_F(ApiServiceTest, UrlExpandFillsAtMostTenMissingNames) {
  TavoApiService api = make(server_config());
  test_support::CapturedLog log;
  EXPECT_EQ(api.url_expand("/x/{first}/{org_uuid}/{second}"),
            "https://api.example.org/x/NOT_SET/org-1/NOT_SET");
  EXPECT_TRUE(
      log.contains("Unable to expand url /x/{first}/{org_uuid}/{second}, missing key: first"));
  EXPECT_TRUE(log.contains("URL expanded with missing keys set to NOT_SET: ['first', 'second']"));

  std::string ten, eleven;
  for (int i = 0; i < 11; ++i) (i < 10 ? ten : eleven) += "/{m" + std::to_string(i) + "}";
  EXPECT_NE(api.url_expand(ten), "");
  EXPECT_EQ(api.url_expand(ten + eleven), "");
  EXPECT_TRUE(log.contains("critical Unable to expand url " + ten + eleven + " 'm10'"));
  EXPECT_EQ(api.url_expand("/bad/{unclosed"), "");
}

TEST_F(ApiServiceTest, BearerTokenGoesOnlyToItsAudienceOverHttps) {
  TavoApiService api = make(server_config());
  std::string jwt = token(json::array({"api.example.org:8443"}));
  api.set_bearer_token(jwt);
  ASSERT_EQ(api.jwt_token_aud(), "api.example.org:8443");

  struct Case {
    std::string url;
    std::optional<std::string> host;
    bool token_sent;
  };
  const Case cases[] = {
      {"/p", std::nullopt, true},  // template: goes to the audience
      {"https://api.example.org:8443/p", std::nullopt, true},
      {"https://api.example.org/p", std::nullopt, false},       // port differs
      {"https://API.example.org:8443/p", std::nullopt, false},  // not as written
      {"http://api.example.org:8443/p", std::nullopt, false},   // never in clear text
      {"https://api.example.org:8443@evil.org/p", std::nullopt, false},
      {"/p", "other.example.org", false},
  };
  for (const auto& c : cases) {
    test_support::CapturedLog log;
    ApiResponse r = api.request("GET", c.url, {.host = c.host});
    EXPECT_TRUE(r.ok) << c.url << " " << r.error.value_or("");
    const HttpRequest sent = transport_->requests().back();
    const std::string* auth = test_support::find_header(sent, "Authorization");
    if (c.token_sent) {
      ASSERT_NE(auth, nullptr) << c.url;
      EXPECT_EQ(*auth, "Bearer " + jwt);
    } else {
      EXPECT_EQ(auth, nullptr) << c.url;
      EXPECT_TRUE(log.contains("JWT token not valid for")) << c.url;
    }
    EXPECT_EQ(log.text().find(jwt), std::string::npos) << "token in a log line";
  }
}

TEST_F(ApiServiceTest, TokenAudienceMustLieInTheDomain) {
  TavoApiService api = make(server_config());
  struct Case {
    json aud;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {json::array({"eu.example.org"}), "eu.example.org"},
      {"example.org:443", "example.org:443"},  // a single text is read as well
      {json::array({"example.org.evil.net"}), std::nullopt},
      {json::array({"evilexample.org"}), std::nullopt},
      {json::array({"eu.example.org/x?"}), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    api.set_bearer_token(token(c.aud));
    EXPECT_EQ(api.jwt_token_aud(), c.expected) << c.aud.dump();
  }
  // Refused audience: requests go to the configured server, without the token.
  api.set_bearer_token(token(json::array({"evil.net"})));
  ASSERT_TRUE(api.request("GET", "/p").ok);
  EXPECT_EQ(transport_->requests().back().url, "https://api.example.org/p");
  EXPECT_EQ(test_support::find_header(transport_->requests().back(), "Authorization"), nullptr);

  // Without a "domain" entry the configured server's host stands for the domain.
  json no_domain = server_config("https://api.example.org:8443");
  no_domain.erase("domain");
  TavoApiService narrow = make(no_domain);
  narrow.set_bearer_token(token("api.example.org:8443"));
  EXPECT_EQ(narrow.jwt_token_aud(), "api.example.org:8443");
  narrow.set_bearer_token(token("eu.example.org"));
  EXPECT_EQ(narrow.jwt_token_aud(), std::nullopt);
}

TEST_F(ApiServiceTest, TokenExpiryAndClaims) {
  TavoApiService api = make(server_config());
  EXPECT_EQ(api.get_jwt_remaining_seconds(), 0);
  EXPECT_EQ(api.get_hardware_id().message(), "No hardwareId in token");
  EXPECT_EQ(api.get_legacy_hardware_token().message(), "No jwt_token");

  api.set_bearer_token(token("api.example.org", 600));
  EXPECT_EQ(api.get_jwt_remaining_seconds(), 600);
  EXPECT_EQ(api.get_hardware_id().value_or(""), "hw-7");
  EXPECT_EQ(api.get_legacy_hardware_token().message(), "No legacyHardwareToken in token");
  EXPECT_TRUE(api.parse_and_validate_jwt_token().valid);
  clock_.advance(std::chrono::seconds(700));
  EXPECT_EQ(api.get_jwt_remaining_seconds(), -100);
  EXPECT_FALSE(api.parse_and_validate_jwt_token().valid);

  test_support::CapturedLog log;
  api.set_bearer_token(token("api.example.org", -5));  // expired on arrival
  EXPECT_EQ(api.jwt_token_aud(), std::nullopt);
  EXPECT_TRUE(log.contains("Token is expired"));
  api.set_bearer_token("");
  EXPECT_EQ(api.jwt_token(), std::nullopt);
  EXPECT_EQ(api.get_jwt_remaining_seconds(), 0);
}

TEST_F(ApiServiceTest, RequestFailuresCarryTheirTexts) {
  // The connection-level case captures the server's certificate from a port nobody listens on.
  TavoApiService api = make(server_config("https://127.0.0.1:1"));
  struct Case {
    HttpResult result;
    bool validate;
    bool ok;
    std::string error;
    bool reply;
  };
  HttpResponse unsigned_reply;
  unsigned_reply.status = 200;
  unsigned_reply.body = "{}";
  HttpResponse tampered = signer_->reply(200, R"({"ok": true})");
  tampered.body = R"({"ok": false})";
  const Case cases[] = {
      {test_support::error_result(HttpErrorKind::kTimeout, "t"), true, false, "Timeout t", false},
      {test_support::error_result(HttpErrorKind::kBadArgument, "b"), true, false, "Type Error b",
       false},
      {test_support::error_result(HttpErrorKind::kOther, "o"), true, false, "Exception o", false},
      {test_support::ok_result(signer_->reply(201, "{}")), true, false, "Wrong Status Code 201",
       true},
      {test_support::ok_result(signer_->reply(500, "{}")), false, false, "Wrong Status Code 500",
       true},
      {test_support::ok_result(unsigned_reply), true, false, "Certificate missmatch", true},
      {test_support::ok_result(tampered), true, false, "Certificate missmatch", true},
      {test_support::ok_result(unsigned_reply), false, true, "", true},
      {test_support::ok_result(signer_->reply(200, "{}")), true, true, "", true},
  };
  for (const auto& c : cases) {
    auto fake =
        std::make_shared<test_support::FakeTransport>([&](const HttpRequest&) { return c.result; });
    TavoApiService one(server_config(), json::object(), {.transport = fake, .clock = &clock_});
    ApiResponse r = one.request("POST", "/x", {.validate = c.validate});
    EXPECT_EQ(r.ok, c.ok) << c.error;
    EXPECT_EQ(r.error.value_or(""), c.error);
    EXPECT_EQ(r.reply.has_value(), c.reply) << c.error;
  }

  ApiResponse bad_scheme = api.request("GET", "ftp://files.example.org/x");
  EXPECT_EQ(bad_scheme.error, "URL ftp://files.example.org/x is not starting with http or https");

  // A connection failure sets ssl_error; the next success clears it.
  bool fail = true;
  auto flaky = std::make_shared<test_support::FakeTransport>([&](const HttpRequest&) {
    return fail ? test_support::error_result(HttpErrorKind::kConnection, "refused")
                : test_support::ok_result(signer_->reply(200, "{}"));
  });
  TavoApiService conn(server_config("https://127.0.0.1:1"), json::object(),
                      {.transport = flaky, .clock = &clock_});
  test_support::CapturedLog log;
  ApiResponse r = conn.request("GET", "/x");
  EXPECT_EQ(r.error, "Request Exception refused");
  EXPECT_TRUE(conn.ssl_error());
  EXPECT_TRUE(log.contains("Error retrieving certificate"));
  fail = false;
  EXPECT_TRUE(conn.request("GET", "/x").ok);
  EXPECT_FALSE(conn.ssl_error());
  EXPECT_TRUE(log.contains("SSL error resolved"));
}

TEST_F(ApiServiceTest, RequestSendsBodiesParamsAndSessionSettings) {
  test_support::write_file(root_ / "https_config.ini",
                           "[DEFAULT]\nverify = false\nhttps_proxy = http://127.0.0.1:3128\n");
  TavoApiService api = make(server_config());
  ASSERT_TRUE(api.request("PUT", "/j",
                          {.json = json{{"b", 1}, {"a", 2}},
                           .params = {{"q", "a b&c"}},
                           .timeout = std::chrono::seconds(5)})
                  .ok);
  HttpRequest sent = transport_->requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.url, "https://api.example.org/j?q=a%20b%26c");
  EXPECT_EQ(sent.body, R"({"b":1,"a":2})");  // field order kept
  EXPECT_EQ(*test_support::find_header(sent, "Content-Type"), "application/json");
  EXPECT_EQ(sent.timeout, std::chrono::seconds(5));
  EXPECT_FALSE(sent.session.verify);
  EXPECT_EQ(sent.session.https_proxy, "http://127.0.0.1:3128");

  ASSERT_TRUE(api.request("POST", "/j?x=1", {.data = "raw", .params = {{"y", "2"}}}).ok);
  sent = transport_->requests().back();
  EXPECT_EQ(sent.url, "https://api.example.org/j?x=1&y=2");
  EXPECT_EQ(sent.body, "raw");
}

TEST_F(ApiServiceTest, ErrorReplyBodyIsLoggedOnlyAsAnExcerpt) {
  // A "ü" straddles the 2 KiB mark: the excerpt ends before it rather than inside it.
  std::string large =
      "HEAD-" + std::string(2042, 'e') + "\xc3\xbc" + std::string(100000, 'e') + "-TAIL";
  std::string body;
  auto fake = std::make_shared<FakeTransport>(
      [&](const HttpRequest&) { return ok_result(signer_->reply(500, body)); });
  TavoApiService api(server_config(), json::object(), {.transport = fake, .clock = &clock_});

  body = large;
  CapturedLog log;
  ApiResponse r = api.request("POST", "/x");
  EXPECT_EQ(r.error, "Wrong Status Code 500");
  EXPECT_EQ(r.reply->body, large);  // the caller still gets the whole reply
  std::string text = log.text();
  size_t start = text.find("HEAD-");
  ASSERT_NE(start, std::string::npos) << text.substr(0, 200);
  std::string line = text.substr(start, text.find('\n', start) - start);
  EXPECT_EQ(line, "HEAD-" + std::string(2042, 'e') + " ... (2047 of 102054 bytes)");
  EXPECT_EQ(text.find("-TAIL"), std::string::npos);
  EXPECT_TRUE(log.contains("calling https://api.example.org/x not possible. got http 500"));

  body = R"({"error": "short"})";
  CapturedLog short_log;
  (void)api.request("POST", "/x");
  EXPECT_TRUE(short_log.contains("error {\"error\": \"short\"}\n")) << short_log.text();
}

// A token renewal between requests must never pair one token with another token's host.
TEST_F(ApiServiceTest, TokenRenewalIsSeenWholeByConcurrentRequests) {
  TavoApiService api = make(server_config());
  std::string jwt_a = token("a.example.org");
  std::string jwt_b = token("b.example.org");
  api.set_bearer_token(jwt_a);
  test_support::CapturedLog quiet;
  std::atomic<bool> stop{false};
  std::thread renewer([&] {
    for (int i = 0; !stop; ++i) api.set_bearer_token(i % 2 ? jwt_a : jwt_b);
  });
  std::vector<std::thread> pollers;
  for (int t = 0; t < 3; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        (void)api.request("GET", "/p", {.log_level = spdlog::level::debug});
    });
  }
  for (auto& p : pollers) p.join();
  stop = true;
  renewer.join();
  for (const auto& sent : transport_->requests()) {
    const std::string* auth = test_support::find_header(sent, "Authorization");
    if (sent.url.starts_with("https://a.example.org/")) {
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(*auth, "Bearer " + jwt_a);
    } else if (sent.url.starts_with("https://b.example.org/")) {
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(*auth, "Bearer " + jwt_b);
    }
  }
}

}  // namespace
}  // namespace tavo::net
