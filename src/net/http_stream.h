// A GET whose reply body is handed over piece by piece as it arrives, for transfers too large
// to hold in memory (downloads). The caller's sink sees the status line and headers first and
// decides whether the body is wanted; then it gets the body in the pieces libcurl delivers.
//
//   class ToFile : public StreamSink { ... };
//   StreamRequest request{.url = url, .session = settings, .timeout = 10s};
//   StreamResult result = stream_get(request, sink);
//   if (result.error_kind == StreamErrorKind::kIncomplete) retry_with_range();
//
// Each transfer gets a fresh curl handle whose sockets are close-on-exec: downloads go to any
// server, with credentials and proxies of their own, so they keep no connection for later.
// Redirects are followed (at most 10); a request that carries credentials follows them only to
// https, and libcurl never sends the credentials to another host than the one first asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/https_config.h"

namespace tavo::net {

struct StreamRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // HTTP Basic authentication (user name, password).
  std::optional<std::pair<std::string, std::string>> basic_auth;
  SessionSettings session;
  // URL scheme ("http", "https") -> proxy URL; wins over the session's proxy for that scheme.
  std::map<std::string, std::string> proxies;
  // For connecting, and for any stretch without a byte arriving; no limit on the whole
  // transfer, which may rightly take hours.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Bytes per second; 0: no limit.
  std::uint64_t max_bytes_per_second = 0;
  bool follow_redirects = true;
  // Asked at every piece of the body and about once a second while no byte moves; true ends
  // the transfer (kCancelled).
  std::function<bool()> cancel;
};

struct StreamHead {
  long status = 0;
  HttpHeaders headers;
  std::string effective_url;  // after redirects
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Once, before the first body byte (also for a reply without a body). False ends the
  // transfer; the result then says kAbortedBySink.
  virtual bool on_head(const StreamHead& head) = 0;
  // False ends the transfer (kAbortedBySink).
  virtual bool on_body(std::string_view bytes) = 0;
};

enum class StreamErrorKind {
  kNone,
  kTls,         // handshake, certificate, host name
  kIncomplete,  // the connection ended before the announced length
  kConnection,  // refused, DNS, dropped, proxy
  kTimeout,
  kAbortedBySink,
  kCancelled,
  kBadArgument,
  kOther,
};

struct StreamResult {
  StreamErrorKind error_kind = StreamErrorKind::kNone;
  std::string error;       // libcurl's text; empty on success
  bool head_seen = false;  // on_head was called
  StreamHead head;         // valid when head_seen

  bool ok() const { return error_kind == StreamErrorKind::kNone; }
};

// Performs the GET; never throws (a sink's exception is reported as kOther).
StreamResult stream_get(const StreamRequest& request, StreamSink& sink);

}  // namespace tavo::net
