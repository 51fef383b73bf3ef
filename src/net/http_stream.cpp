/*
 * Performs one blocking HTTP GET on a curl handle of its own and passes the reply to a sink as it
 * arrives, so the body is never gathered in memory. The libcurl callbacks share one Transfer:
 * header lines collect there, the first body bytes make the head go to the sink, and the body
 * pieces follow. A callback that ends the transfer records the reason in the Transfer first, and
 * stream_get reads those records before it looks at libcurl's own code.
 */
#include "net/http_stream.h"

#include <curl/curl.h>

#include <array>
#include <exception>
#include <memory>

#include "common/encoding.h"
#include "net/curl_failure.h"
#include "net/curl_sockets.h"
#include "net/curl_trust.h"

namespace tavo::net {

namespace {

// libcurl's own buffer per read; larger pieces mean fewer calls into the sink on fast links.
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Lives on the stack of stream_get while curl_easy_perform runs; the callbacks reach it through
// their user pointer.
struct Transfer {
  CURL* handle = nullptr;
  StreamSink* sink = nullptr;
  const std::function<bool()>* cancel = nullptr;
  StreamResult result;
  HttpHeaders headers;  // of the reply being received
  bool aborted_by_sink = false;
  bool cancelled = false;
  // An exception must not unwind through libcurl's C frames, so callbacks park it here and
  // stream_get turns it into an error text.
  std::exception_ptr sink_error;

  bool cancel_requested() const { return cancel != nullptr && *cancel && (*cancel)(); }

  // Hands the head to the sink once; false when the transfer must end.
  bool deliver_head() {
    // A refused head has already ended the transfer, so a repeat call means that the sink accepted
    // it.
    if (result.head_seen) return true;
    result.head_seen = true;
    // Read this late, the status and URL belong to the reply whose body is starting, not to a
    // redirect that libcurl followed on the way.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.head.status);
    char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) result.head.effective_url = url;
    result.head.headers = headers;
    try {
      if (!sink->on_head(result.head)) aborted_by_sink = true;
    } catch (...) {
      sink_error = std::current_exception();
    }
    return !aborted_by_sink && !sink_error;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: a redirect, an interim reply or a proxy's CONNECT answer came before.
    transfer->headers = HttpHeaders();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // Any other count would make libcurl fail the transfer, so lines without a colon, such as the
  // blank one ending the headers, are accepted too.
  return bytes;
}

// Returning 0 for a piece that has bytes makes libcurl stop with a write error, which doesn't tell
// why; each such return therefore leaves a flag or an exception behind.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->cancel_requested()) {
    transfer->cancelled = true;
    return 0;
  }
  if (!transfer->deliver_head()) return 0;
  try {
    if (!transfer->sink->on_body(std::string_view(data, bytes))) {
      transfer->aborted_by_sink = true;
      return 0;
    }
  } catch (...) {
    transfer->sink_error = std::current_exception();
    return 0;
  }
  return bytes;
}

// libcurl also calls this while no data moves, so a cancel takes effect during connecting or a
// stall, when on_body isn't called. A nonzero return ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancel_requested()) {
    transfer->cancelled = true;
    return 1;
  }
  return 0;
}

StreamErrorKind classify(CURLcode code) {
  switch (classify_curl_failure(code)) {
    case CurlFailure::kTimeout:
      return StreamErrorKind::kTimeout;
    case CurlFailure::kTls:
      return StreamErrorKind::kTls;
    case CurlFailure::kIncomplete:
      return StreamErrorKind::kIncomplete;
    case CurlFailure::kConnection:
      return StreamErrorKind::kConnection;
    case CurlFailure::kBadArgument:
      return StreamErrorKind::kBadArgument;
    case CurlFailure::kOther:
      break;
  }
  return StreamErrorKind::kOther;
}

// A CR or LF would end a header line early and begin another; a NUL would cut the text short once
// it is passed as a C string.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

