// The server's text for a running command's standard input, handed over without ever making
// the caller wait for the command: texts are queued and a thread of their own writes them as
// the command reads. The status sender carries them, and a command that does not read must not
// hold up its heartbeats or the server's kill.
//
//   StdinWriter input(process->take_stdin());
//   input.write("yes");   // returns at once
//   ... the command ends ...
//   input.stop();         // whatever is still queued is given up
//
// At most `max_pending` bytes wait; a text that does not fit any more is dropped whole, with a
// log line, and so is every text once the command has closed its input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace tavo::actions {

class StdinWriter {
 public:
  StdinWriter(platform::UniqueFd stdin_pipe, std::size_t max_pending);
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;
  ~StdinWriter();

  void write(std::string text);
  // Gives up what is still queued, closes the pipe and ends the thread.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavo::actions
