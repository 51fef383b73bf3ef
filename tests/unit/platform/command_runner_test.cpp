/*
 * Runs real programs through the shared runner and checks what comes back. A tool that ends by
 * itself gives an ok result even when its exit code is not zero, while one that is missing or runs
 * too long gives a failed result whose message names it.
 */
#include "platform/command_runner.h"

#include <gtest/gtest.h>

namespace tavo::platform {
namespace {

using std::chrono::milliseconds;

TEST(CommandRunnerTest, ArgumentsGoAsAListAndBothStreamsAreRead) {
  // The second "sh" becomes $0, so "$@" holds the last two arguments and printf repeats its format
  // for each; joining them into one command line would split "a b" and expand $HOME.
  auto out = system_command_runner()->run(
      {.argv = {"sh", "-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "a b", "$HOME;x"}});
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(out->stdout_text, "a b|$HOME;x|");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->truncated);
}

TEST(CommandRunnerTest, OutputBeyondTheLimitIsDroppedWhileTheToolRunsToItsEnd) {
  // 300000 bytes overfill a default Linux pipe, so if the runner stopped reading at 1000 and kept
  // the pipe open, head would block and "done" would never appear.
  auto out = system_command_runner()->run(
      {.argv = {"sh", "-c", "head -c 300000 /dev/zero; echo done >&2"}, .max_output = 1000});
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(out->stdout_text.size(), 1000u);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->stderr_text, "done\n");
  EXPECT_EQ(out->exit_code, 0);
}

TEST(CommandRunnerTest, AToolPastItsTimeOutIsKilled) {
  auto out = system_command_runner()->run({.argv = {"sleep", "30"}, .timeout = milliseconds(200)});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message(), "timed out after 200 ms: sleep");
}

TEST(CommandRunnerTest, AMissingToolFails) {
  auto out = system_command_runner()->run({.argv = {"no-such-tool-for-tavo"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message(), "not found: no-such-tool-for-tavo");
}

TEST(CommandRunnerTest, ExtraEnvironmentIsAddedAndReplaces) {
  ::setenv("TAVO_RUNNER_TEST", "old", 1);
  auto out = system_command_runner()->run(
      {.argv = {"sh", "-c", "echo $TAVO_RUNNER_TEST $DEBIAN_FRONTEND; cat"},
       .extra_environment = {"TAVO_RUNNER_TEST=new", "DEBIAN_FRONTEND=noninteractive"}});
  ::unsetenv("TAVO_RUNNER_TEST");
  ASSERT_TRUE(out.ok());
  // Standard input is empty, so a tool that reads it ends.
  EXPECT_EQ(out->stdout_text, "new noninteractive\n");
}

}  // namespace
}  // namespace tavo::platform
