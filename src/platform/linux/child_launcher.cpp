#include "platform/child_launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/posix/spawn_util.h"
#include "platform/process_info.h"

extern char** environ;

namespace tavo::platform {

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// The launcher's end of its socket with the service.
constexpr int kSocketFd = 3;
// Room in the launcher's command line for the longest child command line written over it.
constexpr size_t kCommandLineRoom = 48;
constexpr auto kReplyTimeout = std::chrono::seconds(5);

// What the service asks for; the descriptors travel beside it, in this order.
struct Request {
  std::uint32_t flags = 0;
  char mode[64] = {};
  char cwd[PATH_MAX] = {};
};
constexpr std::uint32_t kShared = 1, kEvent = 2, kEndWithParent = 4;

// What the launcher tells: a child started (pid, or -1 and errno in `value`, its process
// descriptor beside it), or a child ended (pid, its wait status in `value`).
struct Reply {
  std::uint32_t kind = 0;
  std::int32_t pid = -1;
  std::int32_t value = 0;
};
constexpr std::uint32_t kStarted = 1, kEnded = 2;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_message(int sock, const void* data, size_t size, const std::vector<int>& fds) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

// One message and the descriptors that came with it (close-on-exec); 0 at end of stream.
ssize_t receive_message(int sock, void* data, size_t size, std::vector<UniqueFd>& fds) {
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); n >= 0 && cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  if (n >= 0 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// ------------------------------------------------------------------ the service's side

class LauncherClient {
 public:
  static LauncherClient& instance() {
    static auto* client = new LauncherClient;  // never destroyed: its thread may outlive main
    return *client;
  }

  StatusOr<pid_t> start() {
    std::lock_guard request(request_mu_);
    if (pid_ > 0) return pid_;
    if (kUnderThreadSanitizer) {
      return Status::Error(
          "child launcher: not used under ThreadSanitizer, which forbids "
          "threads in a process forked from one that has them");
    }
    const std::string exe = executable_path().string();
    if (::stat(exe.c_str(), &exe_) != 0) {
      return Status::Error("child launcher: " + exe + ": " + std::strerror(errno));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return Status::Error(std::string("child launcher: socketpair: ") + std::strerror(errno));
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);

    internal::SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), kSocketFd);
    short close_flags = internal::close_descriptors_from(actions, kSocketFd + 1);
    internal::SpawnAttr attr;
    short flags = attr.clean_signals();
    posix_spawnattr_setflags(attr.get(), flags | close_flags);
    std::string room(kCommandLineRoom, ' ');
    std::vector<std::string> args = {exe, kChildArgument, internal::kLauncherMode, "0", "0", "0",
                                     room};
    std::vector<char*> argv = internal::argument_vector(args);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) return Status::Error(std::string("child launcher: ") + std::strerror(rc));
    {
      std::lock_guard lock(mu_);
      socket_ = std::move(ours);
      pid_ = pid;
      running_ = true;
    }
    // The reader takes no signal: a stop request must reach the thread that waits for it, also
    // when the launcher was started before the service blocked the signals it takes itself.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    reader_ = std::thread([this, fd = socket_.get(), pid] { read_replies(fd, pid); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return pid;
  }

  void stop() {
    std::unique_lock request(request_mu_);
    if (pid_ <= 0) return;
    ::shutdown(socket_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    socket_.reset();
    pid_ = -1;
    exits_.clear();
  }

  std::optional<internal::LaunchedChild> launch(const internal::LaunchRequest& spec) {
    std::lock_guard request(request_mu_);
    {
      std::lock_guard lock(mu_);
      if (!running_) return std::nullopt;
    }
    // After an update the file holds another program: its children are executed from it.
    struct stat now {};
    if (::stat(executable_path().c_str(), &now) != 0 || !same_file(now, exe_)) return std::nullopt;

    Request req;
    if (spec.mode.size() >= sizeof req.mode) return std::nullopt;
    std::memcpy(req.mode, spec.mode.data(), spec.mode.size());
    if (!::getcwd(req.cwd, sizeof req.cwd)) req.cwd[0] = '\0';
    std::vector<int> fds = {spec.input_fd};
    if (spec.shared_fd >= 0) {
      req.flags |= kShared;
      fds.push_back(spec.shared_fd);
    }
    if (spec.event_fd >= 0) {
      req.flags |= kEvent;
      fds.push_back(spec.event_fd);
    }
    if (spec.end_with_parent) req.flags |= kEndWithParent;

    {
      std::lock_guard lock(mu_);
      started_.reset();
      started_pidfd_.reset();
    }
    // Sent without holding what the reader thread needs, so that it can take the launcher's
    // reports meanwhile; one request at a time, so the next answer is this request's.
    if (!send_message(socket_.get(), &req, sizeof req, fds)) return std::nullopt;
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kReplyTimeout, [this] { return started_ || !running_; })) {
      // A launcher that does not answer is of no use: later answers could not be matched.
      running_ = false;
      ::shutdown(socket_.get(), SHUT_RDWR);
      return std::nullopt;
    }
    if (!started_ || started_->pid <= 0 || !started_pidfd_.valid()) {
      // No child came of it: one that could not be forked or watched. Children are executed
      // from now on rather than asked for again each time.
      if (started_ && started_->pid > 0) ::kill(started_->pid, SIGKILL);
      running_ = false;
      ::shutdown(socket_.get(), SHUT_RDWR);
      return std::nullopt;
    }
    return internal::LaunchedChild{started_->pid, std::move(started_pidfd_)};
  }

  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  void await_exit(pid_t pid, Millis timeout) {
    std::unique_lock lock(mu_);
    wait_for_report(lock, pid, timeout);
  }

  std::optional<int> exit_status(pid_t pid, Millis timeout) {
    std::unique_lock lock(mu_);
    wait_for_report(lock, pid, timeout);
    auto it = exits_.find(pid);
    if (it == exits_.end()) return std::nullopt;
    int status = it->second;
    exits_.erase(it);
    return status;
  }

 private:
  // Until the launcher reports the child's exit, stops answering, or the time is up.
  void wait_for_report(std::unique_lock<std::mutex>& lock, pid_t pid, Millis timeout) {
    cv_.wait_for(lock, timeout, [&] { return exits_.contains(pid) || !running_; });
  }

  void read_replies(int fd, pid_t launcher) {
    for (;;) {
      Reply reply;
      std::vector<UniqueFd> fds;
      ssize_t n = receive_message(fd, &reply, sizeof reply, fds);
      if (n <= 0 && !(n < 0 && errno == EMSGSIZE)) break;
      if (n != sizeof reply) continue;
      std::lock_guard lock(mu_);
      if (reply.kind == kStarted) {
        started_ = reply;
        if (!fds.empty()) started_pidfd_ = std::move(fds.front());
      } else if (reply.kind == kEnded) {
        exits_[reply.pid] = reply.value;
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      running_ = false;
      cv_.notify_all();
    }
    int status = 0;
    while (::waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::mutex request_mu_;  // one start, stop or launch at a time
  std::mutex mu_;          // what the reader thread fills in
  std::condition_variable cv_;
  UniqueFd socket_;
  pid_t pid_ = -1;
  bool running_ = false;
  struct stat exe_ {};
  std::optional<Reply> started_;
  UniqueFd started_pidfd_;
  std::map<pid_t, int> exits_;
  std::thread reader_;
};

// ------------------------------------------------------------------ the launcher's side

// Writes the child's command line over the launcher's, which was started with room to spare.
void write_command_line(char** argv, int argc, const std::vector<std::string>& args) {
  char* begin = argv[0];
  char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  size_t need = 0;
  for (const auto& a : args) need += a.size() + 1;
  if (need > static_cast<size_t>(end - begin)) return;
  char* p = begin;
  for (const auto& a : args) {
    std::memcpy(p, a.c_str(), a.size() + 1);
    p += a.size() + 1;
  }
  std::memset(p, 0, static_cast<size_t>(end - p));
}

// In the forked child: becomes what an executed child is at the start of main, then runs it.
[[noreturn]] void become_child(const Request& req, std::vector<UniqueFd>& received, int argc,
                               char** argv) {
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                  SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Above the numbers the child uses first, so the copies below cannot collide.
  std::vector<int> high;
  for (auto& fd : received) high.push_back(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 16));
  // Close-on-exec already, as the child makes them anyway: no program it runs inherits them.
  int next = kSocketFd;  // the input pipe takes the socket's place
  for (int fd : high) {
    if (fd < 0 || ::dup3(fd, next++, O_CLOEXEC) < 0) ::_exit(2);
  }
  ::syscall(SYS_close_range, next, ~0U, 0);
  if (req.cwd[0] != '\0' && ::chdir(req.cwd) != 0) ::_exit(2);

  std::vector<std::string> args = {argv[0],
                                   kChildArgument,
                                   std::string(req.mode, strnlen(req.mode, sizeof req.mode)),
                                   (req.flags & kShared) ? "1" : "0",
                                   (req.flags & kEvent) ? "1" : "0",
                                   (req.flags & kEndWithParent) ? "1" : "0"};
  write_command_line(argv, argc, args);
  std::vector<char*> child_argv = internal::argument_vector(args);
  auto code = dispatch_child_mode(static_cast<int>(args.size()), child_argv.data());
  std::exit(code.value_or(2));
}

void report_ended_children() {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    Reply reply{kEnded, pid, status};
    send_message(kSocketFd, &reply, sizeof reply, {});
  }
}

}  // namespace

