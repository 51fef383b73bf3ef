/*
 * Wraps what belongs to the process as a whole: its id, its environment and its signals. The
 * SIGTERM from ask_this_process_to_end reaches the thread that call_on_stop_request starts, if
 * that was called, whereas the SIGKILL from kill_this_process cannot be caught or blocked.
 */
#include "platform/this_process.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace tavo::platform {

int current_process_id() { return static_cast<int>(::getpid()); }

void set_environment_variable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment_variable(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Threads inherit the signal mask of their creator, so call this before others start: a thread
// that leaves these signals unblocked could receive one, and its default action ends the process.
// The callback runs on an ordinary thread, not in a signal handler, so it may lock and allocate;
// it is called again for each further signal.
void call_on_stop_request(std::function<void(int request)> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_stop = std::move(on_stop)]() mutable {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) on_stop(sig);
  }).detach();
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void ask_this_process_to_end() { ::kill(::getpid(), SIGTERM); }

void kill_this_process() { ::kill(::getpid(), SIGKILL); }

}  // namespace tavo::platform
