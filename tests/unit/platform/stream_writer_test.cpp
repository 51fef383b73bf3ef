/*
 * Drives StreamWriter over a real pipe through its three outcomes: a short write when room runs
 * out, 0 after stop(), and -1 with errno when the reader is gone.
 */
#include "platform/stream_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  // Close-on-exec keeps both ends out of child processes; a read end held elsewhere would prevent
  // EPIPE.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end, write_end;
};

TEST(StreamWriterTest, WritesWhatFitsAndStopEndsAWaitForRoom) {
  Pipe pipe;
  StreamWriter writer(std::move(pipe.write_end));
  const std::string text(1 << 20, 'a');  // more than any pipe holds
  ssize_t first = writer.write_some(text.data(), text.size());
  ASSERT_GT(first, 0);
  EXPECT_LT(first, static_cast<ssize_t>(text.size()));
  // Nothing drains the pipe, so after the short write even a single byte has to wait.
  auto waiting = std::async(std::launch::async, [&] { return writer.write_some(text.data(), 1); });
  // Only a guard against hanging for good.
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  writer.stop();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
}

TEST(StreamWriterTest, AReaderThatIsGoneGivesEpipeNotASignal) {
  Pipe pipe;
  StreamWriter writer(std::move(pipe.write_end));
  // This is the only read end, so closing it leaves the pipe without a reader.
  pipe.read_end.reset();
  EXPECT_EQ(writer.write_some("x", 1), -1);  // the test process would die of SIGPIPE otherwise
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace tavo::platform
