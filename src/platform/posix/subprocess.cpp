/*
 * Starts a program with posix_spawn, connects the requested standard streams to pipes, and lets
 * callers wait for it or kill it. Each Subprocess has a detached waiter thread that reaps the
 * program and publishes its status in the shared State, which wait_for, poll, reaped and kill read
 * under its lock. The input pipe has a mutex of its own, so a write to it does not hold up waiting
 * or killing.
 */
#include "platform/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/posix/pipe.h"
#include "platform/posix/sigpipe.h"
#include "platform/posix/spawn_util.h"
#include "platform/service_manager.h"

extern char** environ;

namespace tavo::platform {

// Shared with the waiter thread, which outlives this object when the program outlives it.
struct Subprocess::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;  // set once reaped
};

namespace {

// An exit code is returned as it is and a signal as its negative number: exit(3) gives 3, death by
// SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

Subprocess::Subprocess(pid_t pid) : pid_(pid), state_(std::make_shared<State>()) {
  // The waiter only observes the end (WNOWAIT) and reaps under the lock, so `kill` never
  // signals an id that has been given back to the system.
  std::thread([pid, state = state_] {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    std::lock_guard lock(state->mu);
    int status = 0;
    pid_t r;
    do {
      // Returns without delay although the lock is held, because waitid has already seen the
      // program end.
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // The status is set even if reaping failed, so that waiting callers are always released.
    state->status = r == pid ? decode_status(status) : -1;
    state->cv.notify_all();
  }).detach();
}

Subprocess::~Subprocess() = default;

StatusOr<std::unique_ptr<Subprocess>> Subprocess::start(const SubprocessSpec& spec) {
  if (spec.argv.empty()) return Status::Error("no program given");
  std::optional<internal::PipeEnds> in, out, err;
  if (spec.stdin_pipe && !(in = internal::open_pipe())) return Status::Error(std::strerror(errno));
  if (spec.capture_stdout && !(out = internal::open_pipe()))
    return Status::Error(std::strerror(errno));
  if (spec.capture_stderr && !(err = internal::open_pipe()))
    return Status::Error(std::strerror(errno));

  internal::SpawnActions actions;
  // dup2 leaves the copies at 0, 1 and 2 without close-on-exec, so they survive the exec while the
  // pipe's original descriptors do not.
  if (in) posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0);
  if (out) posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  if (err) posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  // Log files, sockets and the agent's own pipes stay with the agent.
  short close_flags = internal::close_descriptors_from(actions, 3);

  internal::SpawnAttr attr;
  short flags = attr.clean_signals() | close_flags;
  // Either way the program leads a process group whose id is its own pid, which kill relies on to
  // reach its children. setsid creates that group along with the session.
  if (spec.new_session || spec.outside_service) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(attr.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr.get(), flags);

  // argv points into these strings, so they have to live until posix_spawn returns.
  const std::vector<std::string> args =
      spec.outside_service ? outside_service_command(spec.argv, service_manager_facts())
                           : spec.argv;
  std::vector<char*> argv = internal::argument_vector(args);
  std::vector<char*> envp;
  // No environment given means the agent's own is passed on; one that is given but empty starts
  // the program with no variables at all.
  if (spec.environment) {
    for (const auto& e : *spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a usable path. It returns the error
  // number instead of setting errno.
  int rc = ::posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(),
                         spec.environment ? envp.data() : environ);
  if (rc != 0) return Status::Error(std::string(std::strerror(rc)) + ": '" + spec.argv[0] + "'");

  std::unique_ptr<Subprocess> proc(new Subprocess(pid));
  // Only the agent's ends are kept. The program's ends close when this function returns; an open
  // write end here would keep readers of its output from ever seeing the end.
  if (in) proc->stdin_ = std::move(in->write);
  if (out) proc->stdout_ = std::move(out->read);
  if (err) proc->stderr_ = std::move(err->read);
  return proc;
}

UniqueFd Subprocess::take_stdin() {
  std::lock_guard lock(stdin_mu_);
  return std::move(stdin_);
}

bool Subprocess::has_stdin() const {
  std::lock_guard lock(stdin_mu_);
  return stdin_.valid();
}

// The pipe is blocking, so this waits while the program leaves a full pipe unread, and close_stdin
// waits with it for the mutex. After an error, part of the text may already have been delivered.
Status Subprocess::write_stdin(std::string_view text) {
  std::lock_guard lock(stdin_mu_);
  if (!stdin_.valid()) return Status::Error("the program has no standard input pipe");
  // A program that has closed its input must not end the agent with SIGPIPE: the signal is
  // held back for this thread and a pending one is taken away again.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  internal::prepare_pipe_write(stdin_.get());
  Status result = Status::Ok();
  while (!text.empty()) {
    ssize_t n = ::write(stdin_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      if (e == EPIPE) internal::discard_sigpipe(pipe_set);
      result = Status::Error(std::strerror(e));
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Restored only after discard_sigpipe, or the pending signal would be delivered here.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

void Subprocess::close_stdin() {
  std::lock_guard lock(stdin_mu_);
  stdin_.reset();
}

// std::nullopt means the time ran out with the program not yet reaped. The status stays set, so
// later calls return it at once.
std::optional<int> Subprocess::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

std::optional<int> Subprocess::poll() {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

bool Subprocess::reaped() const {
  std::lock_guard lock(state_->mu);
  return state_->status.has_value();
}

// False once the program has been reaped, when its pid may belong to another process. The group is
// signalled first, then the program itself in case it has moved to another group. True does not
// mean it has ended yet; wait_for tells that.
bool Subprocess::kill() {
  std::lock_guard lock(state_->mu);
  if (state_->status) return false;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return true;
}

}  // namespace tavo::platform
