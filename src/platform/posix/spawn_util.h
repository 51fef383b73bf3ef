// RAII wrappers for posix_spawn's attribute and file-action objects, and the signal set-up
// every program the agent starts gets. Private to the platform component.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace tavo::platform::internal {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

  // No blocked signals, and default handling of those the agent ignores or takes itself
  // (ignored signals would otherwise survive the exec). Returns the flags to add.
  short clean_signals() {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                    SIGTSTP, SIGTTIN, SIGTTOU}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }

 private:
  posix_spawnattr_t attr_;
};

// The argument vector of `args` for a spawn or exec call, ending in a null pointer; valid while
// `args` is.
inline std::vector<char*> argument_vector(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The started program gets no descriptor from `first` up, whatever flags the agent's copies
// carry (a library may have opened one without close-on-exec); those below are the standard
// streams and the ones the file actions put there. Returns the spawn flags this needs.
short close_descriptors_from(SpawnActions& actions, int first);

}  // namespace tavo::platform::internal
