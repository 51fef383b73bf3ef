/*
 * Opens, accepts and closes sockets, setting close-on-exec atomically so that a concurrent fork
 * and exec cannot leak them.
 */
#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tavo::platform {

SocketHandle open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

SocketHandle accept_socket(SocketHandle listener) {
  // Linux does not pass the listener's non-blocking flag on.
  return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void close_socket(SocketHandle socket) { ::close(static_cast<int>(socket)); }

}  // namespace tavo::platform
