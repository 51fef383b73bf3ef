#include "platform/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavo::platform {

// No SOCK_CLOEXEC here; programs started meanwhile get only the descriptors they are given
// (POSIX_SPAWN_CLOEXEC_DEFAULT), so the moment before fcntl is harmless.
SocketHandle open_socket(int family, int type, int protocol) {
  int fd = ::socket(family, type, protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

SocketHandle accept_socket(SocketHandle listener) {
  int fd = ::accept(static_cast<int>(listener), nullptr, nullptr);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

void close_socket(SocketHandle socket) { ::close(static_cast<int>(socket)); }

}  // namespace tavo::platform
