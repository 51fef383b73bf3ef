// The output of "manage-bde -protectors -get <drive>" (English, German or French), read into key
// protectors. A recovery password that is read has the form the tool prints: eight groups of
// six digits joined by "-".
#include <cstdlib>

#include "actions/maintenance_actions.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

bool is_recovery_password(const std::string& text) {
  if (text.size() != 8 * 7 - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i % 7 == 6;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto protectors = actions::parse_bitlocker_output(fuzz::as_text(data, size));
  for (const auto& p : protectors) {
    if (p.recovery_password && !is_recovery_password(*p.recovery_password)) std::abort();
  }
  (void)actions::protectors_json(protectors)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
