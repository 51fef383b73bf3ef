#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/posix/pipe.h"
#include "platform/posix/spawn_util.h"

namespace tavo::platform::internal {

std::optional<PipeEnds> open_pipe(bool nonblocking) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return std::nullopt;
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

short close_descriptors_from(SpawnActions& actions, int first) {
  // glibc carries this out with close_range in the new process, falling back to a walk over
  // /proc/self/fd.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), first);
  return 0;
}

}  // namespace tavo::platform::internal
