/*
 * Creates, stores and reloads the identity of an agent: an EC key and a certificate signed with
 * that same key. create_keys builds both in memory, encrypts the key with a password derived from
 * a prefix and the agent UUID, and writes two owner-only files. load_keys reads them back and
 * returns an identity only if key, certificate, agent UUID, machine hash and validity period all
 * agree. The subject of the certificate carries the values that are compared on loading, so both
 * functions must use the same entry for the same value. OpenSSL failures are turned into a Status
 * by ossl_error.
 */
#include "identity/identity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <sstream>

#include "common/encoding.h"
#include "platform/file_stream.h"

namespace tavo::identity {

namespace fs = std::filesystem;

namespace {

using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;

// X.509 limits a serial number to 20 octets. With 159 bits the top bit of the twentieth octet
// stays clear, so the DER integer needs no extra octet to remain positive.
constexpr int kSerialBits = 159;
// 1 << 20 is 1048576 bytes. The limit also keeps the sizes within the int that BIO_new_mem_buf
// takes.
constexpr std::uintmax_t kMaxIdentityFileSize = 1 << 20;

// Call it directly after the failing OpenSSL call. It reports the oldest error in the thread's
// queue and drops the rest, so that a later failure does not show a stale reason.
Status ossl_error(std::string text) {
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Status::Error(std::move(text));
}

// Holds the password and wipes it when done.
class Password {
 public:
  // Takes over its own string, which the destructor overwrites. Copying is deleted because each
  // copy would be one more buffer holding the password.
  explicit Password(std::string text) : text_(std::move(text)) {}
  ~Password() { OPENSSL_cleanse(text_.data(), text_.size()); }
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  const std::string& text() const { return text_; }

  // OpenSSL asks for the password through this while reading a PEM key; `self` is the Password
  // passed as the user argument. The length is returned, so no terminating zero is written. A
  // password longer than the buffer gives -1, which OpenSSL treats as an error, instead of being
  // cut to a different password.
  static int callback(char* buf, int size, int /*rwflag*/, void* self) {
    const std::string& pw = static_cast<Password*>(self)->text_;
    if (pw.size() > static_cast<size_t>(size)) return -1;
    std::copy(pw.begin(), pw.end(), buf);
    return static_cast<int>(pw.size());
  }

 private:
  std::string text_;
};

// The size is checked before anything is read, so an oversized file is never loaded into memory.
StatusOr<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Status::Error(fmt::format("Unable to read {}: {}", path.string(), ec.message()));
  if (size > kMaxIdentityFileSize)
    return Status::Error(fmt::format("{} is too large", path.string()));
  platform::InputFile in(path);
  std::ostringstream data;
  data << in.rdbuf();
  if (!in) return Status::Error(fmt::format("Unable to read {}", path.string()));
  return data.str();
}

// The -1 appends the entry at the end and the 0 makes it a name component of its own, so the
// subject keeps the order of the calls. The length is passed explicitly because a string_view need
// not end in a zero.
bool add_subject_entry(X509_NAME* name, int nid, std::string_view value) {
  // A plain UTF8String, not the MBSTRING table form: that form caps OU at 64 characters and
  // would refuse a long host name.
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Empty when the subject lacks the entry or it cannot be converted. An empty optional is unequal
// to any string, so the comparisons in load_keys reject a missing entry just like a wrong one.
// OpenSSL allocates the UTF-8 buffer; it is copied and then freed here.
std::optional<std::string> first_subject_entry(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

StatusOr<X509Ptr> build_certificate(EVP_PKEY* key, std::string_view agent_uuid,
                                    std::string_view host_name, std::string_view org_uuid,
                                    std::string_view machine_guid_hash, const Clock& clock) {
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return ossl_error("Unable to create certificate");
  }
  // A random number may come out as zero, but a serial number has to be positive, so zero is drawn
  // again.
  do {
    if (BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      return ossl_error("Unable to create serial number");
    }
  } while (BN_is_zero(serial.get()));
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return ossl_error("Unable to set serial number");
  }
  // This pointer belongs to the certificate, and adding entries changes its subject in place.
  // Setting the same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!add_subject_entry(name, NID_organizationName, org_uuid) ||
      !add_subject_entry(name, NID_organizationalUnitName, host_name) ||
      !add_subject_entry(name, NID_commonName, agent_uuid) ||
      !add_subject_entry(name, NID_surname, machine_guid_hash) ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return ossl_error("Unable to set certificate subject");
  }
  // Signing has to stay last: the signature covers the serial number, names, dates and public key,
  // and changing one of them afterwards would invalidate it. X509_sign returns the size of the
  // signature, hence the test for <= 0 and not for 1.
  time_t now = std::chrono::system_clock::to_time_t(clock.now());
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, kCertificateValidityDays, 0) ||
      X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return ossl_error("Unable to sign certificate");
  }
  return cert;
}

