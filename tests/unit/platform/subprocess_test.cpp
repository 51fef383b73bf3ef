/*
 * Starts real programs, mostly small shell scripts, and checks exit statuses, stream capture,
 * descriptor inheritance, sessions and signals. The later tests take process identities from the
 * same children and kill whole trees through them. Waits carry time limits, so a child that hangs
 * fails a test instead of blocking it.
 */
#include "platform/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process_tree.h"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

// Reads until every holder of the write end has closed it, so a surviving grandchild would keep
// this waiting. A read error also ends the loop, and returns what came so far.
std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Returns null after recording the failure, so callers assert on the pointer before using it.
std::unique_ptr<Subprocess> start(SubprocessSpec spec) {
  auto p = Subprocess::start(spec);
  EXPECT_TRUE(p.ok()) << p.message();
  return p.ok() ? std::move(*p) : nullptr;
}

// A shell that sends itself SIGKILL, number 9, is reported as -9, which cannot be confused with an
// exit code.
TEST(SubprocessTest, ExitStatusIsTheCodeOrTheNegativeSignal) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", -9}, {"kill -TERM $$", -15}};
  for (const auto& c : cases) {
    auto p = start({.argv = {"/bin/sh", "-c", c.script}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_for(10s), c.status) << c.script;
  }
}

TEST(SubprocessTest, CapturesStreamsFeedsStdinAndInheritsNoOtherDescriptor) {
  // Descriptors without close-on-exec, as a library may leave them; a plain spawn leaks them.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // F_DUPFD takes the lowest free number from 50 up and leaves close-on-exec unset. Numbers this
  // high do not collide with those the child opens for itself.
  int high[2] = {::fcntl(fds[0], F_DUPFD, 50), ::fcntl(fds[1], F_DUPFD, 50)};
  ::close(fds[0]);
  ::close(fds[1]);
  auto p = start(
      {.argv = {"/bin/sh", "-c", "read line; echo \"out:$line\"; echo err >&2; ls /proc/self/fd"},
       .capture_stdout = true,
       .capture_stderr = true,
       .stdin_pipe = true});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->has_stdin());
  ASSERT_TRUE(p->write_stdin("hello\n").ok());
  p->close_stdin();
  // Draining stdout to its end before touching stderr works only because stderr gets a few bytes;
  // with more than a pipe holds, the child would block and neither side would go on.
  std::string out = read_all(p->take_stdout());
  EXPECT_EQ(read_all(p->take_stderr()), "err\n");
  EXPECT_EQ(p->wait_for(10s), 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(out.rfind("out:hello\n", 0), 0u) << out;
  for (int fd : high) {
    // The line breaks on both sides keep 50 from matching inside a longer number such as 150.
    EXPECT_EQ(out.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << out;
    ::close(fd);
  }
}

TEST(SubprocessTest, WritingToAProgramThatClosedItsInputFailsWithoutSigpipe) {
  // The shell closes its input but lives on for a moment, so the write meets a closed pipe and not
  // merely an ended process.
  auto p = start({.argv = {"/bin/sh", "-c", "exec 0<&-; sleep 0.2"}, .stdin_pipe = true});
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(100ms);
  // More than a pipe normally holds, so the write cannot succeed by resting in the buffer should
  // the shell close its input late.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(p->write_stdin(big).ok());  // the test process would die of SIGPIPE otherwise
  p->wait_for(10s);
}

TEST(SubprocessTest, StartFailureCarriesTheSystemText) {
  // Calls Subprocess::start directly, because the helper above would count the expected failure as
  // a test failure.
  auto p = Subprocess::start({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.message().find("No such file or directory"), std::string::npos) << p.message();
}

TEST(SubprocessTest, EnvironmentReplacesTheInheritedOne) {
  auto p =
      start({.argv = {"/usr/bin/env"}, .environment = {{"ONLY=this"}}, .capture_stdout = true});
  ASSERT_TRUE(p);
  // The whole output is compared, so one inherited variable too many fails the test.
  EXPECT_EQ(read_all(p->take_stdout()), "ONLY=this\n");
  p->wait_for(10s);
}

TEST(SubprocessTest, GroupsAndSessions) {
  auto grouped = start({.argv = {"/bin/sleep", "5"}});
  auto detached = start({.argv = {"/bin/sleep", "5"}, .new_session = true});
  ASSERT_TRUE(grouped && detached);
  EXPECT_EQ(::getpgid(grouped->pid()), grouped->pid());
  // By default the child leads its own process group but stays in the session of the test; only
  // new_session moves it out.
  EXPECT_NE(::getsid(grouped->pid()), grouped->pid());
  EXPECT_EQ(::getsid(detached->pid()), detached->pid());
  EXPECT_TRUE(grouped->kill());
  EXPECT_TRUE(detached->kill());
  EXPECT_EQ(grouped->wait_for(10s), -9);
  EXPECT_EQ(detached->wait_for(10s), -9);
  EXPECT_FALSE(grouped->kill());  // reaped: its id is no longer ours to signal
}

TEST(ProcessTreeTest, KillsEveryDescendantIncludingOnesThatLeftTheGroup) {
  // One child stays in the group, one moves to a session of its own.
  auto p = start({.argv = {"/bin/sh", "-c", "sleep 300 & setsid sleep 301 & wait"}});
  ASSERT_TRUE(p);
  std::vector<ProcessIdentity> tree;
  // The shell needs time to start both children, so the tree is read again until it holds the
  // shell and two sleeps, for about two seconds at most.
  for (int i = 0; i < 200 && tree.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    tree = process_and_descendants(p->pid());
  }
  ASSERT_EQ(tree.size(), 3u);
  // The root comes first in the list, ahead of its descendants.
  EXPECT_EQ(tree.front().pid, p->pid());
  auto left = kill_process_tree(tree, {.passes = 20, .pause = 50ms});
  EXPECT_TRUE(left.empty());
  for (const auto& id : tree) EXPECT_FALSE(process_identity(id.pid)) << id.pid;
  // Killing through the tree must leave the exit status for wait_for to collect.
  EXPECT_EQ(p->wait_for(10s), -9);
}

TEST(ProcessTreeTest, AReusedIdIsNotSignalled) {
  auto p = start({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(p);
  auto id = process_identity(p->pid());
  ASSERT_TRUE(id);
  // Same id but another start time, as a later process would have if the system gave it this
  // number again.
  ProcessIdentity other_process{id->pid, id->start_time + 1};
  // The start time does not match, so the answer is kGone and no signal is sent, which the wait
  // below confirms by timing out.
  EXPECT_EQ(signal_if_same(other_process, SIGKILL), SignalOutcome::kGone);
  EXPECT_FALSE(p->wait_for(100ms));  // still running
  EXPECT_EQ(signal_if_same(*id, SIGKILL), SignalOutcome::kSent);
  EXPECT_EQ(p->wait_for(10s), -9);
  EXPECT_FALSE(process_identity(id->pid));
  EXPECT_EQ(process_and_descendants(id->pid).size(), 1u);  // gone: the id alone
}

}  // namespace
}  // namespace tavo::platform
