#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/child_process.h"
#include "platform/process_info.h"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const bool kRegistered = [] {
  // A trivial child for the one below.
  register_child_mode("test_exit_5", [](ChildContext&) { return 5; });
  // Replaces its own executable the way a package upgrade does (a new file renamed over the
  // old name), then starts a child of its own as the service starts action children.
  register_child_mode("test_replace_self", [](ChildContext& ctx) {
    fs::path exe = ctx.inputs.at(0);
    fs::path next = exe.string() + ".new";
    std::error_code ec;
    fs::copy_file(exe, next, ec);
    if (!ec) fs::rename(next, exe, ec);
    if (ec) return 10;
    auto child = start_child(ChildSpec{.mode = "test_exit_5"});
    if (!child.ok()) return 11;
    if (!(*child)->wait_for(10s)) return 12;
    return (*child)->exit_code() == 5 ? 0 : 13;
  });
  return true;
}();

TEST(ExecutablePathTest, ChildrenStillStartAfterTheExecutableWasReplaced) {
  char pattern[] = "/tmp/tavo-exe-XXXXXX";
  fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "bin");
  fs::path copy = root / "bin" / "agent";
  fs::copy_file(executable_path(), copy);
  auto child = start_child(
      ChildSpec{.mode = "test_replace_self", .inputs = {copy.string()}, .executable = copy});
  ASSERT_TRUE(child.ok()) << child.message();
  ASSERT_TRUE((*child)->wait_for(30s));
  EXPECT_EQ((*child)->exit_code(), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavo::platform
