#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/posix/pipe.h"
#include "platform/posix/spawn_util.h"

namespace tavo::platform::internal {

// macOS has no pipe2. The moment between pipe and fcntl is harmless here: every program the
// agent starts gets only the descriptors it is given (POSIX_SPAWN_CLOEXEC_DEFAULT below).
std::optional<PipeEnds> open_pipe(bool nonblocking) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return ends;
}

short close_descriptors_from(SpawnActions& actions, int first) {
  // Everything not named in the file actions is closed; the descriptors below `first` are
  // named here (the targets of dup2 actions are kept by the system anyway).
  for (int fd = 0; fd < first; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) posix_spawn_file_actions_addinherit_np(actions.get(), fd);
  }
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace tavo::platform::internal
