#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/child_launcher.h"
#include "platform/process_info.h"
#include "platform/subprocess.h"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

// Set by the launcher's preparation: how often it ran, and in which process.
int prepared_times = 0;
pid_t prepared_in = 0;
int prepared_for_mode = 0;

// Trivial child modes, run by this test binary re-executing itself.
const bool kRegistered = [] {
  register_launcher_preparation([] {
    ++prepared_times;
    prepared_in = getpid();
  });
  register_launcher_preparation([] { prepared_for_mode += 10; }, "test_prepared_for_mode");
  // Exit with the preparations they inherited (one each, ten for their mode's); 100 when they
  // ran in this process.
  auto inherited = [](ChildContext&) {
    return prepared_in == getpid() ? 100 : prepared_times + prepared_for_mode;
  };
  register_child_mode("test_prepared", inherited);
  register_child_mode("test_prepared_for_mode", inherited);
  // Writes the number of inputs and their total size into the shared integers, then sets
  // the parent's event.
  register_child_mode("test_echo", [](ChildContext& ctx) {
    int32_t total = 0;
    for (auto& in : ctx.inputs) total += static_cast<int32_t>(in.size());
    if (ctx.shared) {
      ctx.shared->set_result_flag(static_cast<int32_t>(ctx.inputs.size()));
      ctx.shared->set_child_state(total);
    }
    if (ctx.event) ctx.event->set();
    return ctx.inputs.size() == 3 && ctx.inputs[1].empty() ? 7 : 1;
  });
  // Starts a grandchild that writes its pid to the file named by the input, then sleeps.
  register_child_mode("test_tree", [](ChildContext& ctx) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::ofstream(ctx.inputs.at(0)) << grandchild << "\n";
    pause();
    return 0;
  });
  register_child_mode("test_lifeline", [](ChildContext& ctx) {
    ctx.wait_for_parent_exit();
    ctx.shared->set_result_flag(42);
    return 0;
  });
  // Stands for an action child: runs a command in a process group of its own, reports both
  // process ids into the file named by its input, and waits.
  register_child_mode("test_command_runner", [](ChildContext& ctx) {
    auto command = Subprocess::start({.argv = {"/bin/sleep", "300"}});
    if (!command.ok()) return 3;
    std::ofstream(ctx.inputs.at(0)) << getpid() << " " << (*command)->pid() << "\n";
    pause();
    return 0;
  });
  // Stands for the service: starts a command runner that must end with it, and waits.
  register_child_mode("test_parent", [](ChildContext& ctx) {
    ChildSpec spec{.mode = "test_command_runner", .inputs = ctx.inputs};
    spec.end_with_parent = true;
    auto child = start_child(spec);
    if (!child.ok()) return 3;
    pause();
    return 0;
  });
  return true;
}();

// The state letter and the parent of a process, from /proc (an empty state once it is gone).
struct ProcessStat {
  std::string state;
  pid_t parent = -1;
};

ProcessStat stat_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm;
  ProcessStat out;
  stat >> pid_field >> comm >> out.state >> out.parent;
  return out;
}

// Alive and not a zombie waiting to be collected by whoever inherited it.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 && stat_of(pid).state != "Z"; }

// A child that waits until its parent lets go of its lifeline, then writes 42 into `shared`.
StatusOr<std::unique_ptr<ChildProcess>> start_lifeline_child(std::shared_ptr<SharedInts> shared) {
  ChildSpec spec{.mode = "test_lifeline"};
  spec.shared = std::move(shared);
  spec.lifeline = true;
  return start_child(spec);
}

// Every case runs twice: children executed anew, and children forked by the launcher.
class ChildProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) return;
    auto launcher = start_child_launcher();
    if (!launcher.ok()) GTEST_SKIP() << launcher.message();
    launcher_ = *launcher;
  }
  void TearDown() override {
    if (launcher_ > 0) stop_child_launcher();
  }
  pid_t launcher_ = -1;
};

INSTANTIATE_TEST_SUITE_P(StartedBy, ChildProcessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Launcher" : "Execution"; });

TEST_P(ChildProcessTest, InputsSharedIntegersAndEventReachTheChild) {
  auto shared = SharedInts::create();
  ASSERT_TRUE(shared.ok()) << shared.message();
  InterProcessEvent event;
  std::string big(200 * 1024, 'x');  // larger than a pipe buffer
  ChildSpec spec{.mode = "test_echo", .inputs = {"{\"a\":1}", "", big}};
  spec.shared = *shared;
  spec.event = &event;
  auto child = start_child(spec);
  ASSERT_TRUE(child.ok()) << child.message();
  ASSERT_TRUE((*child)->wait_for(10s));
  EXPECT_EQ((*child)->exit_code(), 7);
  EXPECT_EQ((*shared)->result_flag(), 3);
  EXPECT_EQ((*shared)->child_state(), static_cast<int32_t>(7 + big.size()));
  EXPECT_TRUE(event.is_set());
}

TEST_P(ChildProcessTest, UnknownModeFailsWithoutRunningAnything) {
  auto child = start_child(ChildSpec{.mode = "no_such_mode"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->wait_for(10s));
  EXPECT_EQ((*child)->exit_code(), 2);
}

// A pause between looks ends when the child ends, and the next look finds it collected; a
// child that lives on lets the pause run out.
TEST_P(ChildProcessTest, AwaitEndReturnsOnceTheChildHasEndedAndNotBefore) {
  auto shared = SharedInts::create();
  ASSERT_TRUE(shared.ok());
  auto child = start_lifeline_child(*shared);
  ASSERT_TRUE(child.ok());
  (*child)->await_end(100ms);
  EXPECT_TRUE((*child)->is_alive());

  auto quick = start_child(ChildSpec{.mode = "no_such_mode"});
  ASSERT_TRUE(quick.ok());
  auto begin = std::chrono::steady_clock::now();
  (*quick)->await_end(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_FALSE((*quick)->is_alive());
  EXPECT_EQ((*quick)->exit_code(), 2);
}

TEST_P(ChildProcessTest, KillTreeEndsTheChildAndWhatItStarted) {
  char dir[] = "/tmp/tavo-child-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pid_file = std::string(dir) + "/pid";
  auto child = start_child(ChildSpec{.mode = "test_tree", .inputs = {pid_file}});
  ASSERT_TRUE(child.ok());
  pid_t grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> grandchild)) grandchild = 0;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_exists(grandchild));
  (*child)->kill_tree();
  EXPECT_FALSE((*child)->is_alive());
  EXPECT_EQ((*child)->exit_code(), 128 + SIGKILL);
  // The grandchild is not ours to reap; it is gone once init has collected it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !process_exists(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove_all(dir);
}

