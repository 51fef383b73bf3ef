/*
 * Consumes an already pending signal of the given set; the zero timeout prevents waiting.
 */
#include "platform/posix/sigpipe.h"

#include <time.h>

namespace tavo::platform::internal {

void prepare_pipe_write(int) {}

void discard_sigpipe(const sigset_t& pipe_set) {
  timespec zero{0, 0};
  ::sigtimedwait(&pipe_set, nullptr, &zero);
}

}  // namespace tavo::platform::internal
