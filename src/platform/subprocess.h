// A program started on behalf of an action, with its standard streams as pipes where asked.
//
// The program leads a process group of its own (or, asynchronously started, a session of its
// own), inherits no descriptor of the agent but the three standard ones, and starts with
// default signal handling. It stays a zombie until `wait_for` or `poll` has seen its end, so
// its id cannot be reused while this object may still signal it.
//
//   SubprocessSpec spec{.argv = {"/bin/ls", "-l"}, .capture_stdout = true};
//   auto proc = Subprocess::start(spec);
//   UniqueFd out = (*proc)->take_stdout();
//   ... read `out` ...
//   std::optional<int> status = (*proc)->wait_for(std::chrono::seconds(60));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

struct SubprocessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path, not searched
  // Replaces the inherited environment ("NAME=value" entries) when given.
  std::optional<std::vector<std::string>> environment;
  bool capture_stdout = false;
  bool capture_stderr = false;
  bool stdin_pipe = false;
  bool new_session = false;  // detached: survives the agent
  // Detached from the agent's service as well, so that a stop or restart of the service leaves
  // it running (see platform/service_manager.h). Implies `new_session`.
  bool outside_service = false;
};

class Subprocess {
 public:
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Fails with the system's error text when the program cannot be started.
  static StatusOr<std::unique_ptr<Subprocess>> start(const SubprocessSpec& spec);

  pid_t pid() const { return pid_; }

  // The read ends of the captured streams (once each; invalid when not captured).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The write end of the standard input pipe, for a writer of its own (once; invalid when
  // there is none). `has_stdin` is false afterwards.
  UniqueFd take_stdin();
  bool has_stdin() const;
  // Writes all of `text` to the program's standard input.
  Status write_stdin(std::string_view text);
  void close_stdin();

  // The exit status once the program has ended: the exit code, or the negative signal
  // number. `wait_for` blocks up to `timeout`; `poll` does not block.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::optional<int> poll();
  bool reaped() const;

  // SIGKILL to the program and its process group while it has not been reaped; false when
  // it had already ended.
  bool kill();

 private:
  struct State;
  explicit Subprocess(pid_t pid);

  pid_t pid_;
  UniqueFd stdout_, stderr_;
  mutable std::mutex stdin_mu_;
  UniqueFd stdin_;
  std::shared_ptr<State> state_;
};

}  // namespace tavo::platform
