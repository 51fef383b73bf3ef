#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/child_launcher.h"
#include "platform/posix/pipe.h"
#include "platform/posix/spawn_util.h"
#include "platform/process_info.h"
#include "platform/process_tree.h"

extern char** environ;

namespace tavo::platform {

namespace {

// Descriptor numbers in the child: the input pipe, then the shared integers and the setter end
// of the event, each when given, without gaps.
constexpr int kInputFd = 3;
constexpr uint32_t kEndOfInputs = 0xffffffffu;
constexpr uint32_t kMaxFrame = 64u << 20;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_frame_length(int fd, uint32_t len) {
  unsigned char b[4] = {static_cast<unsigned char>(len >> 24),
                        static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 8),
                        static_cast<unsigned char>(len)};
  return write_all(fd, b, 4);
}

std::optional<uint32_t> read_frame_length(int fd) {
  unsigned char b[4];
  if (!read_all(fd, b, 4)) return std::nullopt;
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A copy above the numbers the child uses, so the dup2 actions cannot collide.
UniqueFd high_copy(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 16)); }

std::mutex& modes_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, ChildMain>& modes() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

// Each with the mode before whose first child it runs ("" for the launcher's start).
std::vector<std::pair<std::string, std::function<void()>>>& launcher_preparations() {
  static std::vector<std::pair<std::string, std::function<void()>>> preparations;
  return preparations;
}

// Executes the agent as a child, its input pipe's reading end `input` becoming descriptor 3.
StatusOr<pid_t> spawn_child(const ChildSpec& spec, int input) {
  UniqueFd input_copy = high_copy(input);
  UniqueFd shared_copy, event_copy;
  internal::SpawnActions actions;
  int next_fd = kInputFd;
  posix_spawn_file_actions_adddup2(actions.get(), input_copy.get(), next_fd++);
  if (spec.shared) {
    shared_copy = high_copy(spec.shared->fd());
    posix_spawn_file_actions_adddup2(actions.get(), shared_copy.get(), next_fd++);
  }
  if (spec.event) {
    event_copy = high_copy(spec.event->setter_fd());
    posix_spawn_file_actions_adddup2(actions.get(), event_copy.get(), next_fd++);
  }
  // Log files, sockets, other children's pipes: nothing else of the agent's reaches the child.
  short close_flags = internal::close_descriptors_from(actions, next_fd);

  internal::SpawnAttr attr;
  short flags = attr.clean_signals();
  // A process group of its own: one kill reaches the child and all it started.
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(), flags | close_flags | POSIX_SPAWN_SETPGROUP);

  std::string exe = spec.executable.empty() ? executable_path().string() : spec.executable.string();
  std::vector<std::string> args = {exe,
                                   kChildArgument,
                                   spec.mode,
                                   spec.shared ? "1" : "0",
                                   spec.event ? "1" : "0",
                                   spec.end_with_parent ? "1" : "0"};
  std::vector<char*> argv = internal::argument_vector(args);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Status::Error(std::string("posix_spawn: ") + std::strerror(rc));
  return pid;
}

}  // namespace

StatusOr<std::unique_ptr<ChildProcess>> start_child(const ChildSpec& spec) {
  auto pipe = internal::open_pipe();
  if (!pipe) return Status::Error(errno_text("pipe"));
  UniqueFd read_end = std::move(pipe->read), write_end = std::move(pipe->write);

  // Forked by the launcher where there is one: the same child, started without executing.
  std::unique_ptr<ChildProcess> child;
  const bool asked_launcher = spec.executable.empty();
  if (asked_launcher) {
    internal::LaunchRequest request{.mode = spec.mode,
                                    .input_fd = read_end.get(),
                                    .shared_fd = spec.shared ? spec.shared->fd() : -1,
                                    .event_fd = spec.event ? spec.event->setter_fd() : -1,
                                    .end_with_parent = spec.end_with_parent};
    if (auto launched = internal::launch_child(request)) {
      child = std::make_unique<ChildProcess>(ChildProcess::Launched{}, launched->pid,
                                             std::move(launched->pidfd));
    }
  }
  if (!child) {
    if (asked_launcher) {
      // A launcher that failed may have handed this pipe to a child of its own before it did:
      // the executed child gets a pipe that no stray child can read its inputs from.
      pipe = internal::open_pipe();
      if (!pipe) return Status::Error(errno_text("pipe"));
      read_end = std::move(pipe->read);
      write_end = std::move(pipe->write);
    }
    auto spawned = spawn_child(spec, read_end.get());
    if (!spawned.ok()) return spawned.status();
    child = std::make_unique<ChildProcess>(*spawned, UniqueFd(),
                                           internal::open_process_descriptor(*spawned));
  }
  read_end.reset();

  for (const auto& input : spec.inputs) {
    if (input.size() >= kMaxFrame || !write_frame_length(write_end.get(), input.size()) ||
        !write_all(write_end.get(), input.data(), input.size())) {
      child->kill_tree();
      return Status::Error("unable to hand the inputs to the child process");
    }
  }
  if (!write_frame_length(write_end.get(), kEndOfInputs)) {
    child->kill_tree();
    return Status::Error("unable to hand the inputs to the child process");
  }
  if (spec.lifeline || spec.end_with_parent) {
    child->keep_lifeline(std::move(write_end));  // keeps the pipe open
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      lifeline_(std::move(other.lifeline_)),
      pidfd_(std::move(other.pidfd_)),
      launched_(other.launched_),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    lifeline_ = std::move(other.lifeline_);
    pidfd_ = std::move(other.pidfd_);
    launched_ = other.launched_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_ && is_alive()) kill_tree();
}

void ChildProcess::reap(int status) {
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_code_ = 128 + WTERMSIG(status);
  } else {
    exit_code_ = -1;
  }
}

