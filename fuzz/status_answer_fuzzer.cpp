// The answer to a status report, which may ask for the running action to be killed. The kill
// hook is replaced so that a "kill" answer does not end the fuzzer.
#include "common/action_record.h"
#include "common/clock.h"
#include "fuzz_support.h"
#include "net/api_service.h"
#include "net/status_update.h"
#include "support/api_test_support.h"

using namespace tavo;

namespace {

test_support::ReplySigner& signer() {
  static test_support::ReplySigner s;
  return s;
}

std::string answer_body;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  static test_support::TrustedKeyScope trust(signer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  answer_body.assign(reinterpret_cast<const char*>(data), size);
  auto transport = std::make_shared<test_support::FakeTransport>([](const net::HttpRequest&) {
    return test_support::ok_result(signer().reply(200, answer_body));
  });
  FakeClock clock;
  net::TavoApiService api(
      nlohmann::ordered_json{
          {"serverHost", "https://127.0.0.1:9"}, {"agent_uuid", "a"}, {"org_uuid", "o"}},
      nlohmann::ordered_json::object(),
      net::ApiServiceEnvironment{.transport = transport, .clock = &clock});
  net::GenericStatusUpdate status(clock);
  status.set_kill_hook([] {});
  static const ActionRecord record =
      *parse_action_record(nlohmann::ordered_json{{"jobId", 1}, {"actionId", 2}});
  status.set_api_service(&api, record, /*no_kill=*/false);
  status.send();
  return 0;
}
