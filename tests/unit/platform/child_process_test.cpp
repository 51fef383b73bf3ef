#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/subprocess.h"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

// Trivial child modes, run by this test binary re-executing itself.
const bool kRegistered = [] {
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

// Alive and not a zombie waiting to be collected by whoever inherited it.
bool process_exists(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state != "Z";
}

TEST(ChildProcessTest, InputsSharedIntegersAndEventReachTheChild) {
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

TEST(ChildProcessTest, UnknownModeFailsWithoutRunningAnything) {
  auto child = start_child(ChildSpec{.mode = "no_such_mode"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->wait_for(10s));
  EXPECT_EQ((*child)->exit_code(), 2);
}

TEST(ChildProcessTest, KillTreeEndsTheChildAndWhatItStarted) {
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

TEST(ChildProcessTest, LifelineEndsWhenTheParentLetsGo) {
  auto shared = SharedInts::create();
  ASSERT_TRUE(shared.ok());
  ChildSpec spec{.mode = "test_lifeline"};
  spec.shared = *shared;
  spec.lifeline = true;
  auto child = start_child(spec);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE((*child)->wait_for(200ms));  // waits while the parent holds the lifeline
  // Forget the child and close our end of its lifeline, as the parent's death would.
  ChildProcess handle = std::move(**child);
  pid_t pid = handle.pid();
  handle = ChildProcess(-1, UniqueFd());
  ChildProcess waiter(pid, UniqueFd());
  ASSERT_TRUE(waiter.wait_for(10s));
  EXPECT_EQ(waiter.exit_code(), 0);
  EXPECT_EQ((*shared)->result_flag(), 42);
}

TEST(ChildProcessTest, AChildEndsWithWhatItStartedWhenItsParentIsKilled) {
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
