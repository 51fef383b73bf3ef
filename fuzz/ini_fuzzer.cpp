// Ini documents (every settings file) and the settings store built on them. What the writer
// produces from a parsed document must read back as the same document.
#include <cstdlib>

#include "config/config_store.h"
#include "config/ini.h"
#include "fuzz_support.h"

using namespace tavo;
using config::IniDocument;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

void check_round_trip(std::string_view text, IniDocument::OptionCase option_case) {
  auto doc = IniDocument::parse(text, option_case);
  if (!doc.ok()) return;
  std::string written = doc->to_string();
  auto again = IniDocument::parse(written, option_case);
  if (!again.ok() || again->to_string() != written || again->sections() != doc->sections()) {
    std::abort();
  }
  for (const auto& section : doc->sections()) {
    if (again->items(section) != doc->items(section)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  check_round_trip(text, IniDocument::kKeepCase);
  check_round_trip(text, IniDocument::kFoldToLower);

  // The store reads the file as found, then writes a value of the input's choosing.
  auto file = fuzz::scratch_dir() / "store.ini";
  fuzz::write_file(file, text);
  config::ConfigStore store(file);
  (void)store.get_all();
  auto [key, value] = fuzz::split_once(text, "=");
  if (store.set(key, value, "fuzz").ok()) {
    config::ConfigStore reread(file);
    if (reread.get(key, "fuzz") != std::string(value)) std::abort();
  }
  return 0;
}
