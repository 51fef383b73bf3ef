// The trust stores that the agent's TLS connections check servers against.
//
// A CA file is not parsed whole. Its store only knows where each certificate stands in the file
// and under which subject; a verification decodes the few certificates it asks for (the issuers
// of the chain at hand) and the store keeps them. A public bundle holds about 140 certificates:
// decoding them all takes OpenSSL 3 over twenty milliseconds and about 850 kB of heap in every
// process that verifies a server, where the index takes a few milliseconds and a few kilobytes.
// This is how OpenSSL treats a hashed certificate directory, applied to one file.
//
//   TrustStore ca = shared_trust_store(agent_root / "cacert.pem");
//   if (ca.store) SSL_CTX_set1_cert_store(ctx, ca.store.get());  // the context takes a reference
//
// The verdicts are those of OpenSSL's own loading of the file (X509_STORE_load_file), with two
// differences: a block other than a certificate (a CRL, a key) is skipped, and a certificate
// that the index can read but OpenSSL cannot decode spoils only lookups of its own subject
// instead of the whole file.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tavo::net {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// A new store that finds the certificates of `file` on demand; null when the file cannot be
// read, holds a malformed block or no certificate at all.
X509StorePtr load_ca_file_on_demand(const std::filesystem::path& file);

struct TrustStore {
  X509StorePtr store;  // a reference of the caller's own; null when the file is unusable
  std::uint64_t generation = 0;
};

// The process's store for `file` (and a hashed directory `dir`, consulted on demand when given),
// shared by every connection and made anew when the file's size or time changes; each making
// is a new generation. Safe from any thread.
TrustStore shared_trust_store(const std::filesystem::path& file, const std::string& dir = "");

// The store OpenSSL's defaults name (SSL_CERT_FILE and SSL_CERT_DIR, or the compiled-in
// locations), made the same way; null when its file is unusable.
TrustStore openssl_default_trust_store();

// How many stores this process has made so far; for tests and benchmarks.
std::uint64_t made_trust_stores();

}  // namespace tavo::net
