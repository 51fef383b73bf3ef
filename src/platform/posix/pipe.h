// Pipes for the agent's own use. Private to the platform component.
#pragma once

#include <optional>

#include "platform/unique_fd.h"

namespace tavo::platform::internal {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec from their creation, so that no program another
// thread starts at that moment inherits them; non-blocking when asked. std::nullopt with errno
// set when the system has no descriptors left.
std::optional<PipeEnds> open_pipe(bool nonblocking = false);

}  // namespace tavo::platform::internal
