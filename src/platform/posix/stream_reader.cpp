/*
 * Reads from a descriptor in a way that another thread can interrupt: read_some waits on the data
 * and on a private wake pipe together, and stop writes a byte to that pipe.
 */
#include "platform/stream_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/pipe.h"

namespace tavo::platform {

StreamReader::StreamReader(UniqueFd fd) : fd_(std::move(fd)) {
  if (auto pipe = internal::open_pipe(/*nonblocking=*/true)) {
    wake_read_ = std::move(pipe->read);
    wake_write_ = std::move(pipe->write);
  }
}

ssize_t StreamReader::read_some(char* buffer, size_t size) {
  if (!fd_.valid()) return 0;
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int rc = ::poll(p, wake_read_.valid() ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    // Looked at before the data, so a stop wins even when input is ready. The byte is never
    // drained, so later calls return 0 as well, just as at the end of input.
    if (p[1].revents) return 0;
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

void StreamReader::stop() {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
}

}  // namespace tavo::platform
