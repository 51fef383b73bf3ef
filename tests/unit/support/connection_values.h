// Connection-file values as a deployment tool writes them: AES-128-ECB with PKCS#7 padding under
// the development key, then Base64. Tests build connection files with it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/encoding.h"

namespace tavo::test_support {

inline constexpr char kDevConnectionKey[] = "k3Vd9pLq2Wz8Hn5Tx1Rc7A==";

inline std::string encrypt_connection_value(const std::string& plain,
                                            const std::string& base64_key = kDevConnectionKey) {
  std::string key = *base64_decode(base64_key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string out(plain.size() + 16, '\0');
  int len = 0, final_len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &final_len);
  out.resize(static_cast<size_t>(len + final_len));
  return base64_encode(out);
}

}  // namespace tavo::test_support