// Writes whichever of key and certificate is not null. A key requires a password, which is
// dereferenced without a test; a certificate alone may pass null.
StatusOr<std::string> to_pem(EVP_PKEY* key, X509* cert, const Password* password) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  bool ok = bio != nullptr;
  if (ok && key != nullptr) {
    const auto& pw = password->text();
    ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_256_cbc(),
                                              reinterpret_cast<const unsigned char*>(pw.data()),
                                              static_cast<int>(pw.size()), nullptr, nullptr) == 1;
  }
  if (ok && cert != nullptr) ok = PEM_write_bio_X509(bio.get(), cert) == 1;
  if (!ok) return ossl_error("Unable to write PEM");
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed on
  // return.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Plain concatenation: "ab-" and "12" give "ab-12". Creating and loading must agree on both parts;
// if either changes, existing key files can no longer be decrypted.
std::string get_private_key_password(std::string_view prefix, std::string_view agent_uuid) {
  std::string password(prefix);
  password += agent_uuid;
  return password;
}

Status ensure_private_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode is set explicitly because create_directories follows the umask, and because the
  // directory may already exist with wider access. Parents created on the way keep their default
  // mode.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Status::Error(fmt::format("Unable to prepare {}: {}", dir.string(), ec.message()));
  return Status::Ok();
}

// The content goes to a hidden neighbour first, "x.pem" by way of ".x.pem.tmp", and is then
// renamed. Being in the same directory, the rename replaces the target in one step, and a failure
// before it leaves the old file untouched.
Status write_owner_only_file(const fs::path& path, std::string_view content) {
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  std::error_code ec;
  {
    platform::OutputFile out(tmp, platform::OutputFile::kTruncate,
                             fs::perms::owner_read | fs::perms::owner_write);
    if (!out) return Status::Error(fmt::format("Unable to create {}", tmp.string()));
    // Restrict the new inode before any byte of the content reaches it.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    if (!ec) {
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      // Flushed here so that a write error, such as a full disk, shows up in the stream state
      // before the rename. The block then closes the file.
      out.flush();
      if (!out) ec = std::make_error_code(std::errc::io_error);
    }
  }
  if (!ec) fs::rename(tmp, path, ec);
  if (ec) {
    // A separate error code, so that removing the temporary file does not overwrite the reason
    // reported below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Status::Error(fmt::format("Unable to write {}: {}", path.string(), ec.message()));
  }
  return Status::Ok();
}

Status create_keys(const fs::path& agent_root, std::string_view agent_uuid,
                   std::string_view host_name, std::string_view org_uuid,
                   std::string_view machine_guid_hash, std::string_view password_prefix,
                   const Clock& clock) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return ossl_error("Unable to generate EC key");
  auto cert =
      build_certificate(key.get(), agent_uuid, host_name, org_uuid, machine_guid_hash, clock);
  if (!cert.ok()) return cert.status();
  Password password(get_private_key_password(password_prefix, agent_uuid));
  // Both texts are complete before the disk is touched, so a failure up to here leaves an existing
  // pair as it was. If the second write fails later, the new key has no matching certificate and
  // load_keys refuses the pair.
  auto key_pem = to_pem(key.get(), nullptr, &password);
  auto cert_pem = to_pem(nullptr, cert->get(), nullptr);
  if (!key_pem.ok()) return key_pem.status();
  if (!cert_pem.ok()) return cert_pem.status();

  fs::path dir = agent_root / kCertsDir;
  if (Status s = ensure_private_directory(dir); !s.ok()) return s;
  if (Status s = write_owner_only_file(dir / kAgentPrivateKeyFile, *key_pem); !s.ok()) return s;
  if (Status s = write_owner_only_file(dir / kAgentCertFile, *cert_pem); !s.ok()) return s;
  spdlog::info("EC certificate and private key generated");
  return Status::Ok();
}

