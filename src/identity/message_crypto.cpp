/*
 * Signs messages over a fixed text form and opens or seals encrypted payloads with OpenSSL. Both
 * signing functions build their input with signing_text and pass it to ecdsa_sign, so the order of
 * a message's fields is part of what is signed. To open a payload, read_envelope decodes the
 * fields, ecdh combines the agent's key with the sender's ephemeral key, hkdf_sha256 turns that
 * secret into an AES key, and AES-GCM decrypts and checks the tag. seal_envelope runs the same
 * steps for the sending side. The inner helpers report through Status; the signing, decrypting and
 * encrypting entry points also catch exceptions and log failures.
 */
#include "identity/message_crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <array>
#include <vector>

#include "common/encoding.h"

namespace tavo::identity {

// The header includes only OpenSSL's type declarations, where EVP_PKEY_free and X509_free are not
// declared. These two functions give its deleters something to name.
void free_pkey(EVP_PKEY* key) { EVP_PKEY_free(key); }
void free_x509(X509* cert) { X509_free(cert); }

namespace {

using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, OsslFree<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OsslFree<EVP_KDF_CTX_free>>;

constexpr size_t kAesKeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kHkdfSaltSize = 16;
// Used for sealing only. Opening takes the info bytes from the payload itself, so both sides
// derive the same key even if a sender uses another text.
constexpr std::string_view kHkdfInfo = "action data";

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Takes the OpenSSL error queue along into the message and leaves the queue empty.
Status ossl_error(std::string_view what) {
  std::string text(what);
  // ERR_get_error takes the oldest entry, usually the one nearest the cause. With an empty queue
  // the message is `what` alone.
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  ERR_clear_error();
  return Status::Error(std::move(text));
}

// SHA-1 gives 20 bytes, so the result has 40 digits. An empty result means that the digest failed,
// and machine_guid_hash passes it on unchanged.
std::string sha1_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1) return {};
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out.data()), len));
}

StatusOr<std::string> ecdsa_sign(EVP_PKEY* key, std::string_view data) {
  // An RSA key would also get through the calls below and give a signature that is not ECDSA, so
  // the type is tested first. This is also where a null key is caught.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return Status::Error("signing key is not an EC key");
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The call without an output buffer gives only an upper bound. A DER signature varies in length:
  // for P-256 it is at most 72 bytes, two integers of up to 35 bytes with their headers plus 2 for
  // the sequence. The second call sets the real length, and the string is cut to it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1) {
    return ossl_error("ECDSA signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(data), data.size()) != 1) {
    return ossl_error("ECDSA signing failed");
  }
  sig.resize(len);
  return sig;
}

// Gives the raw shared secret, the x coordinate of the common point, which is 32 bytes on P-256.
// It is not evenly random, so both callers run it through hkdf_sha256 instead of using it as a
// key. The keys stay the caller's.
StatusOr<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 0;
  // set_peer also validates the peer's point and that both keys share the curve.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return ossl_error("ECDH failed");
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1) return ossl_error("ECDH failed");
  secret.resize(len);
  return secret;
}

// The OSSL_PARAM entries only point at these buffers, so the strings must stay alive and unchanged
// until EVP_KDF_derive returns. Taking them by value gives the writable storage that the construct
// functions ask for and lets the secret be wiped here.
StatusOr<std::string> hkdf_sha256(std::string secret, std::string salt, std::string info) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return ossl_error("HKDF unavailable");
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size())};
  // An empty salt is the same as none (HMAC pads keys with zeros); an empty info adds nothing.
  if (!salt.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
  }
  if (!info.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()));
  }
  // OpenSSL reads the array up to this end marker, so it has to come after the optional entries.
  params.push_back(OSSL_PARAM_construct_end());
  std::string key(kAesKeySize, '\0');
  int rc = EVP_KDF_derive(ctx.get(), bytes(key), key.size(), params.data());
  // Wiped before the result is tested, so a failed derivation clears the secret too.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (rc != 1) return ossl_error("HKDF failed");
  return key;
}