std::string scheme_of(std::string_view url) {
  size_t colon = url.find("://");
  return colon == std::string_view::npos ? "" : to_lower(url.substr(0, colon));
}

}  // namespace

// The sink and the cancel function run on the calling thread, inside curl_easy_perform.
StreamResult stream_get(const StreamRequest& request, StreamSink& sink) {
  // A function-local static, so concurrent first calls still run the global setup once.
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
  StreamResult bad;
  bad.error_kind = StreamErrorKind::kBadArgument;
  if (has_line_break(request.url)) {
    bad.error = "invalid URL";
    return bad;
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      bad.error = "invalid header " + name;
      return bad;
    }
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    StreamResult failed;
    failed.error_kind = StreamErrorKind::kOther;
    failed.error = "unable to create a curl handle";
    return failed;
  }
  CURL* h = curl.get();
  open_sockets_close_on_exec(h);
  // Zeroed, so an empty first byte later means that libcurl wrote no details.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;
  transfer.cancel = &request.cancel;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool credentials = request.basic_auth.has_value();
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // With credentials set, a redirect may lead only to https; the first URL may still be plain
  // http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, credentials ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // Progress calls are off by default, and without them on_progress would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  // At least 1, because libcurl reads 0 as its own default connect timeout.
  long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2. This limits a stretch
  // without data, not the whole transfer, so a long download may go on while bytes keep coming.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
  if (request.max_bytes_per_second > 0) {
    curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(request.max_bytes_per_second));
  }

  // Only the request decides about a proxy; an empty text keeps libcurl from taking one from
  // the environment.
  std::string scheme = scheme_of(request.url);
  std::string proxy;
  // An entry for the scheme wins over "all", and both win over the session's proxy, which serves
  // https only. An entry with empty text still counts and means a direct connection.
  if (auto it = request.proxies.find(scheme); it != request.proxies.end()) {
    proxy = it->second;
  } else if (auto all = request.proxies.find("all"); all != request.proxies.end()) {
    proxy = all->second;
  } else if (scheme == "https" && request.session.https_proxy) {
    proxy = *request.session.https_proxy;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());

  const SessionSettings& session = request.session;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, session.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, session.verify ? 2L : 0L);
  std::string ca_file = session.ca_file ? session.ca_file->string() : "";
  TrustStore trust;  // this transfer's reference; each connection's TLS context takes its own
  if (session.verify) trust = trust_store_for(session);
  verify_with(h, trust.store.get(), ca_file);

  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      // The returned list contains the old one, so ownership is let go first; reset alone would
      // free nodes still in use.
      headers.release();
      headers.reset(next);
    }
  }
  // libcurl keeps the pointer without copying the list, which must therefore outlive the transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);
  // An HTTP error status such as 404 also arrives here as CURLE_OK and reaches the sink as a
  // normal head.
  if (code == CURLE_OK) {
    // A reply without a body never reached the write callback.
    transfer.deliver_head();
  }
  StreamResult result = std::move(transfer.result);
  // The recorded reasons come before the curl code: a callback's stop shows there only as a
  // generic error, and a sink refusing the head of an empty reply leaves it at CURLE_OK.
  if (transfer.sink_error) {
    result.error_kind = StreamErrorKind::kOther;
    try {
      std::rethrow_exception(transfer.sink_error);
    } catch (const std::exception& ex) {
      result.error = ex.what();
    } catch (...) {
      result.error = "unknown error";
    }
  } else if (transfer.cancelled) {
    result.error_kind = StreamErrorKind::kCancelled;
    result.error = "cancelled";
  } else if (transfer.aborted_by_sink) {
    result.error_kind = StreamErrorKind::kAbortedBySink;
  } else if (code != CURLE_OK) {
    result.error_kind = classify(code);
    result.error = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                           : std::string(curl_easy_strerror(code));
  }
  return result;
}

}  // namespace tavo::net