StatusOr<AgentIdentity> load_keys(const fs::path& agent_root, std::string_view agent_uuid,
                                  std::string_view machine_guid_hash,
                                  std::string_view password_prefix, const Clock& clock) {
  fs::path dir = agent_root / kCertsDir;
  AgentIdentity id;

  auto key_pem = read_small_file(dir / kAgentPrivateKeyFile);
  if (!key_pem.ok()) return key_pem.status();
  {
    // The block ends the life of the password as soon as the key is decrypted. The BIO reads
    // directly from key_pem without copying it, so that string has to outlive the BIO.
    Password password(get_private_key_password(password_prefix, agent_uuid));
    BioPtr bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    id.private_key.reset(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &Password::callback, &password)
            : nullptr);
    if (!id.private_key)
      return ossl_error("Unable to decrypt " + std::string(kAgentPrivateKeyFile));
  }
  auto cert_pem = read_small_file(dir / kAgentCertFile);
  if (!cert_pem.ok()) return cert_pem.status();

  if (EVP_PKEY_get_base_id(id.private_key.get()) != EVP_PKEY_EC) {
    return Status::Error("Private key is not an EC key");
  }
  BioPtr bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  id.certificate.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!id.certificate) return Status::Error("Certificate is not a valid X.509 certificate");
  // X509_get_pubkey hands out a reference of its own, which public_key then owns and releases.
  id.public_key.reset(X509_get_pubkey(id.certificate.get()));
  if (!id.public_key || EVP_PKEY_get_base_id(id.public_key.get()) != EVP_PKEY_EC) {
    return Status::Error("Public key is not an EC key");
  }

  // Just 1 means equal; 0 and the negative results for keys that cannot be compared are all
  // refused.
  if (EVP_PKEY_eq(id.public_key.get(), id.private_key.get()) != 1) {
    return Status::Error("Public key does not match private key");
  }
  // The certificate must also carry the key's own signature; an edited certificate fails here.
  if (X509_verify(id.certificate.get(), id.private_key.get()) != 1) {
    ERR_clear_error();
    return Status::Error("Public key does not match certificate");
  }

  if (first_subject_entry(id.certificate.get(), NID_commonName) != agent_uuid) {
    return Status::Error("Certificate does not match agent UUID");
  }

  // The end is exclusive and the start inclusive: a certificate whose notAfter equals `now` is
  // expired, while one whose notBefore equals `now` is valid, so a pair can be loaded in the very
  // second it was created.
  time_t now = std::chrono::system_clock::to_time_t(clock.now());
  // The comparison gives -2 for an unreadable time, which counts as expired.
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(id.certificate.get()), now) <= 0) {
    return Status::Error("Certificate is expired");
  }
  int not_before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(id.certificate.get()), now);
  if (not_before > 0 || not_before == -2) {  // -2: unreadable time
    return Status::Error("Certificate is not valid yet");
  }

  // The organization is not compared with anything; it is read from the certificate and handed to
  // the caller.
  auto org = first_subject_entry(id.certificate.get(), NID_organizationName);
  if (!org) return Status::Error("Certificate does not contain a valid organization UUID");
  id.org_uuid = std::move(*org);

  if (first_subject_entry(id.certificate.get(), NID_surname) != machine_guid_hash) {
    return Status::Error("Certificate does not match machine GUID hash");
  }
  return id;
}

// A null certificate or a failed encoding gives an empty string. With `der` null on entry,
// i2d_X509 allocates the buffer itself, so it has to be released with OPENSSL_free.
std::string certificate_der_base64(X509* certificate) {
  unsigned char* der = nullptr;
  int len = certificate ? i2d_X509(certificate, &der) : -1;
  if (len <= 0) return {};
  std::string out = base64_encode(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return out;
}

}  // namespace tavo::identity
