// The connection file as an administrator places it in the agent root: plain ini or packed
// (zlib + Base32), with AES-encrypted credentials. A rejected file must only be reported.
#include "config/connection_file.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  config::set_connection_file_rejection_handler([](int) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  const auto& root = fuzz::scratch_dir();
  fuzz::write_file(root / "TAVO_Agent_Config.ini", text);
  (void)config::get_config_with_key(root);
  (void)config::decode_config_file_content_base64(text);
  (void)config::decrypt_python_agent_init(text);
  if (auto doc = config::IniDocument::parse(text, config::IniDocument::kKeepCase); doc.ok()) {
    (void)config::check_config(*doc);
  }
  return 0;
}
