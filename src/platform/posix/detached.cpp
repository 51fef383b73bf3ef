/*
 * Starts a program in a session of its own and returns without waiting for its result. The path
 * must be absolute, since posix_spawn does no PATH search; an error covers a failed start, not a
 * later failure of the program.
 */
#include "platform/detached.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/posix/spawn_util.h"

extern char** environ;

namespace tavo::platform {

Status run_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Status::Error("run_detached needs an absolute program path");
  }
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  internal::SpawnActions actions;
  short close_flags = internal::close_descriptors_from(actions, 3);
  internal::SpawnAttr attr;
  short flags = attr.clean_signals() | close_flags | POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr.get(), flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, raw[0], actions.get(), attr.get(), raw.data(), environ);
  if (rc != 0)
    return Status::Error(std::string("unable to start ") + argv[0] + ": " + std::strerror(rc));
  // Without a wait the ended child would stay a zombie; the thread holds a copy of the pid, so it
  // can outlive this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status::Ok();
}

}  // namespace tavo::platform
