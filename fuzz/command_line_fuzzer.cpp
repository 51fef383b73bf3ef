// The execute action's command text: the tokenizer and the expansion of environment references
// in both dialects, with a lookup that answers from the input itself.
#include "actions/command_line.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [command, value] = fuzz::split_once(fuzz::as_text(data, size), "\n");
  std::string replacement(value);
  actions::EnvironmentLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (name.size() % 2) return std::nullopt;
    return replacement;
  };
  for (auto& arg : actions::split_command_line(command)) {
    (void)actions::expand_environment(arg, false, lookup);
    (void)actions::expand_environment(arg, true, lookup);
  }
  (void)actions::split_search_path(command, false);
  (void)actions::split_search_path(command, true);
  return 0;
}
