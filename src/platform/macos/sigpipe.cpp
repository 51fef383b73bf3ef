#include "platform/posix/sigpipe.h"

#include <fcntl.h>

namespace tavo::platform::internal {

// Blocking SIGPIPE in the writing thread does not keep it from another thread here, so the
// descriptor is told not to raise it at all.
void prepare_pipe_write(int fd) { ::fcntl(fd, F_SETNOSIGPIPE, 1); }

void discard_sigpipe(const sigset_t&) {}

}  // namespace tavo::platform::internal
