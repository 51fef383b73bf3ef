#include "platform/background_program.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptors.h"
#include "platform/posix/pipe.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tavo::platform {

namespace {

// What the two children report on the pipe: the program's id (from the intermediate child),
// then, only when the exec failed, its error (from the program's child).
bool read_exactly(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs in the program's own child, a copy of a multithreaded process: async-signal-safe calls
// only, everything else was prepared before the fork.
[[noreturn]] void become_program(char* const* argv, char* const* envp, int report,
                                 const std::vector<int>& inherited) {
  ::setsid();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Ignored signals would stay ignored across the exec.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every descriptor of the agent closes at the exec (the report pipe too, which tells the
  // parent the exec happened); one a library left without close-on-exec is closed here.
  for (int fd : inherited) {
    if (fd != report) ::close(fd);
  }
  ::execve(argv[0], argv, envp);
  int error = errno;
  [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

StatusOr<pid_t> start_background_program(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& environment) {
  if (argv.empty()) return Status::Error("no program given");
  // Outside the agent's service too, so that its stop or restart leaves the program running.
  const std::vector<std::string> command = outside_service_command(argv, service_manager_facts());
  std::vector<char*> args;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = environment ? envp.data() : environ;

  auto report = internal::open_pipe();
  if (!report) return Status::Error(std::strerror(errno));
  UniqueFd report_read = std::move(report->read), report_write = std::move(report->write);
  std::vector<int> inherited;
  for (int fd : open_descriptors()) {
    if (fd > 2 && !is_close_on_exec(fd)) inherited.push_back(fd);
  }

  // No handler of the agent may run in the children before the program's own defaults apply.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t program = ::fork();
    if (program == 0) become_program(args.data(), env, report_write.get(), inherited);
    pid_t reported = program > 0 ? program : -errno;
    [[maybe_unused]] auto n = ::write(report_write.get(), &reported, sizeof reported);
    ::_exit(0);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  report_write.reset();
  if (intermediate < 0) return Status::Error(std::strerror(fork_error));

  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t program = -1;
  if (!read_exactly(report_read.get(), &program, sizeof program)) {
    return Status::Error("the program could not be started: '" + argv[0] + "'");
  }
  if (program < 0) return Status::Error(std::strerror(-program));
  // End of the pipe without a word: the exec closed the program's end.
  int exec_error = 0;
  if (read_exactly(report_read.get(), &exec_error, sizeof exec_error)) {
    return Status::Error(std::string(std::strerror(exec_error)) + ": '" + argv[0] + "'");
  }
  return program;
}

}  // namespace tavo::platform
