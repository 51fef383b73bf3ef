// CA files, as the trust stores index them. Every certificate that OpenSSL itself reads from an
// accepted file must be found again through the index, by its subject.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

#include "fuzz_support.h"
#include "net/trust_store.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = fuzz::scratch_dir() / "bundle.pem";
  fuzz::write_file(file, fuzz::as_text(data, size));
  net::X509StorePtr store = net::load_ca_file_on_demand(file);
  if (store) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data, static_cast<int>(size)),
                                                  &BIO_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr);
    while (X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
      // A certificate whose extensions OpenSSL cannot decode is left out on purpose.
      if (X509_check_purpose(cert, -1, 0) == 1) {
        X509_OBJECT* found = X509_OBJECT_new();
        if (X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, X509_get_subject_name(cert),
                                          found) != 1) {
          std::abort();
        }
        X509_OBJECT_free(found);
      }
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return 0;
}
