#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/proc_stat.h"
#include "platform/process_tree.h"
#include "platform/subprocess.h"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// Running and not a zombie, judged from the whole stat content.
bool running(pid_t pid) {
  std::ifstream in(proc(pid) / "stat");
  std::stringstream content;
  content << in.rdbuf();
  auto s = internal::parse_proc_stat(content.str());
  return s && s->state != 'Z' && s->state != 'X';
}

// A command may name itself anything, so its name cannot be trusted to end a line.
TEST(ProcessTreeTest, FindsAndKillsADescendantWhoseNameHoldsALineBreakAndParentheses) {
  char pattern[] = "/tmp/tavo-names-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  fs::path odd = dir / "a\n) b (c";
  fs::copy_file("/bin/sleep", odd);
  fs::path pid_file = dir / "pid";
  // The descendant also leaves the process group, so only the tree reaches it.
  auto started =
      Subprocess::start({.argv = {"/bin/sh", "-c", "setsid \"$0\" 300 & echo $! > \"$1\"; wait",
                                  odd.string(), pid_file.string()}});
  ASSERT_TRUE(started.ok()) << started.message();
  auto& sh = *started;
  pid_t odd_pid = 0;
  std::error_code ec;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(pid_file);
    if (odd_pid == 0 && !(in >> odd_pid)) odd_pid = 0;
    if (odd_pid > 0 && fs::read_symlink(proc(odd_pid) / "exe", ec) == odd) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(odd_pid, 0);
  ASSERT_EQ(fs::read_symlink(proc(odd_pid) / "exe", ec), odd);

  auto tree = process_and_descendants(sh->pid());
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[1].pid, odd_pid);
  EXPECT_TRUE(kill_process_tree(tree, {.passes = 20, .pause = 50ms}).empty());
  EXPECT_EQ(sh->wait_for(10s), -9);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !running(odd_pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(odd_pid, SIGKILL);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo::platform
