// The server configuration the service hands its children, read from a real connection file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "common/encoding.h"
#include "core/posix_host.h"
#include "core/tavo_service.h"
#include "net/api_service.h"
#include "support/api_test_support.h"
#include "support/connection_values.h"
#include "support/test_util.h"

namespace tavo::core {
namespace {

using json = nlohmann::ordered_json;

constexpr char kOrg[] = "3f1c9a2e-8d44-4b7a-9c1e-5a6b7c8d9e0f";
constexpr char kPassword[] = "org-password";

// The file names api.example.com, but the token's first audience is api2.example.com. The child
// sees only the dumped text, so that text has to carry what it needs to accept another host under
// example.com.
TEST(ServerConfigTest, AChildsClientAcceptsATokenForAnotherHostOfTheDomain) {
  test_support::TempDir root;
  test_support::write_file(
      root / "TAVO_Agent_Config.ini",
      std::string("[Server]\napi_server = api.example.com\nws_server = ws.example.com\n") +
          "domain = example.com\ninit1e = " + test_support::encrypt_connection_value(kOrg) +
          "\ninit2e = " + test_support::encrypt_connection_value(kPassword) +
          "\nchecksum = " + sha256_hex(std::string("example.com") + kOrg + kPassword) + "\n");
  // The checksum in the file covers domain, organisation and password joined without separators,
  // in that order, and uses the same plain values that were encrypted above.
  TavoService service(make_service_parts(root.path()));
  auto config = service.get_server_config();
  ASSERT_TRUE(config.has_value());

  // The action child (and every other child) builds its client from this text.
  FakeClock clock(std::chrono::system_clock::now());
  net::TavoApiService child_api(json::parse(config->dump()), json::object(),
                                net::ApiServiceEnvironment{.clock = &clock});
  // Both token times come from the clock the client is given, so the token starts exactly now and
  // has 3600 seconds left.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  child_api.set_bearer_token(test_support::make_jwt(
      {{"aud", {"api2.example.com", "tavo-agent-api"}}, {"iat", now}, {"exp", now + 3600}}));
  EXPECT_EQ(child_api.jwt_token_aud(), "api2.example.com");
  // Requests now go to the token's host, not to the `api_server` of the file.
  EXPECT_EQ(child_api.url_expand("/api/x"), "https://api2.example.com/api/x");
}

}  // namespace
}  // namespace tavo::core
