// Base64, Base32 and hex: every text a decoder accepts encodes back to a text it reads as the
// same bytes, and every encoding decodes back to its input.
#include <cstdlib>

#include "common/encoding.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

template <class Encode, class Decode>
void check(std::string_view text, Encode encode, Decode decode) {
  if (auto bytes = decode(text)) {
    auto again = decode(encode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  auto back = decode(encode(text));
  if (!back || *back != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  check(text, base64_encode, base64_decode);
  check(text, base32_encode, base32_decode);
  check(text, hex_encode, hex_decode);
  std::string fixed = utf8_with_replacement(text);
  if (!is_valid_utf8(fixed)) std::abort();
  if (utf8_prefix_length(text, size / 2) > size / 2) std::abort();
  return 0;
}
