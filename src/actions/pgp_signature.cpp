#include "actions/pgp_signature.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>

namespace tavo::actions {

namespace {

struct FfiDeleter {
  void operator()(rnp_ffi_st* p) const { rnp_ffi_destroy(p); }
};
struct InputDeleter {
  void operator()(rnp_input_st* p) const { rnp_input_destroy(p); }
};
struct VerifyDeleter {
  void operator()(rnp_op_verify_st* p) const { rnp_op_verify_destroy(p); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Verify = std::unique_ptr<rnp_op_verify_st, VerifyDeleter>;

bool failed(rnp_result_t code, const char* what, const std::filesystem::path& file) {
  if (code == RNP_SUCCESS) return false;
  spdlog::warn("PGP verification of '{}' failed: {}: {}", file.string(), what,
               rnp_result_to_string(code));
  return true;
}

Input memory_input(const std::string& text) {
  rnp_input_t raw = nullptr;
  // The buffer is not copied; `text` outlives every use of the input.
  if (rnp_input_from_memory(&raw, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            false) != RNP_SUCCESS) {
    return nullptr;
  }
  return Input(raw);
}

}  // namespace

bool verify_pgp_signature(const std::filesystem::path& file, const std::string& signature,
                          const std::string& public_key) {
  if (signature.empty() || public_key.empty()) {
    spdlog::warn("PGP verification of '{}' failed: {} is empty", file.string(),
                 signature.empty() ? "the signature" : "the public key");
    return false;
  }
  rnp_ffi_t raw_ffi = nullptr;
  if (failed(rnp_ffi_create(&raw_ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG), "no context", file)) {
    return false;
  }
  Ffi ffi(raw_ffi);
  Input key = memory_input(public_key);
  Input sig = memory_input(signature);
  if (!key || !sig) {
    spdlog::warn("PGP verification of '{}' failed: no input", file.string());
    return false;
  }
  if (failed(rnp_load_keys(ffi.get(), RNP_KEYSTORE_GPG, key.get(), RNP_LOAD_SAVE_PUBLIC_KEYS),
             "public key not readable", file)) {
    return false;
  }
  rnp_input_t raw_data = nullptr;
  if (failed(rnp_input_from_path(&raw_data, file.c_str()), "file not readable", file)) return false;
  Input data(raw_data);
  rnp_op_verify_t raw_verify = nullptr;
  if (failed(rnp_op_verify_detached_create(&raw_verify, ffi.get(), data.get(), sig.get()),
             "signature not readable", file)) {
    return false;
  }
  Verify verify(raw_verify);
  if (failed(rnp_op_verify_execute(verify.get()), "signature not valid", file)) return false;
  size_t count = 0;
  if (failed(rnp_op_verify_get_signature_count(verify.get(), &count), "no signature", file)) {
    return false;
  }
  if (count == 0) {
    spdlog::warn("PGP verification of '{}' failed: no signature found", file.string());
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t one = nullptr;
    if (failed(rnp_op_verify_get_signature_at(verify.get(), i, &one), "signature", file) ||
        failed(rnp_op_verify_signature_get_status(one), "signature not valid", file)) {
      return false;
    }
  }
  return true;
}

}  // namespace tavo::actions
