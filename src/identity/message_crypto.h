// Message cryptography of the agent: the signing text of enrolment messages, ECDSA signatures
// with the agent key and with the organisation's join key, the ECDH/HKDF/AES-GCM envelope of
// encrypted action payloads, and the machine-GUID hash.
//
//   nlohmann::ordered_json msg = {{"agentUuid", uuid}, {"timestampUtcIsoString", ts}};
//   auto sig = sign_message(msg, identity.private_key.get(), identity.certificate.get());
//   if (sig.ok()) { msg["agentSignatureBase64"] = sig->signature_b64; }
//
//   std::optional<std::string> plain = decrypt(action["encrypted"], identity.private_key.get());
//
// Nothing here throws; failures are logged (never with the signing text or key material) and
// come back as a Status or std::nullopt.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavo::identity {

// unique_ptr deleter for any OpenSSL free function: std::unique_ptr<BIO, OsslFree<BIO_free_all>>.
template <auto Fn>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};

void free_pkey(EVP_PKEY* key);
void free_x509(X509* cert);
using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<free_pkey>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<free_x509>>;

// Concatenation of name ":" value ";" over the fields of `message` in their order. Values may be
// text (as is), whole numbers (decimal), booleans ("True"/"False") and null ("None"); any other
// type makes the message unsignable.
StatusOr<std::string> signing_text(const nlohmann::ordered_json& message);

struct AgentSignature {
  std::string public_key_b64;  // DER SubjectPublicKeyInfo of the certificate's key
  std::string signature_b64;   // DER ECDSA-SHA256 signature of the signing text
};

// Signs with the agent's private key. Failures log "sign_message: Unable to sign message {ex}".
StatusOr<AgentSignature> sign_message(const nlohmann::ordered_json& message, EVP_PKEY* private_key,
                                      X509* certificate);

// Countersigns with the join key of the connection file: hexadecimal text of an unencrypted EC
// private key in DER (PKCS#8 or the traditional EC form). Gives the Base64 DER signature.
StatusOr<std::string> sign_message_server_key(const nlohmann::ordered_json& message,
                                              std::string_view join_key_hex);

// Opens an encrypted payload record (`encrypted_b64`, `iv_b64`, `tag_b64`, `ephemeral_pub_b64`,
// `salt_b64`, `info_b64`) for the agent key. std::nullopt on any failure, logged as
// "decrypt_str: Unable to decrypt string {ex}".
std::optional<std::string> decrypt(const nlohmann::json& payload, EVP_PKEY* private_key);

// The sender's side of decrypt(); the server encrypts in production, the agent only in tests.
std::optional<nlohmann::json> encrypt_str(std::string_view plaintext, EVP_PKEY* recipient_key);

// Lower-case SHA-1 hex of machine_guid + "_salt_" + salt.
std::string machine_guid_hash(std::string_view machine_guid, std::string_view salt);

// DER SubjectPublicKeyInfo of a key (uncompressed point for EC keys); empty on failure.
std::string public_key_der(EVP_PKEY* key);

// The same for a certificate's key, as the certificate holds it; empty on failure.
std::string certificate_public_key_der(X509* certificate);

}  // namespace tavo::identity
