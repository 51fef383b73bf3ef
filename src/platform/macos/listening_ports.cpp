#include "platform/listening_ports.h"

namespace tavo::platform {

// The socket table of macOS is read through libproc; until that layer exists, the state
// snapshot holds no ports there and says so.
StatusOr<std::vector<ListeningPort>> listening_ports(PortProtocol) {
  return Status::Error("listening ports are not read on this system yet");
}

}  // namespace tavo::platform
