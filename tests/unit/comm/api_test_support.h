// Helpers for the API client tests: a recording fake transport, tokens and signed replies made
// in-process, and deployment settings that trust one test key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "comm/api_service.h"
#include "comm/deployment.h"
#include "comm/message_crypto.h"
#include "comm_test_util.h"
#include "common/encoding.h"

namespace tavo::comm::testing {

// Records a copy of each request, then lets the given function make the result. The lock is held
// while that function runs, so answers are made one at a time and must not call send() or
// requests() on the same transport.
class FakeTransport : public HttpTransport {
 public:
  using Answer = std::function<HttpResult(const HttpRequest&)>;
  explicit FakeTransport(Answer answer) : answer_(std::move(answer)) {}

  HttpResult send(const HttpRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return answer_(request);
  }
  // Returns a copy, so a test can look through it while other threads go on sending.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<HttpRequest> requests_;
};

inline std::string base64url(const std::string& bytes) {
  std::string text = base64_encode(bytes);
  // The URL alphabet replaces two characters, and the padding is cut off below: the bytes FB FF
  // encode to "+/8=" and end up as "-_8".
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// An unsigned-looking compact JWT; the agent never checks the token's signature.
inline std::string make_jwt(const nlohmann::json& claims) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
         base64url("signature");
}

// An RSA key whose public half the deployment settings list as a server signing key.
class ReplySigner {
 public:
  // The key size is passed through a variable argument list, where OpenSSL reads a size_t; without
  // the cast an int would be passed.
  ReplySigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))) {
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, so it must be released
    // with OPENSSL_free once copied.
    int len = i2d_PUBKEY(key_.get(), &der);
    public_der_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  std::string public_b64() const { return base64_encode(public_der_); }

  HttpResponse reply(long status, const std::string& body) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    // The first call has no output buffer and only reports the largest possible signature length;
    // the second one signs.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(body.data()),
                   body.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(body.data()), body.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    HttpResponse r;
    r.status = status;
    r.body = body;
    // Hash and signature both cover the exact body bytes, so a test that changes the body
    // afterwards gets a reply that no longer matches its headers.
    r.headers.add("X-MYHASH-B64", base64_encode(sha256_raw(body)));
    r.headers.add("X-MYSIGN-B64", base64_encode(sig));
    r.headers.add("X-MYPUB-B64", public_b64());
    return r;
  }

 private:
  PKeyPtr key_;
  std::string public_der_;
};

// Trusts `signer` for the life of the object; the built-in settings come back afterwards.
class TrustedKeyScope {
 public:
  explicit TrustedKeyScope(const ReplySigner& signer) {
    write_file(dir_ / "deployment.ini",
               "[deployment]\nserver_signing_keys = " + signer.public_b64() + "\n");
    load_deployment_settings(dir_.path());
  }
  // Nothing here creates "none", so no settings file is found there. Scopes should not be nested:
  // the end of an inner one brings back the built-in settings, not the outer signer's key.
  ~TrustedKeyScope() { load_deployment_settings(dir_ / "none"); }

 private:
  TempDir dir_;
};

inline HttpResult ok_result(HttpResponse response) {
  HttpResult result;
  result.response = std::move(response);
  return result;
}

inline HttpResult error_result(HttpErrorKind kind, std::string text) {
  HttpResult result;
  result.error_kind = kind;
  result.error = std::move(text);
  return result;
}

// Ignores case and returns the first match, or null if there is none. The pointer refers into the
// request, so the request must outlive it.
inline const std::string* find_header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace tavo::comm::testing