// Strict check: stray or missing continuation bytes, overlong forms, surrogates and values above
// U+10FFFF are all refused. For E2 82 AC the lead byte gives 2, then 2 * 64 + 2 = 130, then 130 *
// 64 + 44 = 8364, which is U+20AC and passes. Empty text is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte. With 3 bytes in all, i = 1 and extra =
    // 2 it is 3, past the end, so the sequence is cut short.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point that needs this many continuation bytes. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong. Index 0 is a filler, since ASCII never gets here.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// The payload's fields as raw bytes after Base64 decoding. Their lengths and contents are not
// checked until open_envelope uses them.
struct Envelope {
  std::string ciphertext, iv, tag, ephemeral_pub, salt, info;
};

// All six fields must be present as text, even the salt and info that hkdf_sha256 can do without.
// The first one that is missing or does not decode ends the reading and is named in the error.
StatusOr<Envelope> read_envelope(const nlohmann::json& payload) {
  if (!payload.is_object()) return Status::Error("payload is not a record");
  Envelope env;
  const std::pair<const char*, std::string*> fields[] = {
      {"encrypted_b64", &env.ciphertext},        {"iv_b64", &env.iv},     {"tag_b64", &env.tag},
      {"ephemeral_pub_b64", &env.ephemeral_pub}, {"salt_b64", &env.salt}, {"info_b64", &env.info}};
  for (const auto& [name, target] : fields) {
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return Status::Error(fmt::format("no {}", name));
    auto decoded = base64_decode(it->get_ref<const std::string&>());
    if (!decoded) return Status::Error(fmt::format("bad Base64 in {}", name));
    *target = std::move(*decoded);
  }
  return env;
}

StatusOr<std::string> open_envelope(const nlohmann::json& payload, EVP_PKEY* private_key) {
  auto env = read_envelope(payload);
  if (!env.ok()) return env.status();
  if (private_key == nullptr) return Status::Error("no private key");
  const unsigned char* p = bytes(env->ephemeral_pub);
  // d2i_PUBKEY moves the pointer it is given, so p is a separate variable and the string's own
  // start is kept.
  PKeyPtr peer(d2i_PUBKEY(nullptr, &p, static_cast<long>(env->ephemeral_pub.size())));
  if (!peer) return ossl_error("unreadable ephemeral public key");
  if (EVP_PKEY_get_base_id(peer.get()) != EVP_PKEY_EC) {
    return Status::Error("Loaded ephemeral public key is not an EllipticCurvePublicKey");
  }
  auto secret = ecdh(private_key, peer.get());
  if (!secret.ok()) return secret.status();
  auto key = hkdf_sha256(std::move(*secret), env->salt, env->info);
  if (!key.ok()) return key.status();
  // The set-up below copies exactly kGcmTagSize bytes from the tag, so a shorter one would be read
  // past its end. The nonce may have any length but zero, because its size is handed to OpenSSL.
  if (env->tag.size() != kGcmTagSize || env->iv.empty()) {
    return Status::Error("bad nonce or tag length");
  }

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(env->ciphertext.size(), '\0');
  int len = 0, final_len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since loading reads as many nonce bytes as were set. The expected tag must
  // be in place before the final call.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(env->iv.size()),
                                nullptr) &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(env->iv)) &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(env->ciphertext),
                              static_cast<int>(env->ciphertext.size())) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, env->tag.data());
  // The context holds its own key schedule by now, so the key can be wiped before decryption is
  // finished.
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return ossl_error("AES-GCM set-up failed");
  // GCM compares the tag only here. Until then `plain` holds unauthenticated bytes, which must not
  // be returned or used. The queue is cleared so that a later ossl_error does not pick up this
  // failure.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &final_len) != 1) {
    ERR_clear_error();
    return Status::Error("authentication tag mismatch");
  }
  plain.resize(static_cast<size_t>(len + final_len));
  if (!valid_utf8(plain)) return Status::Error("plaintext is not UTF-8");
  return plain;
}

