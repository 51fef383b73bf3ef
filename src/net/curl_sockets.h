// libcurl opens its connections without close-on-exec, so a program that another thread starts
// during a request would inherit the connection to the server. Every curl handle of the agent
// opens them through the platform instead. Private to the net component.
#pragma once

#include <curl/curl.h>

#include <set>

#include "platform/sockets.h"

namespace tavo::net {

inline curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  auto socket = platform::open_socket(address->family, address->socktype, address->protocol);
  return socket == platform::kNoSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(socket);
}

inline void open_sockets_close_on_exec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
}

// The sockets a long-lived handle holds open. A process forked from the handle's owner shares
// them with its parent; it must let go of them without any TLS shutdown, which would end the
// parent's connection. libcurl keeps the close hook of each connection from the moment it
// opened it, so the set must live as long as the handle.
struct CurlSockets {
  std::set<curl_socket_t> open;

  static curl_socket_t on_open(void* user, curlsocktype type, curl_sockaddr* address) {
    curl_socket_t socket = open_close_on_exec_socket(nullptr, type, address);
    if (socket != CURL_SOCKET_BAD) static_cast<CurlSockets*>(user)->open.insert(socket);
    return socket;
  }
  static int on_close(void* user, curl_socket_t socket) {
    static_cast<CurlSockets*>(user)->open.erase(socket);
    platform::close_socket(socket);
    return 0;
  }

  // Opens close-on-exec sockets for `handle` and keeps account of them.
  void attach(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &CurlSockets::on_open);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &CurlSockets::on_close);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
  }

  // Closes this process's descriptors of every socket, sending nothing on them.
  void release_all() {
    for (curl_socket_t socket : open) platform::close_socket(socket);
    open.clear();
  }
};

}  // namespace tavo::net
