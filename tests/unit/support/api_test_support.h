// Helpers for the API client tests: a recording fake transport, tokens and signed replies made
// in-process, and deployment settings that trust one test key.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "config/deployment.h"
#include "identity/message_crypto.h"
#include "net/api_service.h"
#include "support/test_util.h"

namespace tavo::test_support {

class FakeTransport : public net::HttpTransport {
 public:
  using Answer = std::function<net::HttpResult(const net::HttpRequest&)>;
  explicit FakeTransport(Answer answer) : answer_(std::move(answer)) {}

  net::HttpResult send(const net::HttpRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return answer_(request);
  }
  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<net::HttpRequest> requests_;
};

inline std::string base64url(const std::string& bytes) {
  std::string text = base64_encode(bytes);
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
  ReplySigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key_.get(), &der);
    public_der_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  std::string public_b64() const { return base64_encode(public_der_); }

  net::HttpResponse reply(long status, const std::string& body) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(body.data()),
                   body.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(body.data()), body.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    net::HttpResponse r;
    r.status = status;
    r.body = body;
    r.headers.add("X-MYHASH-B64", base64_encode(sha256_raw(body)));
    r.headers.add("X-MYSIGN-B64", base64_encode(sig));
    r.headers.add("X-MYPUB-B64", public_b64());
    return r;
  }

 private:
  identity::PKeyPtr key_;
  std::string public_der_;
};

// Trusts `signer` for the life of the object; the built-in settings come back afterwards.
class TrustedKeyScope {
 public:
  explicit TrustedKeyScope(const ReplySigner& signer) {
    write_file(dir_ / "deployment.ini",
               "[deployment]\nserver_signing_keys = " + signer.public_b64() + "\n");
    config::load_deployment_settings(dir_.path());
  }
  ~TrustedKeyScope() { config::load_deployment_settings(dir_ / "none"); }

 private:
  TempDir dir_;
};

inline net::HttpResult ok_result(net::HttpResponse response) {
  net::HttpResult result;
  result.response = std::move(response);
  return result;
}

// The server configuration of an agent rooted at `root`; its requests go to a fake transport.
inline nlohmann::json fake_server_config(const std::filesystem::path& root) {
  return nlohmann::json{{"serverHost", "https://api.example.org"},
                        {"org_uuid", "o"},
                        {"agent_uuid", "a"},
                        {"agent_root_directory", root.string()}};
}

// A suite whose fake server signs its replies with one key, made once for the suite (an RSA
// key takes a while to make) and trusted by the deployment settings while each test runs.
class SignedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new ReplySigner(); }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }
  // Answers every request with `status` and the signed `body`.
  static FakeTransport::Answer answering(std::string body = "{}", long status = 200) {
    return [body = std::move(body), status](const net::HttpRequest&) {
      return ok_result(signer_->reply(status, body));
    };
  }

  static inline ReplySigner* signer_ = nullptr;
  TrustedKeyScope trust_{*signer_};
};

// Makes `dir` (created when missing) the current directory for the life of the object, as the
// action child runs in its work directory.
class CurrentDirectoryScope {
 public:
  explicit CurrentDirectoryScope(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  ~CurrentDirectoryScope() { std::filesystem::current_path(previous_); }
  CurrentDirectoryScope(const CurrentDirectoryScope&) = delete;
  CurrentDirectoryScope& operator=(const CurrentDirectoryScope&) = delete;

 private:
  std::filesystem::path previous_;
};

inline net::HttpResult error_result(net::HttpErrorKind kind, std::string text) {
  net::HttpResult result;
  result.error_kind = kind;
  result.error = std::move(text);
  return result;
}

inline const std::string* find_header(const net::HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace tavo::test_support
