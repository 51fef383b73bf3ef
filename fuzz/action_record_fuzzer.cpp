// Job and action records as getNextJob and getNextActionForJob answer them, and the decrypted
// payload merged into one. Input: the record, optionally followed by "\n--\n" and a payload.
#include "common/action_record.h"
#include "common/json_parse.h"
#include "common/py_repr.h"
#include "fuzz_support.h"

using namespace tavo;
using nlohmann::ordered_json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [record_text, payload_text] = fuzz::split_once(fuzz::as_text(data, size), "\n--\n");
  auto raw = parse_json_limited<ordered_json>(record_text);
  if (!raw.ok()) return 0;
  (void)py_repr(*raw);
  (void)parse_action_ids(*raw);
  auto record = parse_action_record(*raw);
  if (!record.ok()) return 0;
  FakeClock clock;
  (void)record->start_delay_seconds(clock);
  (void)record->has_encrypted_payload();
  (void)record->max_runtime_or_default();
  auto payload = parse_json_limited<ordered_json>(payload_text);
  if (payload.ok()) {
    auto merged = merge_decrypted_payload(*record, *payload);
    if (merged.ok()) {
      (void)merged->start_delay_seconds(clock);
      (void)py_repr(merged->json);
    }
  }
  return 0;
}
