// Running a system tool to read what it prints: the one road by which collectors start
// programs. Arguments go as a list (never through a shell), every run has a time-out, and the
// output kept is bounded, so a tool that hangs or floods cannot stall or bloat the agent.
//
//   auto runner = system_command_runner();
//   auto out = runner->run({.argv = {"lsblk", "--json"}, .timeout = std::chrono::seconds(10)});
//   if (out.ok() && out->exit_code == 0) parse(out->stdout_text);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavo::platform {

struct CommandSpec {
  // argv[0] is a path or a bare name searched in PATH and the usual system directories.
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bytes kept of each stream; the rest is read and dropped so the tool never blocks on a pipe.
  std::size_t max_output = 32u << 20;
  // "NAME=value" entries added to (or replacing in) the agent's environment.
  std::vector<std::string> extra_environment;
};

struct CommandOutput {
  int exit_code = 0;  // the exit code, or the negative signal number
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;  // a stream gave more than `max_output`
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Fails when the program is missing or cannot start ("not found: NAME"), or when it ran past
  // its time-out ("timed out after N ms: NAME"; it is killed with its process group). A program
  // that ran to its end is a success whatever its exit code.
  virtual StatusOr<CommandOutput> run(const CommandSpec& spec) = 0;
};

// Runs programs on this machine; standard input is empty.
std::shared_ptr<CommandRunner> system_command_runner();

// The absolute path of a bare program name (PATH, then /usr/sbin, /sbin, /usr/bin, /bin), or
// empty text when there is none; a name with a "/" is returned as it is.
std::string find_program(const std::string& name);

}  // namespace tavo::platform