StatusOr<pid_t> start_child_launcher() { return LauncherClient::instance().start(); }

void stop_child_launcher() { LauncherClient::instance().stop(); }

namespace internal {

std::optional<LaunchedChild> launch_child(const LaunchRequest& request) {
  return LauncherClient::instance().launch(request);
}

std::optional<int> launched_exit_status(pid_t pid, Millis timeout) {
  return LauncherClient::instance().exit_status(pid, timeout);
}

void await_launched_exit(pid_t pid, Millis timeout) {
  LauncherClient::instance().await_exit(pid, timeout);
}

UniqueFd open_process_descriptor(pid_t pid) { return UniqueFd(open_pidfd(pid)); }

bool child_launcher_running() { return LauncherClient::instance().running(); }

int run_child_launcher(int argc, char** argv) {
  ::fcntl(kSocketFd, F_SETFD, FD_CLOEXEC);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &children, nullptr);
  UniqueFd ended(::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!ended.valid()) return 1;
  for (;;) {
    // Between two requests the launcher only waits.
    release_idle_memory();
    pollfd watched[2] = {{kSocketFd, POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (watched[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(ended.get(), &info, sizeof info) > 0) {
      }
      report_ended_children();
    }
    if (watched[0].revents == 0) continue;
    Request req;
    std::vector<UniqueFd> received;
    ssize_t n = receive_message(kSocketFd, &req, sizeof req, received);
    if (n == 0 || (n < 0 && errno != EMSGSIZE && errno != EAGAIN)) return 0;  // the service left
    if (n != sizeof req || received.empty()) continue;
    req.mode[sizeof req.mode - 1] = '\0';
    prepare_launcher_for(req.mode);
    pid_t pid = ::fork();
    if (pid == 0) become_child(req, received, argc, argv);
    // The child does the same first thing: whichever runs first, its group is its own before
    // the service can send a kill to it.
    if (pid > 0) ::setpgid(pid, pid);
    Reply reply{kStarted, pid, pid < 0 ? errno : 0};
    // Taken before the child can be reaped, so it names this child and no other.
    UniqueFd pidfd(pid > 0 ? open_pidfd(pid) : -1);
    if (pid > 0 && !pidfd.valid()) {
      // A child the service could not watch (a kernel without process descriptors): it goes
      // before it has read anything, and the service executes its children instead.
      reply = Reply{kStarted, -1, errno};
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    std::vector<int> fds;
    if (pidfd.valid()) fds.push_back(pidfd.get());
    if (!send_message(kSocketFd, &reply, sizeof reply, fds)) return 0;
  }
}

}  // namespace internal

}  // namespace tavo::platform
