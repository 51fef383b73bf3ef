// What a failed libcurl transfer means for the caller, in the one place that reads libcurl's
// codes. Private to the net component; each request layer maps these onto its own result kinds.
#pragma once

#include <curl/curl.h>

namespace tavo::net {

enum class CurlFailure {
  kTimeout,
  kTls,         // handshake, certificate, host name
  kIncomplete,  // the connection ended before the announced length
  kConnection,  // refused, DNS, proxy, dropped, a reply that is not HTTP
  kBadArgument,
  kOther,
};

inline CurlFailure classify_curl_failure(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return CurlFailure::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return CurlFailure::kTls;
    case CURLE_PARTIAL_FILE:
      return CurlFailure::kIncomplete;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
      return CurlFailure::kConnection;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return CurlFailure::kBadArgument;
    default:
      return CurlFailure::kOther;
  }
}

}  // namespace tavo::net
