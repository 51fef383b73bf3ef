#include "platform/stream_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/pipe.h"
#include "platform/posix/sigpipe.h"

namespace tavo::platform {

namespace {

// One write with SIGPIPE held back for this thread; a SIGPIPE it raised is taken away again,
// so a reader that has gone ends the write with EPIPE and never the process.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  internal::prepare_pipe_write(fd);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  if (n < 0 && error == EPIPE) internal::discard_sigpipe(pipe_set);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

}  // namespace

StreamWriter::StreamWriter(UniqueFd fd) : fd_(std::move(fd)) {
  if (fd_.valid()) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  if (auto pipe = internal::open_pipe(/*nonblocking=*/true)) {
    wake_read_ = std::move(pipe->read);
    wake_write_ = std::move(pipe->write);
  }
}

ssize_t StreamWriter::write_some(const char* data, size_t size) {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_read_.get(), POLLIN, 0}};
    int rc = ::poll(p, wake_read_.valid() ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (p[1].revents) return 0;
    ssize_t n = write_without_sigpipe(fd_.get(), data, size);
    if (n < 0 && errno == EAGAIN) continue;  // another writer took the room first
    return n;
  }
}

void StreamWriter::stop() {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
}

}  // namespace tavo::platform
