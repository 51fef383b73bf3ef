// The HTTP request layer of the agent, on libcurl.
//
// Requests in a row keep their connection (HTTP keep-alive) and resume the TLS session, so an
// action child pays for one handshake, not one per request. A connection serves only requests
// with the same trust and proxy settings it was verified under, and the host libcurl matched it
// to; nothing else carries over (no cookies, credentials only per request). A process forked
// from the client's owner never touches the connections it inherited: its first request lets go
// of them and connects anew. The DNS cache and the parsed CA store are shared as pure caches.
// Redirects are never followed: an API reply that redirects is a failure, and the bearer token
// must not travel to whatever host a redirect names.
//
//   auto transport = default_http_transport();
//   HttpResult result = transport->send({.method = "GET", .url = url, .session = settings});
//   if (!result.ok()) spdlog::error("{}", result.error);   // result.error_kind says why
//   else use(result.response->status, result.response->body);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/https_config.h"

namespace tavo::net {

// A reply body larger than this is refused instead of being held in memory.
inline constexpr std::size_t kMaxReplyBodyBytes = 64u << 20;
// At most this much of a reply body goes into a log line.
inline constexpr std::size_t kLoggedBodyBytes = 2048;

// `body` itself when it is at most `limit` bytes, else its first bytes up to `limit` (never
// cutting a UTF-8 sequence in two) and " ... (<shown> of <size> bytes)". A failing server can
// answer with megabytes, which would otherwise land in every log line about the failure.
std::string body_excerpt(std::string_view body, std::size_t limit = kLoggedBodyBytes);

// Reply headers; names are kept in lower case, so lookups ignore letter case. A header given
// more than once holds its values joined with ", ".
class HttpHeaders {
 public:
  void add(std::string_view name, std::string_view value);
  const std::string* find(std::string_view name) const;
  const std::map<std::string, std::string>& all() const { return headers_; }

 private:
  std::map<std::string, std::string> headers_;
};

// A request body read while it is sent, so a large file is never held in memory. `read` fills
// at most `capacity` bytes and returns how many it wrote; std::nullopt aborts the transfer. The
// body is exactly `size` bytes: a source that ends early fails the request.
struct BodySource {
  std::uint64_t size = 0;
  std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)> read;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<BodySource> body_source;  // wins over `body`
  // Limit for the whole request, for connecting, and for any stretch without a byte moving
  // either way: a server that trickles its reply cannot hold the caller for longer. A streamed
  // body has no limit for the whole request (a large file on a slow line takes what it takes),
  // only the other two.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  SessionSettings session;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

enum class HttpErrorKind {
  kNone,
  kTimeout,
  kConnection,   // refused, DNS, TLS handshake or certificate, connection dropped
  kBadArgument,  // malformed URL, method or header
  kOther,
};

struct HttpResult {
  std::optional<HttpResponse> response;  // set exactly when the request got a reply
  HttpErrorKind error_kind = HttpErrorKind::kNone;
  std::string error;

  bool ok() const { return response.has_value(); }
};

// What the API client sends its requests through; tests put a fake in its place.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResult send(const HttpRequest& request) = 0;
};

struct CurlHttpClientOptions {
  bool share_dns_cache = true;
  bool cache_ca_store = true;
  std::size_t max_reply_body_bytes = kMaxReplyBodyBytes;
};

class CurlHttpClient final : public HttpTransport {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResult send(const HttpRequest& request) override;

 private:
  struct Shared;
  CurlHttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The process-wide client with the default options; safe to use from any thread.
std::shared_ptr<HttpTransport> default_http_transport();

// Sets up libcurl and OpenSSL (their providers and the algorithm tables a TLS context fetches)
// in a process that only forks children, so that each child finds them made and shares their
// pages instead of building its own copy. Starts no thread.
void prepare_tls_for_forked_children();

// Makes the trust store that the settings under `agent_root` select and decodes the server
// signing keys they name, for the children a process forks: each finds the store made (its
// file read and indexed) unless the file changed since, and the keys decoded. Starts no thread.
void prepare_server_checks_for_forked_children(const std::filesystem::path& agent_root);

struct CertificateDump {
  std::string summary;  // "Common Name: ...\nIssuer Organization Name: ..." or the failure text
  std::optional<std::filesystem::path> der_path;
  std::optional<std::filesystem::path> pem_path;
  std::optional<std::string> pem_text;
};

// Connects to the URL's host without any verification and keeps the certificate it presents in
// "<agent root>/log/extracted_<host with '.' as '_'>.crt" (DER) and ".pem", for diagnosing
// TLS-inspecting firewalls. A port written in the URL wins over `port`. Never fails: the
// summary then says what went wrong.
CertificateDump dump_server_certificate(const std::filesystem::path& agent_root,
                                        std::string_view url, int port = 443);

}  // namespace tavo::net
