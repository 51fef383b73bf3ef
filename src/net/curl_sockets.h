// libcurl opens its connections without close-on-exec, so a program that another thread starts
// during a request would inherit the connection to the server. Every curl handle of the agent
// opens them through the platform instead. Private to the net component.
#pragma once

#include <curl/curl.h>

#include "platform/sockets.h"

namespace tavo::net {

inline curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  auto socket = platform::open_socket(address->family, address->socktype, address->protocol);
  return socket == platform::kNoSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(socket);
}

inline void open_sockets_close_on_exec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
}

}  // namespace tavo::net
