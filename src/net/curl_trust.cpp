/*
 * Picks the CA store for a request and ties it to the curl handle: trust_store_for finds the
 * store, verify_with registers install_store, and libcurl runs that while it sets up a TLS
 * context.
 */
#include "net/curl_trust.h"

#include <openssl/ssl.h>

namespace tavo::net {

namespace {

// libcurl's built-in trust store: the operating system's bundle and hashed directory.
struct SystemCaLocations {
  std::string file, dir;
};

const SystemCaLocations& system_ca_locations() {
  // The static initializer runs the probe once per process, even when several threads arrive
  // together.
  static const SystemCaLocations locations = [] {
    SystemCaLocations found;
    if (CURL* probe = curl_easy_init(); probe != nullptr) {
      char* file = nullptr;
      char* dir = nullptr;
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
      curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir);
      if (file != nullptr) found.file = file;
      if (dir != nullptr) found.dir = dir;
      curl_easy_cleanup(probe);
    }
    return found;
  }();
  return locations;
}

CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
  // The set1 call takes a reference of its own, so freeing the context leaves the shared store
  // alive.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

TrustStore trust_store_for(const SessionSettings& session) {
  if (session.ca_file) return shared_trust_store(*session.ca_file);
  const SystemCaLocations& system = system_ca_locations();
  if (system.file.empty()) return {};
  return shared_trust_store(system.file, system.dir);
}

void verify_with(CURL* handle, X509_STORE* store, const std::string& ca_file) {
  if (store != nullptr) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &install_store);
    // Only the bare pointer is kept here, so the caller must hold its reference until the transfer
    // ends.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store);
  } else if (!ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace tavo::net
