/*
 * Checks a detached OpenPGP signature through librnp, which is bound at run time. The first check
 * that gets past the empty-input test loads the library and looks up its functions; later checks
 * share that one table. Each check then builds its own context, loads the given key, runs the
 * verification and looks at every signature's status. Any step that fails ends the check with
 * false, so true is reached only at the very end.
 */
#include "actions/pgp_signature.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/shared_library.h"

namespace tavo::actions {

namespace {

// librnp, with its cryptography library, is loaded when a signature is first checked: the
// service and its idle children never carry it.
struct Rnp {
  // decltype takes the exact signatures from the librnp header without calling the functions, so
  // using them here does not need the library at link time.
  decltype(&::rnp_ffi_create) ffi_create;
  decltype(&::rnp_ffi_destroy) ffi_destroy;
  decltype(&::rnp_input_destroy) input_destroy;
  decltype(&::rnp_input_from_memory) input_from_memory;
  decltype(&::rnp_input_from_path) input_from_path;
  decltype(&::rnp_load_keys) load_keys;
  decltype(&::rnp_op_verify_destroy) op_verify_destroy;
  decltype(&::rnp_op_verify_detached_create) op_verify_detached_create;
  decltype(&::rnp_op_verify_execute) op_verify_execute;
  decltype(&::rnp_op_verify_get_signature_at) op_verify_get_signature_at;
  decltype(&::rnp_op_verify_get_signature_count) op_verify_get_signature_count;
  decltype(&::rnp_op_verify_signature_get_status) op_verify_signature_get_status;
  decltype(&::rnp_result_to_string) result_to_string;
};

std::optional<Rnp> bind_rnp() {
  auto library = platform::load_shared_library("rnp", 0);
  if (!library.ok()) {
    spdlog::warn("PGP verification is not available: {}", library.message());
    return std::nullopt;
  }
  Rnp rnp{};
  bool complete = true;
  // A missing symbol does not stop the binding, so the log names each one that is absent.
  auto bind = [&](auto& function, const char* name) {
    function =
        reinterpret_cast<std::remove_reference_t<decltype(function)>>((*library)->symbol(name));
    if (function == nullptr) {
      spdlog::warn("PGP verification is not available: librnp has no {}", name);
      complete = false;
    }
  };
  bind(rnp.ffi_create, "rnp_ffi_create");
  bind(rnp.ffi_destroy, "rnp_ffi_destroy");
  bind(rnp.input_destroy, "rnp_input_destroy");
  bind(rnp.input_from_memory, "rnp_input_from_memory");
  bind(rnp.input_from_path, "rnp_input_from_path");
  bind(rnp.load_keys, "rnp_load_keys");
  bind(rnp.op_verify_destroy, "rnp_op_verify_destroy");
  bind(rnp.op_verify_detached_create, "rnp_op_verify_detached_create");
  bind(rnp.op_verify_execute, "rnp_op_verify_execute");
  bind(rnp.op_verify_get_signature_at, "rnp_op_verify_get_signature_at");
  bind(rnp.op_verify_get_signature_count, "rnp_op_verify_get_signature_count");
  bind(rnp.op_verify_signature_get_status, "rnp_op_verify_signature_get_status");
  bind(rnp.result_to_string, "rnp_result_to_string");
  // All or nothing: a table that is handed out has no null entry, and callers need not test single
  // functions.
  if (!complete) return std::nullopt;
  return rnp;
}

// Null when librnp cannot be loaded; every check then fails.
const Rnp* rnp() {
  // Initialised once, even with several threads. A failure is kept as well, so a library installed
  // later is noticed only after a restart of the process.
  static const std::optional<Rnp> bound = bind_rnp();
  return bound ? &*bound : nullptr;
}

// The deleters use rnp() without a null test. That holds because the handles are created only
// after the table was found to be available.
struct FfiDeleter {
  void operator()(rnp_ffi_st* p) const { rnp()->ffi_destroy(p); }
};
struct InputDeleter {
  void operator()(rnp_input_st* p) const { rnp()->input_destroy(p); }
};
struct VerifyDeleter {
  void operator()(rnp_op_verify_st* p) const { rnp()->op_verify_destroy(p); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Verify = std::unique_ptr<rnp_op_verify_st, VerifyDeleter>;

// Turns a librnp code into a logged yes or no, with `what` naming the step. It needs a loaded
// library, as the text of the code comes from librnp.
bool failed(rnp_result_t code, const char* what, const std::filesystem::path& file) {
  if (code == RNP_SUCCESS) return false;
  spdlog::warn("PGP verification of '{}' failed: {}: {}", file.string(), what,
               rnp()->result_to_string(code));
  return true;
}

Input memory_input(const std::string& text) {
  rnp_input_t raw = nullptr;
  // The buffer is not copied; `text` outlives every use of the input.
  if (rnp()->input_from_memory(&raw, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                               false) != RNP_SUCCESS) {
    return nullptr;
  }
  return Input(raw);
}

}  // namespace

bool verify_pgp_signature(const std::filesystem::path& file, const std::string& signature,
                          const std::string& public_key) {
  // Tested before rnp(), so an empty signature or key does not load the library.
  if (signature.empty() || public_key.empty()) {
    spdlog::warn("PGP verification of '{}' failed: {} is empty", file.string(),
                 signature.empty() ? "the signature" : "the public key");
    return false;
  }
  const Rnp* api = rnp();
  if (api == nullptr) {
    spdlog::warn("PGP verification of '{}' failed: librnp is not available", file.string());
    return false;
  }
  rnp_ffi_t raw_ffi = nullptr;
  if (failed(api->ffi_create(&raw_ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG), "no context", file)) {
    return false;
  }
  // Each raw handle gets an owner as soon as it exists, so every early return frees it.
  // Destruction runs in reverse order: the verification goes first, then the inputs it reads, and
  // the context last.
  Ffi ffi(raw_ffi);
  Input key = memory_input(public_key);
  Input sig = memory_input(signature);
  if (!key || !sig) {
    spdlog::warn("PGP verification of '{}' failed: no input", file.string());
    return false;
  }
  // The context is new and holds no keys, so this key is the only one a signature can match.
  if (failed(api->load_keys(ffi.get(), RNP_KEYSTORE_GPG, key.get(), RNP_LOAD_SAVE_PUBLIC_KEYS),
             "public key not readable", file)) {
    return false;
  }
  rnp_input_t raw_data = nullptr;
  if (failed(api->input_from_path(&raw_data, file.c_str()), "file not readable", file))
    return false;
  Input data(raw_data);
  rnp_op_verify_t raw_verify = nullptr;
  if (failed(api->op_verify_detached_create(&raw_verify, ffi.get(), data.get(), sig.get()),
             "signature not readable", file)) {
    return false;
  }
  Verify verify(raw_verify);
  // Reads the file and checks the signatures. Success here is not taken as the final word: the
  // count and each status are still examined below.
  if (failed(api->op_verify_execute(verify.get()), "signature not valid", file)) return false;
  size_t count = 0;
  if (failed(api->op_verify_get_signature_count(verify.get(), &count), "no signature", file)) {
    return false;
  }
  // Without this test the loop below would run zero times and the function would return true.
  if (count == 0) {
    spdlog::warn("PGP verification of '{}' failed: no signature found", file.string());
    return false;
  }
  // One bad signature is enough to refuse: with two signatures, a valid first and an invalid
  // second give false.
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t one = nullptr;
    if (failed(api->op_verify_get_signature_at(verify.get(), i, &one), "signature", file) ||
        failed(api->op_verify_signature_get_status(one), "signature not valid", file)) {
      return false;
    }
  }
  return true;
}

}  // namespace tavo::actions
