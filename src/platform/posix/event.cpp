#include "platform/event.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/posix/pipe.h"

namespace tavo::platform {

// A pipe whose unread bytes are the "set" state: setting writes a byte, clearing drains
// them, waiting polls the read end. Both ends are non-blocking so neither can hang.
InterProcessEvent::InterProcessEvent() {
  auto pipe = internal::open_pipe(/*nonblocking=*/true);
  if (!pipe) throw std::runtime_error("unable to create the sleep event");
  read_end_ = std::move(pipe->read);
  write_end_ = std::move(pipe->write);
}

void InterProcessEvent::set() {
  char byte = 1;
  // A full pipe already means "set"; EAGAIN is fine.
  [[maybe_unused]] auto n = ::write(write_end_.get(), &byte, 1);
}

void InterProcessEvent::clear() {
  char buf[256];
  while (::read(read_end_.get(), buf, sizeof buf) > 0) {
  }
}

bool InterProcessEvent::is_set() const {
  pollfd p{read_end_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool InterProcessEvent::wait_real(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = Millis(0);
    pollfd p{read_end_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool EventSetter::set() {
  char byte = 1;
  auto n = ::write(fd_.get(), &byte, 1);
  return n == 1 || (n < 0 && errno == EAGAIN);
}

}  // namespace tavo::platform
