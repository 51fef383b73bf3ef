// Any JSON text from the server, through the readers every answer goes through: the depth-limited
// parser, the number rules, the truth rule, the log printing.
#include "common/json_fields.h"
#include "common/json_parse.h"
#include "common/py_repr.h"
#include "fuzz_support.h"

using namespace tavo;
using nlohmann::json;
using nlohmann::ordered_json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

template <class Json>
void read_value(const Json& value) {
  for (const NumberRule* rule : {&kIdRule, &kDurationRule, &kSleepTimeRule, &kEpochSecondsRule}) {
    (void)to_integer(value, *rule);
  }
  (void)epoch_time(value);
  (void)truthy(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  (void)parse_json_or_discarded<json>(text);
  auto doc = parse_json_limited<ordered_json>(text);
  if (!doc.ok()) return 0;
  (void)py_repr(*doc);
  (void)doc->dump(-1, ' ', false, json::error_handler_t::replace);
  read_value(*doc);
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      read_value(value);
      (void)string_field(*doc, key);
      (void)integer_field(*doc, key);
    }
  } else if (doc->is_array()) {
    for (const auto& value : *doc) read_value(value);
  }
  return 0;
}
