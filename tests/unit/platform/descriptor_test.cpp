#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/descriptors.h"
#include "platform/detached.h"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const bool kRegistered = [] {
  // Writes the descriptors it has into the file named by its first input, then uses what it
  // was given, so a misnumbered descriptor shows as well as a leaked one.
  register_child_mode("test_fds", [](ChildContext& ctx) {
    auto fds = open_descriptors();
    {
      std::ofstream out(ctx.inputs.at(0));
      for (int fd : fds) out << fd << " ";
    }
    if (ctx.shared) ctx.shared->set_result_flag(99);
    if (ctx.event && !ctx.event->set()) return 3;
    return 0;
  });
  return true;
}();

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/tavo-fds-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A descriptor without close-on-exec, as a library or a careless open leaves one; placed
// high so that it cannot be mistaken for one the child is given.
struct LeakedDescriptor {
  LeakedDescriptor() {
    int fd = ::open("/dev/null", O_RDONLY);
    number = ::fcntl(fd, F_DUPFD, 40);
    ::close(fd);
  }
  ~LeakedDescriptor() { ::close(number); }
  int number;
};

std::vector<int> read_numbers(const fs::path& file) {
  std::ifstream in(file);
  std::vector<int> out;
  for (int n; in >> n;) out.push_back(n);
  return out;
}

TEST(DescriptorTest, AChildHasOnlyTheDescriptorsItIsGiven) {
  LeakedDescriptor leaked;
  ASSERT_FALSE(is_close_on_exec(leaked.number));
  TempDir dir;
  struct Case {
    bool shared, event;
    std::vector<int> expected;  // above the standard streams
  } cases[] = {
      {false, false, {3}}, {true, false, {3, 4}}, {false, true, {3, 4}}, {true, true, {3, 4, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shared " << c.shared << " event " << c.event);
    fs::path out = dir.path / "fds";
    fs::remove(out);
    ChildSpec spec{.mode = "test_fds", .inputs = {out.string()}};
    auto shared = SharedInts::create();
    ASSERT_TRUE(shared.ok());
    if (c.shared) spec.shared = *shared;
    InterProcessEvent event;
    if (c.event) spec.event = &event;
    auto child = start_child(spec);
    ASSERT_TRUE(child.ok()) << child.message();
    ASSERT_TRUE((*child)->wait_for(10s));
    EXPECT_EQ((*child)->exit_code(), 0);
    auto fds = read_numbers(out);
    std::erase_if(fds, [](int fd) { return fd <= 2; });
    EXPECT_EQ(fds, c.expected);
    EXPECT_EQ((*shared)->result_flag(), c.shared ? 99 : 0);
    EXPECT_EQ(event.is_set(), c.event);
  }
}

TEST(DescriptorTest, ADetachedCommandInheritsOnlyTheStandardStreams) {
  LeakedDescriptor leaked;
  TempDir dir;
  fs::path out = dir.path / "seen";
  std::string script =
      "if [ -e /dev/fd/" + std::to_string(leaked.number) +
      " ]; then echo leaked; else echo clean; fi > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"";
  ASSERT_TRUE(run_detached({"/bin/sh", "-c", script, out.string()}).ok());
  std::string seen;
  for (int i = 0; i < 1000 && seen.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    in >> seen;
  }
  EXPECT_EQ(seen, "clean");
}

}  // namespace
}  // namespace tavo::platform
