// The answers of the enrolment endpoints (register, nonce, login) and the token a login answer
// carries, fed to the real login steps of a service in virtual time. The first byte chooses
// what the rest of the input stands for.
#include "core/login_harness.h"
#include "fuzz_support.h"

using namespace tavo;
using namespace tavo::core::login_fixture;

namespace {

Harness& harness() {
  static Harness* h = [] {
    auto* made = new Harness;
    made->ready(/*with_nonce=*/true);
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 4);
  if (!input) return 0;
  Harness& h = harness();
  // A server and transport of this input alone: both record every request, and what outlives
  // an input makes libFuzzer search the whole heap for leaks after each one.
  FakeServer server(h.clock);
  auto saved = h.transport;
  h.transport = std::make_shared<test_support::FakeTransport>(
      [&server](const HttpRequest& r) { return server.answer(r); });
  std::string text(input->text);
  Reply reply;
  reply.raw = text;
  std::string step = "login";
  switch (input->reader) {
    case 0:  // the login answer's body
      server.push("jwt_login", reply);
      break;
    case 1:  // the token in the login answer's Authorization header
      reply.raw = std::nullopt;
      reply.authorization = text;
      server.push("jwt_login", reply);
      break;
    case 2:  // the nonce answer, whose values the next login sends back
      server.push("jwt_nonce", reply);
      step = "nonce";
      break;
    case 3:  // the register answer
      server.push("register", reply);
      step = "register";
      break;
  }
  (void)h.login->process_next_step(*h.service, step);
  h.clock.clear_sleeps();
  h.transport = std::move(saved);
  return 0;
}
