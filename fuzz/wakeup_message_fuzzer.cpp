// The texts the wake-up server sends on the websocket. Every text either wakes the service or
// is ignored; only "instantWakeup" keeps the connection after a wake-up.
#include <cstdlib>

#include "background/wakeup.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::as_text(data, size));
  auto answer = background::classify_wakeup_text(text);
  bool instant = text == background::kInstantWakeup;
  bool json_data = text.starts_with(background::kJsonDataPrefix);
  auto expected = instant     ? background::WakeupAnswer::kWakeAndListen
                  : json_data ? background::WakeupAnswer::kWakeAndEnd
                              : background::WakeupAnswer::kIgnore;
  if (answer != expected) std::abort();
  return 0;
}
