// The session token as the Authorization header of a login answer carries it.
#include "common/clock.h"
#include "fuzz_support.h"
#include "identity/jwt_claims.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  // A fresh fake clock for each input keeps the real time out of the validation.
  FakeClock clock;
  (void)identity::parse_and_validate_jwt_token(text, "example.com", clock);
  // Runs whatever the validation above returned, so a refused token can still reach the audience
  // check.
  if (auto claims = identity::read_jwt_claims(text)) {
    if (auto audience = identity::jwt_audience(*claims)) {
      (void)identity::audience_in_domain(*audience, "example.com");
    }
  }
  // Feeds the check without a token: "a\nb" gives audience "a" and domain "b"; with no line break
  // the domain is empty.
  auto [audience, domain] = fuzz::split_once(text, "\n");
  (void)identity::audience_in_domain(audience, domain);
  return 0;
}
