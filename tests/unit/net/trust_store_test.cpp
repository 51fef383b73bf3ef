#include "net/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/crypto_test_support.h"
#include "support/test_util.h"

namespace tavo::net {
namespace {

using test_support::TempDir;
using test_support::write_file;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A certificate named `subject`, signed by `issuer` (itself when none), a CA unless a leaf.
struct Cert {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> x509;

  Cert(const std::string& subject, const Cert* issuer, bool ca = true, long serial = 1)
      : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), x509(X509_new()) {
    X509* x = x509.get();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer->x509.get() : x));
    X509_set_pubkey(x, key.get());
    // Key identifiers, as public CAs carry them: they tell apart issuers of one name.
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer->x509.get() : x, x, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
          std::pair{NID_subject_key_identifier, "hash"},
          std::pair{NID_authority_key_identifier, "keyid:always"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, issuer ? issuer->key.get() : key.get(), EVP_sha256());
  }

  std::string pem() const { return test_support::certificate_pem(x509.get()); }
  std::string key_pem() const { return test_support::private_key_pem(key.get()); }
};

// X509_V_OK, or the reason `store` refuses `leaf` (with `intermediate` offered by the peer).
int verify(X509_STORE* store, const Cert& leaf, const Cert* intermediate = nullptr) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (intermediate) sk_X509_push(untrusted, intermediate->x509.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.x509.get(), untrusted);
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return result;
}

X509StorePtr load_whole(const std::filesystem::path& file) {
  X509StorePtr store(X509_STORE_new());
  if (X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
  return store;
}

// Whatever the bundle holds, a store that decodes certificates on demand reaches the verdict
// OpenSSL's loading of the whole file reaches, and decodes only what the chain needs.
TEST(TrustStoreTest, GivesTheVerdictsOfTheWholeFileDecodingOnlyTheChain) {
  Cert root("Agent Root CA", nullptr), intermediate("Agent Issuing CA", &root);
  Cert server("server.example", &intermediate, false), direct("direct.example", &root, false);
  Cert impostor("Agent Root CA", nullptr, true, 2);  // same subject as the root, another key
  std::string others;
  std::vector<std::unique_ptr<Cert>> unrelated;
  for (int i = 0; i < 30; ++i) {
    unrelated.push_back(std::make_unique<Cert>("Public Root " + std::to_string(i), nullptr));
    others += "# Public Root " + std::to_string(i) + "\n" + unrelated.back()->pem();
  }
  struct Case {
    const char* name;
    std::string bundle;
    const Cert& leaf;
    const Cert* offered;  // the intermediate the server sends, if any
    int expected;
    int most_decoded;  // certificates the on-demand store may hold afterwards
  };
  const Case cases[] = {
      {"root among many", others + root.pem(), direct, nullptr, X509_V_OK, 1},
      {"intermediate sent by the peer", root.pem() + others, server, &intermediate, X509_V_OK, 1},
      {"intermediate in the bundle", others + intermediate.pem() + root.pem(), server, nullptr,
       X509_V_OK, 2},
      {"impostor before the root", impostor.pem() + others + root.pem(), direct, nullptr, X509_V_OK,
       2},
      {"a key block among them", root.key_pem() + others + root.pem(), direct, nullptr, X509_V_OK,
       1},
      {"only the impostor", others + impostor.pem(), direct, nullptr,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1},
      {"root missing", others, direct, nullptr, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
      {"intermediate missing", others + root.pem(), server, nullptr,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir / "bundle.pem";
    write_file(file, c.bundle);
    X509StorePtr whole = load_whole(file);
    X509StorePtr on_demand = load_ca_file_on_demand(file);
    ASSERT_TRUE(whole && on_demand);
    EXPECT_EQ(verify(whole.get(), c.leaf, c.offered), c.expected);
    EXPECT_EQ(verify(on_demand.get(), c.leaf, c.offered), c.expected);
    EXPECT_LE(sk_X509_OBJECT_num(X509_STORE_get0_objects(on_demand.get())), c.most_decoded);
    // Asked again, the store answers from what it holds.
    EXPECT_EQ(verify(on_demand.get(), c.leaf, c.offered), c.expected);
  }
}

TEST(TrustStoreTest, RefusesFilesOpenSslWouldNotLoad) {
  Cert root("Agent Root CA", nullptr);
  std::string body = root.pem();
  std::string truncated = body.substr(0, body.size() / 2);
  std::string bad_der = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text only", "no certificates here\n"},
      {"a key only", root.key_pem()},
      {"cut short", truncated},
      {"not a certificate inside", bad_der},
      {"a good one, then one cut short", body + truncated},
  };
  TempDir dir;
  EXPECT_FALSE(load_ca_file_on_demand(dir / "missing.pem"));
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    write_file(dir / "bundle.pem", content);
    EXPECT_FALSE(load_whole(dir / "bundle.pem"));
    EXPECT_FALSE(load_ca_file_on_demand(dir / "bundle.pem"));
  }
}

// The service's job handlers verify servers with one shared store at the same time.
TEST(TrustStoreTest, OneStoreServesConcurrentVerifications) {
  Cert root("Agent Root CA", nullptr), intermediate("Agent Issuing CA", &root);
  TempDir dir;
  write_file(dir / "bundle.pem", intermediate.pem() + root.pem());
  TrustStore shared = shared_trust_store(dir / "bundle.pem");
  ASSERT_TRUE(shared.store);
  // As a connection's own certificate would be, the peer's is not shared between threads.
  std::vector<std::unique_ptr<Cert>> leaves;
  for (int i = 0; i < 4; ++i) {
    leaves.push_back(std::make_unique<Cert>("server.example", &intermediate, false, 10 + i));
  }
  std::vector<int> verdicts(4, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { verdicts[i] = verify(shared.store.get(), *leaves[i]); });
  }
  for (auto& t : threads) t.join();
  for (int verdict : verdicts) EXPECT_EQ(verdict, X509_V_OK);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(shared.store.get())), 2);
  // The same file unchanged: the same store.
  EXPECT_EQ(shared_trust_store(dir / "bundle.pem").generation, shared.generation);
}

}  // namespace
}  // namespace tavo::net
