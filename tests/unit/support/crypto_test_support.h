// Helpers for the identity and crypto tests: running the openssl and python3 tools as
// independent implementations, and small key utilities.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "identity/message_crypto.h"
#include "support/test_util.h"

namespace tavo::test_support {

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs a shell command line; tests pass only file paths on it, never secrets.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline bool python_has_module(const std::string& module) {
  return run_command("/usr/bin/python3 -c 'import " + module + "'").status == 0;
}

inline identity::PKeyPtr new_p256_key() {
  return identity::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Writes a file that only the owner may read (keys and password files of the tests).
inline void write_private_file(const std::filesystem::path& path, const std::string& content) {
  write_file(path, content);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// What a PEM writer puts into a memory BIO, as text.
template <class Write>
std::string pem_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

inline std::string public_key_pem(EVP_PKEY* key) {
  return pem_text([key](BIO* bio) { PEM_write_bio_PUBKEY(bio, key); });
}

inline std::string certificate_pem(X509* cert) {
  return pem_text([cert](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

inline std::string private_key_pem(EVP_PKEY* key) {
  return pem_text([key](BIO* bio) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace tavo::test_support
