// The answer to the update check (the latest-version endpoint), read into the record the update
// action runs with. The first byte picks the reader: 0 the body as the server sent it; 1 and 2
// write an answer from the input's texts (download URL, checksum, installer parameters, PGP
// signature, latest version, separated by "\n--\n") with the update required or not, and read it
// back: the record holds exactly the texts written, and only for a required update with both a
// download URL and a checksum.
#include <cstdlib>

#include "core/login.h"
#include "fuzz_support.h"

using namespace tavo;
using ordered_json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

bool is_text(const ordered_json& record, const char* key, bool non_empty) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() &&
         (!non_empty || !it->get_ref<const std::string&>().empty());
}

// The record as the update action gets it: the four keys it reads, texts only, and nothing that
// cannot be written out again.
void check_record(const ordered_json& record) {
  if (!record.is_object()) std::abort();
  if (!is_text(record, "arg1", true) || !is_text(record, "arg2", true) ||
      !is_text(record, "arg3", false)) {
    std::abort();
  }
  size_t keys = 3;
  if (record.contains("pgp_signature")) {
    if (!is_text(record, "pgp_signature", false)) std::abort();
    ++keys;
  }
  if (record.size() != keys) std::abort();
  try {
    (void)record.dump();
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
}

void read_body(std::string_view body) {
  auto answer = core::read_agent_update_answer(body);
  if (!answer) return;
  if (answer->record) {
    if (!answer->update_required) std::abort();
    check_record(*answer->record);
  }
}

void round_trip(std::string_view input, bool required) {
  std::string parts[5];
  std::string_view rest = input;
  for (auto& part : parts) {
    auto [first, more] = fuzz::split_once(rest, "\n--\n");
    part = first;
    rest = more;
  }
  const auto& [url, checksum, params, signature, version] = parts;
  ordered_json answer = {{"latestVersion", version},
                         {"updateRequired", required},
                         {"downloadUrl", url},
                         {"checksum", checksum},
                         {"installerParams", params}};
  if (!signature.empty()) answer["pgpSignature"] = signature;
  std::string body;
  try {
    body = answer.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // not UTF-8: no server can send these texts as JSON
  }
  auto read = core::read_agent_update_answer(body);
  if (!read || read->update_required != required || read->latest_version != version) std::abort();
  bool runnable = required && !url.empty() && !checksum.empty();
  if (read->record.has_value() != runnable) std::abort();
  if (!runnable) return;
  const ordered_json& record = *read->record;
  check_record(record);
  auto text = [&record](const char* key) { return record[key].get_ref<const std::string&>(); };
  if (text("arg1") != url || text("arg2") != checksum || text("arg3") != params) std::abort();
  if (signature.empty() ? record.contains("pgp_signature") : text("pgp_signature") != signature) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 3);
  if (!input) return 0;
  if (input->reader == 0) {
    read_body(input->text);
  } else {
    round_trip(input->text, /*required=*/input->reader == 1);
  }
  return 0;
}
