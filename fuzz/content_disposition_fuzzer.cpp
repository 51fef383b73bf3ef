// The file name a download source reports (Content-Disposition, else the final URL), and the
// check that it is a plain name. The input is the header value, a line break, and the URL.
#include <cstdlib>

#include "actions/download_rules.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [header, url] = fuzz::split_once(fuzz::as_text(data, size), "\n");
  std::string value(header);
  const std::string* dispositions[] = {&value, nullptr};
  for (const std::string* disposition : dispositions) {
    auto name = actions::reported_file_name(disposition, url);
    if (!name) continue;
    auto plain = actions::plain_file_name(*name);
    if (!plain.ok()) continue;
    const std::string& safe = *plain;
    if (safe.empty() || safe == "." || safe == ".." ||
        safe.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
