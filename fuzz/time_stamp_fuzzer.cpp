// ISO-8601 time stamps from the server and from files. A time that is read must print and read
// back as the same time.
#include <cstdlib>

#include "common/time_format.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto time = parse_iso(fuzz::as_text(data, size));
  if (!time) return 0;
  auto printed = utc_iso(*time);
  auto again = parse_iso(printed);
  // Printing keeps microseconds; the parser reads no finer.
  if (!again || *again != *time) std::abort();
  (void)local_iso(*time);
  (void)local_iso_with_offset(*time);
  return 0;
}