// Each call draws a new ephemeral key, salt and nonce, so sealing the same text twice gives
// different records. The ephemeral key is on P-256, so a recipient key on another curve fails in
// ecdh. Opening swaps the roles of the two keys and arrives at the same secret.
StatusOr<nlohmann::json> seal_envelope(std::string_view plaintext, EVP_PKEY* recipient) {
  if (recipient == nullptr || EVP_PKEY_get_base_id(recipient) != EVP_PKEY_EC) {
    return Status::Error("recipient key is not an EC key");
  }
  PKeyPtr ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ephemeral) return ossl_error("key generation failed");
  auto secret = ecdh(ephemeral.get(), recipient);
  if (!secret.ok()) return secret.status();
  std::string salt(kHkdfSaltSize, '\0'), iv(kGcmNonceSize, '\0');
  if (RAND_bytes(bytes(salt), static_cast<int>(salt.size())) != 1 ||
      RAND_bytes(bytes(iv), static_cast<int>(iv.size())) != 1) {
    return ossl_error("no random bytes");
  }
  auto key = hkdf_sha256(std::move(*secret), salt, std::string(kHkdfInfo));
  if (!key.ok()) return key.status();

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string cipher(plaintext.size(), '\0'), tag(kGcmTagSize, '\0');
  int len = 0, final_len = 0;
  // The tag can be read only after EVP_EncryptFinal_ex has completed it, so that step stays last
  // in the chain.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(iv)) &&
            EVP_EncryptUpdate(ctx.get(), bytes(cipher), &len, bytes(plaintext),
                              static_cast<int>(plaintext.size())) &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(cipher) + len, &final_len) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data());
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return ossl_error("AES-GCM encryption failed");
  cipher.resize(static_cast<size_t>(len + final_len));
  // Only the public half goes into the record. The private half is freed on return, so opening the
  // record later takes the recipient's private key.
  std::string ephemeral_der = public_key_der(ephemeral.get());
  if (ephemeral_der.empty()) return ossl_error("unable to encode ephemeral key");
  return nlohmann::json{
      {"encrypted_b64", base64_encode(cipher)}, {"iv_b64", base64_encode(iv)},
      {"tag_b64", base64_encode(tag)},          {"ephemeral_pub_b64", base64_encode(ephemeral_der)},
      {"salt_b64", base64_encode(salt)},        {"info_b64", base64_encode(kHkdfInfo)}};
}

}  // namespace

// The ordered type keeps fields as they were inserted; sorting them would change the signed text.
// A record with a = "x", n = 5, b = true and c = null gives "a:x;n:5;b:True;c:None;". Floats,
// lists and nested records reach the default case and fail the whole message.
StatusOr<std::string> signing_text(const nlohmann::ordered_json& message) {
  if (!message.is_object()) return Status::Error("message is not a record");
  std::string text;
  for (const auto& [name, value] : message.items()) {
    text += name;
    text += ':';
    switch (value.type()) {
      case nlohmann::ordered_json::value_t::string:
        text += value.get_ref<const std::string&>();
        break;
      case nlohmann::ordered_json::value_t::number_integer:
        text += std::to_string(value.get<int64_t>());
        break;
      // Kept apart from the signed case because a value above the int64_t range would otherwise
      // come out negative: 18446744073709551615 would be signed as -1.
      case nlohmann::ordered_json::value_t::number_unsigned:
        text += std::to_string(value.get<uint64_t>());
        break;
      case nlohmann::ordered_json::value_t::boolean:
        text += value.get<bool>() ? "True" : "False";
        break;
      case nlohmann::ordered_json::value_t::null:
        text += "None";
        break;
      default:
        return Status::Error(fmt::format("field {} has a type that cannot be signed", name));
    }
    text += ';';
  }
  return text;
}

// The public key comes from the certificate and the signature from private_key, and nothing here
// compares the two, so the caller must pass a matching pair. A null certificate or key gives an
// error result.
StatusOr<AgentSignature> sign_message(const nlohmann::ordered_json& message, EVP_PKEY* private_key,
                                      X509* certificate) {
  // Done in a lambda so that its early returns and any exception meet at one place, where the
  // outcome is logged once.
  auto sign = [&]() -> StatusOr<AgentSignature> {
    auto text = signing_text(message);
    if (!text.ok()) return text.status();
    // The signing text of a registration holds the organisation password, so not even a
    // digest of it goes to the log (a digest of a guessable text is a password oracle).
    std::string pub = certificate ? certificate_public_key_der(certificate) : "";
    if (pub.empty()) return Status::Error("no public key in certificate");
    auto sig = ecdsa_sign(private_key, *text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!sig.ok()) return sig.status();
    return AgentSignature{base64_encode(pub), base64_encode(*sig)};
  };
  StatusOr<AgentSignature> result = Status::Error("unexpected failure");
  try {
    result = sign();
  } catch (const std::exception& ex) {
    result = Status::Error(ex.what());
  }
  if (!result.ok()) {
    spdlog::error("sign_message: Unable to sign message {}", result.message());
  } else {
    spdlog::debug("sign_message: public key {} signature {}", result->public_key_b64,
                  result->signature_b64);
  }
  return result;
}

