// Acceptance of a signed reply. Input: header lines "Name: value", a blank line, the body.
// The trusted key is a fixed test key whose private half signed the seed corpus, so mutations
// start from a reply that passes every check.
#include "fuzz_support.h"
#include "net/reply_verification.h"

using namespace tavo;

namespace {

// Base64 DER SubjectPublicKeyInfo of an RSA-2048 key made for the seeds; the private key is not
// kept.
constexpr char kTrustedKey[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAmSCmDZ3U6b9NO/XXMhYRXWhTqs+bRbH9AHFUKl1S2uRz"
    "wGgXbQdkxr24RlUxdYdn1uCDQprRKLe19c1gkjqxpJ9i1fucR3O772uwkYEpeb0PHVP/cQ4Frw1ClCqYF1qd3iLc"
    "kRXxRDGJ0WO4wD9Q0vQDI0NZSwptWtG7tnAFi5qKZDhq8p647N+/8ICmS4aNAF2pHeO5OkNyL1QhnssY8WAzo3hj"
    "0rei/7SB3U8h3FnqbfZwXY3o8QYlB46siFclkYkxgLOQYRkYxLrtUaIY+UuVnxOqdmId7ew+ZSlwTJGW92G9+I6J"
    "0Hv37UIAkStHNJfw1n0ct+QZBJIu9Re0UwIDAQAB";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [head, body] = fuzz::split_once(fuzz::as_text(data, size), "\n\n");
  std::map<std::string, std::string> headers;
  while (!head.empty()) {
    auto [line, rest] = fuzz::split_once(head, "\n");
    auto [name, value] = fuzz::split_once(line, ": ");
    headers[std::string(name)] = std::string(value);
    head = rest;
  }
  (void)net::validate_response(headers, body, {kTrustedKey, "not a key"});
  return 0;
}