TEST_P(ChildProcessTest, LifelineEndsWhenTheParentLetsGo) {
  auto shared = SharedInts::create();
  ASSERT_TRUE(shared.ok());
  auto child = start_lifeline_child(*shared);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE((*child)->wait_for(200ms));  // waits while the parent holds the lifeline
  // Close our end of its lifeline, as the parent's death would.
  (*child)->keep_lifeline(UniqueFd());
  ASSERT_TRUE((*child)->wait_for(10s));
  EXPECT_EQ((*child)->exit_code(), 0);
  EXPECT_EQ((*shared)->result_flag(), 42);
}

TEST_P(ChildProcessTest, AChildEndsWithWhatItStartedWhenItsParentIsKilled) {
  char dir[] = "/tmp/tavo-child-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pid_file = std::string(dir) + "/pids";
  auto parent = start_child(ChildSpec{.mode = "test_parent", .inputs = {pid_file}});
  ASSERT_TRUE(parent.ok());
  pid_t runner = 0, command = 0;
  for (int i = 0; i < 1000 && command == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> runner >> command)) command = 0;
    if (command == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(command, 0);
  ASSERT_TRUE(process_exists(runner));
  ASSERT_TRUE(process_exists(command));

  ::kill((*parent)->pid(), SIGKILL);  // no chance to clean up
  ASSERT_TRUE((*parent)->wait_for(10s));
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !process_exists(runner) && !process_exists(command);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  if (!gone) {
    ::kill(runner, SIGKILL);
    ::kill(-command, SIGKILL);
  }
  std::filesystem::remove_all(dir);
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// A launched child looks like an executed one to tools; once the launcher is gone, a child it
// started is still seen to end, and new children are executed.
TEST(ChildLauncherTest, ChildrenLookExecutedAndOutliveTheLauncher) {
  auto launcher = start_child_launcher();
  if (!launcher.ok()) GTEST_SKIP() << launcher.message();
  auto shared = SharedInts::create();
  ASSERT_TRUE(shared.ok());
  auto launched = start_lifeline_child(*shared);
  ASSERT_TRUE(launched.ok()) << launched.message();
  pid_t pid = (*launched)->pid();
  EXPECT_EQ(stat_of(pid).parent, *launcher);
  EXPECT_EQ(getpgid(pid), pid);
  // The child writes it first thing after the fork.
  const std::string expected = executable_path().string() + " --tavo-child test_lifeline 1 0 0";
  for (int i = 0; i < 500 && command_line(pid) != expected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(command_line(pid), expected);

  stop_child_launcher();
  EXPECT_TRUE((*launched)->is_alive());
  (*launched)->kill_tree();
  EXPECT_FALSE((*launched)->is_alive());
  EXPECT_FALSE(process_exists(pid));

  auto executed = start_child(ChildSpec{.mode = "no_such_mode"});
  ASSERT_TRUE(executed.ok());
  EXPECT_EQ(stat_of((*executed)->pid()).parent, getpid());
  ASSERT_TRUE((*executed)->wait_for(10s));
  EXPECT_EQ((*executed)->exit_code(), 2);
}

// What the launcher prepares, it prepares once, before its first fork; executed children run
// without it.
TEST(ChildLauncherTest, LaunchedChildrenInheritWhatTheLauncherPreparedOnce) {
  auto launcher = start_child_launcher();
  if (!launcher.ok()) GTEST_SKIP() << launcher.message();
  // The preparation for a mode comes with its first child, and stays for every later one.
  const struct {
    const char* mode;
    int inherited;
  } starts[] = {{"test_prepared", 1},
                {"test_prepared", 1},
                {"test_prepared_for_mode", 11},
                {"test_prepared_for_mode", 11},
                {"test_prepared", 11}};
  for (const auto& start : starts) {
    auto launched = start_child(ChildSpec{.mode = start.mode});
    ASSERT_TRUE(launched.ok()) << launched.message();
    EXPECT_EQ(stat_of((*launched)->pid()).parent, *launcher);
    ASSERT_TRUE((*launched)->wait_for(10s));
    EXPECT_EQ((*launched)->exit_code(), start.inherited) << start.mode;
  }
  stop_child_launcher();
  auto executed = start_child(ChildSpec{.mode = "test_prepared"});
  ASSERT_TRUE(executed.ok());
  ASSERT_TRUE((*executed)->wait_for(10s));
  EXPECT_EQ((*executed)->exit_code(), 0);
}

TEST(InterProcessEventTest, StaysSetUntilCleared) {
  InterProcessEvent event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait_real(10ms));
  event.set();
  event.set();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait_real(10s));
  EXPECT_TRUE(event.is_set());
  event.clear();
  EXPECT_FALSE(event.is_set());
}

}  // namespace
}  // namespace tavo::platform
