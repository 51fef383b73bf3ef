/*
 * Runs a program to its end and hands back its exit code and captured output. The program is
 * looked up first, then started with its standard input closed, and a poll loop drains stdout and
 * stderr together until both end. One deadline, set after the start, covers the reading and the
 * wait for the exit; when it passes, the program is killed and the caller gets an error in place
 * of the partial output.
 */
#include "platform/command_runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/subprocess.h"

extern char** environ;

namespace tavo::platform {

namespace {

bool is_executable_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// An inherited entry gives way to an extra one of the same name: LANG=de with the extra LANG=C
// leaves just LANG=C.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Appends what the descriptor holds now; false at its end.
bool drain(int fd, std::string& into, std::size_t limit, bool& truncated) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // An interrupted read, or one that would block, keeps the stream open; other errors count as its
  // end.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Past the limit the bytes are still read but dropped, so the program does not block on a full
  // pipe. With limit 100 and 90 held, a read of 30 keeps 10 and sets truncated.
  std::size_t room = into.size() < limit ? limit - into.size() : 0;
  std::size_t keep = std::min(room, static_cast<std::size_t>(n));
  into.append(buf, keep);
  if (keep < static_cast<std::size_t>(n)) truncated = true;
  return true;
}

class SystemCommandRunner : public CommandRunner {
 public:
  StatusOr<CommandOutput> run(const CommandSpec& spec) override {
    if (spec.argv.empty()) return Status::Error("no program given");
    std::string program = find_program(spec.argv[0]);
    // find_program returns a name with a slash unchecked, so the check is needed here.
    if (program.empty() || !is_executable_file(program)) {
      return Status::Error("not found: " + spec.argv[0]);
    }
    SubprocessSpec sub{
        .argv = spec.argv, .capture_stdout = true, .capture_stderr = true, .stdin_pipe = true};
    sub.argv[0] = program;
    if (!spec.extra_environment.empty())
      sub.environment = merged_environment(spec.extra_environment);
    auto proc = Subprocess::start(sub);
    if (!proc.ok()) return proc.status();
    (*proc)->close_stdin();
    UniqueFd out = (*proc)->take_stdout();
    UniqueFd err = (*proc)->take_stderr();

    CommandOutput result;
    auto deadline = std::chrono::steady_clock::now() + spec.timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        (*proc)->kill();
        (*proc)->wait_for(std::chrono::seconds(5));
        return Status::Error("timed out after " + std::to_string(spec.timeout.count()) +
                             " ms: " + spec.argv[0]);
      }
      // poll skips a negative descriptor, so a finished stream no longer wakes the loop.
      pollfd fds[2] = {{out_open ? out.get() : -1, POLLIN, 0},
                       {err_open ? err.get() : -1, POLLIN, 0}};
      int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) continue;
      // Any event counts, not just POLLIN: a hangup alone must reach the read that reports the
      // end.
      if (out_open && fds[0].revents)
        out_open = drain(out.get(), result.stdout_text, spec.max_output, result.truncated);
      if (err_open && fds[1].revents)
        err_open = drain(err.get(), result.stderr_text, spec.max_output, result.truncated);
    }
    // Both streams are closed; a program that closed them early still gets the rest of its time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time may be used up by now; at least 1 ms is left to collect a program that has already
    // ended.
    auto status = (*proc)->wait_for(std::max(left, std::chrono::milliseconds(1)));
    if (!status) {
      (*proc)->kill();
      (*proc)->wait_for(std::chrono::seconds(5));
      return Status::Error("timed out after " + std::to_string(spec.timeout.count()) +
                           " ms: " + spec.argv[0]);
    }
    result.exit_code = *status;
    return result;
  }
};

}  // namespace

std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');) {
      // By convention an empty PATH entry means the work directory; it is skipped here.
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  // Searched after PATH, so they matter when PATH is unset or lacks them.
  for (const char* d :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    dirs.emplace_back(d);
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

std::shared_ptr<CommandRunner> system_command_runner() {
  static auto runner = std::make_shared<SystemCommandRunner>();
  return runner;
}

}  // namespace tavo::platform