// Signs the same text in the same way as sign_message, but decodes the key anew on each call and
// frees it on return.
StatusOr<std::string> sign_message_server_key(const nlohmann::ordered_json& message,
                                              std::string_view join_key_hex) {
  auto sign = [&]() -> StatusOr<std::string> {
    auto der = hex_decode(trim(join_key_hex));
    if (!der || der->empty()) return Status::Error("join key is not hexadecimal");
    const unsigned char* p = bytes(*der);
    // d2i_AutoPrivateKey tells PKCS#8 from the traditional EC structure by itself.
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
    // The decoded key no longer needs this buffer, and wiping before the null test also covers
    // bytes that could not be read as a key. p was advanced by the decoder, so the wipe starts
    // from der itself.
    OPENSSL_cleanse(der->data(), der->size());
    if (!key) return ossl_error("unreadable join key");
    auto text = signing_text(message);
    if (!text.ok()) return text.status();
    auto sig = ecdsa_sign(key.get(), *text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!sig.ok()) return sig.status();
    return base64_encode(*sig);
  };
  StatusOr<std::string> result = Status::Error("unexpected failure");
  try {
    result = sign();
  } catch (const std::exception& ex) {
    result = Status::Error(ex.what());
  }
  if (!result.ok()) {
    spdlog::error("sign_message_server_key: Unable to sign message {}", result.message());
  }
  return result;
}

// The reason for a failure goes only to the log; the caller cannot tell a wrong key from a
// malformed record.
std::optional<std::string> decrypt(const nlohmann::json& payload, EVP_PKEY* private_key) {
  try {
    auto plain = open_envelope(payload, private_key);
    if (plain.ok()) return std::move(*plain);
    spdlog::error("decrypt_str: Unable to decrypt string {}", plain.message());
  } catch (const std::exception& ex) {
    spdlog::error("decrypt_str: Unable to decrypt string {}", ex.what());
  }
  return std::nullopt;
}

// The plaintext is not tested for UTF-8 here, yet open_envelope refuses anything else, so other
// bytes would seal and then fail to open.
std::optional<nlohmann::json> encrypt_str(std::string_view plaintext, EVP_PKEY* recipient_key) {
  try {
    auto sealed = seal_envelope(plaintext, recipient_key);
    if (sealed.ok()) return std::move(*sealed);
    spdlog::error("encrypt_str: Unable to encrypt string {}", sealed.message());
  } catch (const std::exception& ex) {
    spdlog::error("encrypt_str: Unable to encrypt string {}", ex.what());
  }
  return std::nullopt;
}

// For "abc" and "s" the hashed text is "abc_salt_s". The agent's certificate is bound to this
// hash, so any change to the text would stop existing identities from matching.
std::string machine_guid_hash(std::string_view machine_guid, std::string_view salt) {
  std::string text(machine_guid);
  text += "_salt_";
  text += salt;
  return sha1_hex(text);
}

std::string certificate_public_key_der(X509* certificate) {
  // The certificate's own encoded key, copied out; encoding the decoded key anew goes through
  // OpenSSL's encoder look-up, which costs a quarter of a millisecond per signature.
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  // The first call only measures and the second writes. A second length that differs from the
  // first counts as a failure.
  int len = key ? i2d_X509_PUBKEY(key, nullptr) : 0;
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = bytes(der);
  if (i2d_X509_PUBKEY(key, &p) != len) return {};
  return der;
}

// Serves keys that no certificate holds, such as the ephemeral key in seal_envelope. A P-256 key
// gives 91 bytes: a 26-byte header and the 65-byte point.
std::string public_key_der(EVP_PKEY* key) {
  if (key == nullptr) return {};
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  // i2d_PUBKEY leaves its pointer behind the last byte written, so a copy of the start is passed.
  unsigned char* p = bytes(der);
  if (i2d_PUBKEY(key, &p) != len) return {};
  return der;
}

}  // namespace tavo::identity
