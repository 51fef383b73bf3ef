/*
 * Runs a tool to its end under one deadline and returns its exit status with both output streams
 * as text. A single poll loop empties the two pipes together, because reading one to its end first
 * could leave the tool blocked on the other once that pipe is full. The time still left after both
 * streams close is what the tool gets to exit; if it runs out in either phase, the tool is killed
 * and an error returned.
 */
#include "platform/tool_runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/encoding.h"
#include "platform/subprocess.h"

namespace tavo::platform {

namespace {

struct Drain {
  UniqueFd fd;
  std::string* text;
  bool open = true;
};

}  // namespace

StatusOr<ToolRun> run_tool(const ToolCall& call) {
  if (call.argv.empty()) return Status::Error("no tool given");
  SubprocessSpec spec{
      .argv = call.argv, .capture_stdout = true, .capture_stderr = true, .stdin_pipe = true};
  auto started = Subprocess::start(spec);
  if (!started.ok()) {
    return Status::Error("cannot run " + call.argv[0] + ": " + started.message());
  }
  Subprocess& proc = **started;
  // A tool that reads its standard input sees the end at once instead of waiting for text.
  proc.close_stdin();

  ToolRun run;
  std::string out, err;
  Drain drains[2] = {{proc.take_stdout(), &out}, {proc.take_stderr(), &err}};
  auto deadline = std::chrono::steady_clock::now() + call.timeout;
  char buffer[16384];
  while (drains[0].open || drains[1].open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This also keeps a negative timeout from poll, which would wait without limit.
    if (left.count() <= 0) {
      proc.kill();
      // Collects the killed tool's exit, since it stays a zombie until a wait has seen its end.
      proc.wait_for(std::chrono::seconds(5));
      return Status::Error(call.argv[0] + " did not end within " +
                           std::to_string(call.timeout.count()) + " ms");
    }
    pollfd fds[2];
    nfds_t count = 0;
    Drain* by_slot[2];
    for (Drain& d : drains) {
      if (!d.open) continue;
      fds[count] = {d.fd.get(), POLLIN, 0};
      // Closed streams are left out, so a slot number need not match the index in drains; by_slot
      // leads back to the right one.
      by_slot[count++] = &d;
    }
    int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Status::Error(std::strerror(errno));
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may arrive alone, and only the read
      // returning 0 marks the stream closed.
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        by_slot[i]->open = false;
        continue;
      }
      std::string& text = *by_slot[i]->text;
      // With a limit of 100 and 90 bytes held, a read of 30 finds room for 10: those are kept and
      // truncated is set. Later reads find room 0 but still go on, so the tool never blocks on a
      // full pipe.
      std::size_t room = call.output_limit - std::min(call.output_limit, text.size());
      if (static_cast<std::size_t>(n) > room) run.truncated = true;
      text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  std::optional<int> status = proc.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    proc.kill();
    proc.wait_for(std::chrono::seconds(5));
    return Status::Error(call.argv[0] + " did not end within " +
                         std::to_string(call.timeout.count()) + " ms");
  }
  run.exit_status = *status;
  // Converted only once complete, because a read boundary can split a multi-byte character. The
  // limit therefore counts raw bytes, not converted ones.
  run.out = utf8_with_replacement(out);
  run.err = utf8_with_replacement(err);
  return run;
}

}  // namespace tavo::platform
