/*
 * Checks a reply in three steps that build on each other: the key it names must be a configured
 * one, the digest it states must match the body, and the signature must verify over that digest
 * with that key. The key check comes first, so only configured keys reach the OpenSSL decoder and
 * the key cache. The cache is shared by all threads of the process under one mutex and hands out
 * counted references, so a caller's key stays valid on its own.
 */
#include "net/reply_verification.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "identity/message_crypto.h"

namespace tavo::net {

namespace {

using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, identity::OsslFree<EVP_PKEY_CTX_free>>;

// The map's own look-up is case-sensitive, hence the scan. The pointer leads into the caller's map
// and is valid only as long as that entry; null means no such header.
const std::string* find_header(const std::map<std::string, std::string>& headers,
                               std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

// Keys are compared as decoded bytes, not as Base64 text. A configured entry that does not decode
// is passed over.
bool known_key(const std::string& der, const std::vector<std::string>& server_signing_keys) {
  for (const auto& key_b64 : server_signing_keys) {
    if (auto key = base64_decode(key_b64); key && *key == der) return true;
  }
  return false;
}

// The decoded form of a server signing key. Decoding goes through OpenSSL's decoder look-up, a
// quarter of a millisecond for every reply, and the server signs with one key or a few: the
// keys decoded so far are kept (only keys the settings know come here).
struct KeyCache {
  std::mutex mu;
  std::vector<std::pair<std::string, identity::PKeyPtr>> keys;
  std::size_t decodes = 0;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

identity::PKeyPtr decoded_server_key(const std::string& key_der) {
  KeyCache& cache = key_cache();
  constexpr std::size_t kMaxKeys = 8;
  // Held during decoding too, so two threads that bring the same new key do not both decode it.
  std::lock_guard lock(cache.mu);
  for (const auto& [der, key] : cache.keys) {
    // The raised count belongs to the returned pointer; without it the cache and the caller would
    // free the same key.
    if (der == key_der && EVP_PKEY_up_ref(key.get()) == 1) return identity::PKeyPtr(key.get());
  }
  // Counts attempts, so a key that fails to decode adds one each time it comes.
  ++cache.decodes;
  const auto* p = reinterpret_cast<const unsigned char*>(key_der.data());
  identity::PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(key_der.size())));
  // With eight keys stored, a ninth is still decoded and returned, but again on each call. The
  // count is raised last, only when the key is really going to be stored.
  if (key && cache.keys.size() < kMaxKeys && EVP_PKEY_up_ref(key.get()) == 1) {
    cache.keys.emplace_back(key_der, identity::PKeyPtr(key.get()));
  }
  return key;
}

// PKCS#1 v1.5 verification of a SHA-256 digest: the DigestInfo form, as RSA_sign/`openssl dgst`
// produce it.
bool rsa_sha256_verified(const std::string& key_der, const std::string& digest,
                         const std::string& signature) {
  identity::PKeyPtr key = decoded_server_key(key_der);
  // A key of another type leaves `ctx` null, which makes the result false below.
  bool ok = key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  PKeyCtxPtr ctx(ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  // EVP_PKEY_verify can return 0 or a negative value on failure, so each step is compared with 1
  // and the first failure ends the chain.
  ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
       EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
       EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                       digest.size()) == 1;
  // Failed calls leave entries in the thread's OpenSSL error queue, where later, unrelated OpenSSL
  // code could take them for its own.
  ERR_clear_error();
  return ok;
}

Status refuse(std::string text) {
  // The text holds header values from the reply; passed as an argument, braces in it are not read
  // as format fields.
  spdlog::critical("{}", text);
  return Status::Error(std::move(text));
}

}  // namespace

void decode_server_keys_ahead(const std::vector<std::string>& server_signing_keys) {
  for (const auto& key_b64 : server_signing_keys) {
    // The returned reference is dropped at once; the one stored in the cache remains.
    if (auto der = base64_decode(key_b64)) decoded_server_key(*der);
  }
  ERR_clear_error();
}

std::size_t decoded_server_keys() {
  KeyCache& cache = key_cache();
  std::lock_guard lock(cache.mu);
  return cache.decodes;
}

Status validate_response(const std::map<std::string, std::string>& headers, std::string_view body,
                         const std::vector<std::string>& server_signing_keys) {
  const std::string* hash_header = find_header(headers, kHeaderHash);
  const std::string* sign_header = find_header(headers, kHeaderSignature);
  const std::string* pub_header = find_header(headers, kHeaderPublicKey);
  if (!hash_header || !sign_header || !pub_header) {
    return refuse("Missing Header X-MYHASH-B64 or X-MYSIGN-B64 or X-MYPUB-B64");
  }

  std::optional<std::string> given_hash = base64_decode(*hash_header);
  std::optional<std::string> signature = base64_decode(*sign_header);
  std::optional<std::string> public_key = base64_decode(*pub_header);

  if (!public_key || !known_key(*public_key, server_signing_keys)) {
    return refuse(fmt::format("Wrong Public Key {}/{}", *pub_header,
                              public_key ? hex_encode(*public_key) : ""));
  }

  std::string digest = sha256_raw(body);
  std::string calculated = hex_encode(digest);
  // An undecodable hash becomes "", which cannot equal the 64 hex digits of a SHA-256 digest.
  std::string given = given_hash ? hex_encode(*given_hash) : "";
  if (calculated != given) return refuse(fmt::format("Hash Missmatch {}/{}", calculated, given));

  if (!signature || !rsa_sha256_verified(*public_key, digest, *signature)) {
    return refuse(fmt::format("Hash not correctly signed by TAVO {}", *sign_header));
  }
  spdlog::debug("Message signature ok");
  return Status::Ok();
}

}  // namespace tavo::net
