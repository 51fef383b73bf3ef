#include "platform/sockets.h"

#include <sys/socket.h>

namespace tavo::platform {

SocketHandle open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace tavo::platform
