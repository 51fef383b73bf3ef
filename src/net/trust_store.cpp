#include "net/trust_store.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tavo::net {

namespace fs = std::filesystem;

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct OpenSslDeleter {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Where each certificate of a CA file starts, by the hash of its subject (OpenSSL's canonical
// name hash, the one hashed directories are named by). Certificates that share a subject, as
// a root and its cross-signed twin do, each have an entry.
struct CaFileIndex {
  struct Entry {
    unsigned long subject_hash;
    long offset;
    bool operator<(const Entry& other) const { return subject_hash < other.subject_hash; }
  };
  std::string file;
  std::vector<Entry> entries;  // sorted by hash
};

std::optional<unsigned long> name_hash(const X509_NAME* name) {
  int ok = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok != 1) return std::nullopt;
  return hash;
}

// The hash of a DER certificate's subject, read without decoding the rest of the certificate
// (decoding its public key is most of what a certificate costs OpenSSL 3).
//   Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
//                              signature, issuer, validity, subject, ... }, ... }
std::optional<unsigned long> subject_hash_of(const unsigned char* der, long size) {
  const unsigned char* p = der;
  const unsigned char* end = der + size;
  const unsigned char* element = der;  // where the element last read starts
  long length = 0;
  int tag = 0;
  int klass = 0;
  auto next = [&]() {
    element = p;
    int flags = ASN1_get_object(&p, &length, &tag, &klass, end - p);
    return (flags & 0x80) == 0 && (flags & 0x01) == 0;  // no error, definite length
  };
  if (!next() || !next()) return std::nullopt;  // into the certificate and its tbsCertificate
  if (!next()) return std::nullopt;
  if (klass == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {  // the version
    p += length;
    if (!next()) return std::nullopt;
  }
  for (int skipped = 0; skipped < 4; ++skipped) {  // serial number, signature, issuer, validity
    p += length;
    if (!next()) return std::nullopt;
  }
  if (tag != V_ASN1_SEQUENCE || klass != V_ASN1_UNIVERSAL) return std::nullopt;
  const unsigned char* name_der = element;
  std::unique_ptr<X509_NAME, NameDeleter> name(
      d2i_X509_NAME(nullptr, &name_der, (p - element) + length));
  if (!name) return std::nullopt;
  return name_hash(name.get());
}

bool is_certificate_block(std::string_view name) {
  return name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD || name == PEM_STRING_X509_TRUSTED;
}

// Null when the file cannot be read, holds a block that is not valid PEM or a certificate whose
// subject cannot be read, or holds no certificate: where OpenSSL's own loading would fail.
std::unique_ptr<CaFileIndex> index_ca_file(const fs::path& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  auto index = std::make_unique<CaFileIndex>();
  index->file = file.string();
  for (;;) {
    long offset = BIO_tell(bio.get());
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &size) != 1) {
      unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      bool at_end =
          ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      if (!at_end) return nullptr;
      break;
    }
    std::unique_ptr<char, OpenSslDeleter> name(raw_name);
    std::unique_ptr<char, OpenSslDeleter> header(raw_header);
    std::unique_ptr<unsigned char, OpenSslDeleter> data(raw_data);
    if (!is_certificate_block(name.get())) continue;
    auto hash = subject_hash_of(data.get(), size);
    if (!hash) {
      ERR_clear_error();
      return nullptr;
    }
    index->entries.push_back({*hash, offset});
  }
  if (index->entries.empty()) return nullptr;
  std::stable_sort(index->entries.begin(), index->entries.end());
  return index;
}

// Adds the file's certificates with subject `name` to the lookup's store and hands one of them
// back, as OpenSSL's hashed-directory lookup does: `ret` borrows the store's object, and the
// caller takes the reference it keeps.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr || ret == nullptr) return 0;
  const auto* index = static_cast<const CaFileIndex*>(X509_LOOKUP_get_method_data(lookup));
  auto hash = name_hash(name);
  if (index == nullptr || !hash) return 0;
  auto [first, last] =
      std::equal_range(index->entries.begin(), index->entries.end(), CaFileIndex::Entry{*hash, 0});
  if (first == last) return 0;
  BioPtr bio(BIO_new_file(index->file.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (auto it = first; it != last; ++it) {
    X509* cert = nullptr;
    if (BIO_seek(bio.get(), it->offset) == 0) {
      cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    }
    if (cert == nullptr) continue;  // the file changed since; its new store is on its way
    // Equal hashes may come from different names. The extensions are decoded before the store
    // publishes the certificate, so that no two verifications cache them at the same time.
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 &&
        X509_check_purpose(cert, -1, 0) == 1 && X509_STORE_add_cert(store, cert) == 1) {
      added = true;
    }
    X509_free(cert);
  }
  ERR_clear_error();
  if (!added) return 0;
  int found = 0;
  X509_STORE_lock(store);
  X509_OBJECT* object =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  if (object != nullptr && X509_OBJECT_set1_X509(ret, X509_OBJECT_get0_X509(object)) == 1) {
    X509_free(X509_OBJECT_get0_X509(ret));  // the store still holds it
    found = 1;
  }
  X509_STORE_unlock(store);
  return found;
}

void free_index(X509_LOOKUP* lookup) {
  delete static_cast<CaFileIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* on_demand_method() {
  static X509_LOOKUP_METHOD* method = [] {  // never freed: stores may outlive any owner
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("CA file, certificates on demand");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, &find_by_subject);
      X509_LOOKUP_meth_set_free(m, &free_index);
    }
    return m;
  }();
  return method;
}

class SharedStores {
 public:
  static SharedStores& instance() {
    static auto* stores = new SharedStores;  // never freed: children end without tearing it down
    return *stores;
  }

  TrustStore get(const fs::path& file, const std::string& dir) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) return {};
    auto mtime = fs::last_write_time(file, ec);
    if (ec) return {};
    std::lock_guard lock(mu_);
    Cached& cached = stores_[file.string() + "\n" + dir];
    if (!cached.store || cached.size != size || cached.mtime != mtime) {
      X509StorePtr store = load_ca_file_on_demand(file);
      if (!store) return {};
      if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) {
        ERR_clear_error();
        return {};
      }
      cached.store = std::move(store);
      cached.mtime = mtime;
      cached.size = size;
      cached.generation = ++last_generation_;
    }
    X509_STORE_up_ref(cached.store.get());
    return {X509StorePtr(cached.store.get()), cached.generation};
  }

  std::uint64_t made() {
    std::lock_guard lock(mu_);
    return last_generation_;
  }

 private:
  struct Cached {
    X509StorePtr store;
    fs::file_time_type mtime;
    std::uintmax_t size = 0;
    std::uint64_t generation = 0;
  };
  std::mutex mu_;
  std::map<std::string, Cached> stores_;
  std::uint64_t last_generation_ = 0;
};

std::string from_environment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

X509StorePtr load_ca_file_on_demand(const fs::path& file) {
  std::unique_ptr<CaFileIndex> index = index_ca_file(file);
  X509_LOOKUP_METHOD* method = on_demand_method();
  if (!index || method == nullptr) return nullptr;
  X509StorePtr store(X509_STORE_new());
  X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store.get(), method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  index.release();  // the lookup frees it with the store
  return store;
}

TrustStore shared_trust_store(const fs::path& file, const std::string& dir) {
  return SharedStores::instance().get(file, dir);
}

TrustStore openssl_default_trust_store() {
  return shared_trust_store(
      from_environment(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
      from_environment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
}

std::uint64_t made_trust_stores() { return SharedStores::instance().made(); }

}  // namespace tavo::net
