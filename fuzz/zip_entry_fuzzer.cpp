// The names of zip entries that `unzip` checks before it writes anything. A name it lets pass
// must stay inside the target directory however the path is resolved.
#include <cstdlib>
#include <filesystem>

#include "actions/archive_action.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name = fuzz::as_text(data, size);
  // An entry name comes from the archive as a C string.
  if (name.find('\0') != std::string_view::npos) return 0;
  if (actions::unsafe_entry_reason(name)) return 0;
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::filesystem::path root("/target");
  auto resolved = (root / slashed).lexically_normal();
  auto inside = resolved.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") std::abort();
  return 0;
}
