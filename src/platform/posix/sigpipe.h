// Writes to a pipe whose reader has gone end with EPIPE and never raise SIGPIPE in the agent.
// Linux raises the signal for the writing thread, which holds it blocked around the write and
// takes it away afterwards. macOS raises it for the whole process, where another thread could
// take it, but lets a descriptor opt out of it. Private to the platform component.
//
//   pthread_sigmask(SIG_BLOCK, &pipe_set, &old);  // pipe_set holds SIGPIPE alone
//   internal::prepare_pipe_write(fd);
//   if (::write(fd, data, size) < 0 && errno == EPIPE) internal::discard_sigpipe(pipe_set);
//   pthread_sigmask(SIG_SETMASK, &old, nullptr);
#pragma once

#include <signal.h>

namespace tavo::platform::internal {

// Before a write to `fd`.
void prepare_pipe_write(int fd);

// After a write failed with EPIPE, with SIGPIPE (the only member of `pipe_set`) still blocked
// in this thread: takes away the SIGPIPE that write raised, if any. Never waits.
void discard_sigpipe(const sigset_t& pipe_set);

}  // namespace tavo::platform::internal