// A launched child has ended: its status comes from the launcher, which reaps it at once.
void ChildProcess::collect_launched() {
  auto status = internal::launched_exit_status(pid_, kLaunchedStatusWait);
  if (status) {
    reap(*status);
  } else {
    exit_code_ = -1;  // the launcher is gone
  }
}

bool ChildProcess::is_alive() {
  if (exit_code_ || pid_ <= 0) return false;
  if (launched_) {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) == 0) return true;
    // Ended. Callers look under their own locks, so the launcher's report is not waited for:
    // until it comes (it follows at once) the child counts as not yet collected.
    if (auto status = internal::launched_exit_status(pid_, Millis(0))) {
      reap(*status);
      return false;
    }
    if (internal::child_launcher_running()) return true;
    exit_code_ = -1;  // the launcher is gone
    return false;
  }
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    reap(status);
  } else {
    exit_code_ = -1;  // already reaped elsewhere or not our child
  }
  return false;
}

bool ChildProcess::wait_for(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = Millis(1);
  while (is_alive()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    await_end(std::min(pause, std::chrono::duration_cast<Millis>(deadline - now) + Millis(1)));
    pause = std::min(pause * 2, Millis(50));
  }
  return true;
}

void ChildProcess::await_end(Millis timeout) const {
  if (!pidfd_.valid()) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd ended{pidfd_.get(), POLLIN, 0};
  int rc;
  while ((rc = ::poll(&ended, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    timeout = std::max(
        Millis(0), std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
  }
  if (rc > 0 && launched_) {
    // The launcher reports the status right after the end; is_alive takes it.
    internal::await_launched_exit(
        pid_, std::max(Millis(0), std::chrono::duration_cast<Millis>(
                                      deadline - std::chrono::steady_clock::now())));
  }
}

void ChildProcess::kill_tree() {
  if (pid_ <= 0 || exit_code_) return;
  // Programs an action started lead process groups (or sessions) of their own, so the
  // child's group alone does not reach them: its descendants are listed before it dies.
  auto descendants = process_and_descendants(pid_);
  descendants.erase(descendants.begin());
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  kill_process_tree(std::move(descendants), {.passes = 10, .pause = Millis(20)});
  if (launched_) {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    collect_launched();
  } else {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reap(status);
    } else {
      exit_code_ = -1;
    }
  }
  lifeline_.reset();
}

void ChildContext::wait_for_parent_exit() {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(lifeline.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

namespace {

// Ends this child, and what it started, once the parent process has gone: its end of the
// input pipe is then closed by the system, whichever way the parent ended. Works the same
// under every service manager, also one that stops only the service's main process.
void end_with_parent(int lifeline) {
  UniqueFd watched(::fcntl(lifeline, F_DUPFD_CLOEXEC, 0));
  std::thread([fd = std::move(watched)] {
    char buf[64];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    auto tree = process_and_descendants(::getpid());
    tree.erase(tree.begin());
    kill_process_tree(std::move(tree), {.passes = 10, .pause = Millis(20)});
    ::kill(0, SIGKILL);  // this child's process group, itself included
    ::_exit(128 + SIGKILL);
  }).detach();
}

}  // namespace

void register_child_mode(const std::string& mode, ChildMain main) {
  std::lock_guard lock(modes_mutex());
  modes()[mode] = std::move(main);
}

void register_launcher_preparation(std::function<void()> prepare, std::string before_mode) {
  std::lock_guard lock(modes_mutex());
  launcher_preparations().emplace_back(std::move(before_mode), std::move(prepare));
}

namespace internal {

void prepare_launcher_for(std::string_view mode) {
  auto& all = launcher_preparations();
  for (auto it = all.begin(); it != all.end();) {
    if (it->first != mode) {
      ++it;
      continue;
    }
    auto prepare = std::move(it->second);
    it = all.erase(it);
    prepare();
  }
}

}  // namespace internal

std::optional<int> dispatch_child_mode(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[1], kChildArgument) != 0) return std::nullopt;
  if (std::strcmp(argv[2], internal::kLauncherMode) == 0) {
    internal::prepare_launcher_for("");
    return internal::run_child_launcher(argc, argv);
  }
  ChildContext ctx;
  ctx.mode = argv[2];
  ctx.lifeline = UniqueFd(kInputFd);
  ::fcntl(kInputFd, F_SETFD, FD_CLOEXEC);
  for (;;) {
    auto len = read_frame_length(kInputFd);
    if (!len) {
      std::cerr << "child " << ctx.mode << ": inputs ended early\n";
      return 2;
    }
    if (*len == kEndOfInputs) break;
    if (*len >= kMaxFrame) return 2;
    std::string frame(*len, '\0');
    if (!read_all(kInputFd, frame.data(), frame.size())) return 2;
    ctx.inputs.push_back(std::move(frame));
  }
  int next_fd = kInputFd + 1;
  if (std::strcmp(argv[3], "1") == 0) {
    int fd = next_fd++;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto shared = SharedInts::attach(UniqueFd(fd));
    if (!shared.ok()) return 2;
    ctx.shared = *shared;
  }
  if (std::strcmp(argv[4], "1") == 0) {
    int fd = next_fd++;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ctx.event = std::make_unique<EventSetter>(UniqueFd(fd));
  }
  if (argc > 5 && std::strcmp(argv[5], "1") == 0) end_with_parent(kInputFd);
  ChildMain main;
  {
    std::lock_guard lock(modes_mutex());
    auto it = modes().find(ctx.mode);
    if (it == modes().end()) {
      std::cerr << "unknown child mode " << ctx.mode << "\n";
      return 2;
    }
    main = it->second;
  }
  return main(ctx);
}

}  // namespace tavo::platform
