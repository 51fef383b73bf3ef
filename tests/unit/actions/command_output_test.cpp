/*
 * Follows a command's output from raw bytes to lines and a bounded queue, and the status updates
 * that carry text to the server and bring back input or a kill. The splitter and the queue are
 * tested on plain strings, the reader on real pipes. The update tests send through a fake
 * transport that hands out prepared answers in order, and most of them act on real child
 * processes. The kill callback and its counter belong to the whole test process, not to one test,
 * so kills in different tests share them.
 */
#include "actions/command_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_tree.h"
#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::fake_server_config;
using test_support::FakeTransport;
using test_support::ok_result;
using test_support::SignedServerTest;
using test_support::TempDir;

// All chunks go through one splitter, because a line end or a character may begin in one chunk and
// finish in the next. finish() has to come last: it gives out a final line that has no line end,
// such as "d" in "a\r\nb\rc\nd".
std::vector<std::string> split(const std::vector<std::string>& chunks, size_t max = 1000) {
  std::vector<std::string> lines;
  LineSplitter splitter(max);
  auto emit = [&](std::string l) { lines.push_back(std::move(l)); };
  for (const auto& c : chunks) splitter.feed(c, emit);
  splitter.finish(emit);
  return lines;
}

TEST(LineSplitterTest, EveryLineEndGivesOneLine) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\r\nb\rc\nd"}, {"a\n", "b\n", "c\n", "d"}},
      {{"a\r", "\nb\n"}, {"a\n", "b\n"}},  // CR LF split between two reads
      {{"a\r", "b"}, {"a\n", "b"}},
      {{"\n\n"}, {"\n", "\n"}},
      {{"x\xff"
        "y\n"},
       {"x\xef\xbf\xbdy\n"}},  // undecodable byte replaced
      {{""}, {}},
  };
  // The first chunk labels the row, so each row needs at least one, even if it is empty.
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << c.chunks[0];
}

TEST(LineSplitterTest, AnOverlongLineComesInPiecesThatJoinToTheLine) {
  std::string euro = "\xe2\x82\xac";  // three bytes: never cut inside
  std::string line = "abc" + euro + "defghij";
  // The first read ends after two of the euro sign's three bytes, so the sign is split between
  // reads as well as sitting at the limit. With 4 bytes allowed, "abc" has room for just one more
  // and goes out alone; the euro sign and "d" then fill the next piece exactly.
  auto pieces = split({line.substr(0, 5), line.substr(5) + "\n"}, 4);
  std::string joined;
  for (const auto& p : pieces) {
    // The line end may come on top of the limit, hence the one extra byte.
    EXPECT_LE(p.size(), 4u + 1) << p;
    joined += p;
  }
  EXPECT_EQ(joined, line + "\n");
  EXPECT_EQ(pieces[0], "abc");  // the euro sign would not fit whole
  EXPECT_EQ(pieces[1], euro + "d");
}

TEST(LineQueueTest, DropsWhatExceedsTheLimitAndSaysSo) {
  LineQueue queue(10);
  queue.push("12345\n");
  queue.push("67890\n");  // would make 12 bytes
  // 6 bytes are held and these 4 make exactly 10, so the limit itself is still allowed. A dropped
  // line does not shut out a shorter one after it.
  queue.push("abc\n");
  std::string text = queue.take_all();
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning and leaves the rest of the notice open.
  EXPECT_EQ(text.rfind("12345\nabc\n[1 lines dropped", 0), 0u) << text;
  // Taking the text also clears the count of dropped lines, or the notice would appear again.
  EXPECT_EQ(queue.take_all(), "");
}

TEST(AsynchronousFileReaderTest, KeepsTheFirstLinesAndDrainsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto queue = std::make_shared<LineQueue>();
  AsynchronousFileReader reader(platform::UniqueFd(fds[0]), queue, "stdout_reader");
  std::thread writer([fd = fds[1]] {
    // The 20,000 lines come to 108,894 bytes, more than a Linux pipe holds by default, so the
    // writer can finish only while the other end is being read. When it closes its descriptor the
    // stream ends, which lets join_for succeed.
    for (int i = 1; i <= 20000; ++i) {
      std::string line = std::to_string(i) + "\n";
      if (::write(fd, line.data(), line.size()) < 0) break;
    }
    ::close(fd);
  });
  writer.join();  // never blocks: the reader keeps reading past the limit
  ASSERT_TRUE(reader.join_for(10s));
  std::string text = queue->take_all();
  EXPECT_EQ(text.substr(0, 4), "1\n2\n");
  EXPECT_NE(text.find("\n9999\n" + std::string(kLineLimitText)), std::string::npos);
  EXPECT_TRUE(text.ends_with(kLineLimitText));
}

TEST(AsynchronousFileReaderTest, CloseGivesUpOnAStreamThatStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto queue = std::make_shared<LineQueue>();
  AsynchronousFileReader reader(platform::UniqueFd(fds[0]), queue, "stderr_reader");
  ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
  // The write end is still open, so the stream has no end and the wait must run out. close() then
  // has to return all the same, and the line that was already read stays in the queue.
  EXPECT_FALSE(reader.join_for(50ms));
  reader.close();
  EXPECT_EQ(queue->take_all(), "x\n");
  ::close(fds[1]);
}

class ActionStatusupdateTest : public SignedServerTest {
 protected:
  // This hides the base function of the same name, so that one has to be called by hand. The
  // callback only counts, which lets the test process live on after the timer fires.
  static void SetUpTestSuite() {
    SignedServerTest::SetUpTestSuite();
    Action_Statusupdate::set_kill_me([] { kill_me_calls_++; });
  }

  ActionStatusupdateTest()
      : transport_(std::make_shared<FakeTransport>([this](const net::HttpRequest&) {
          // Updates may be sent from another thread, so the answers are guarded. Each request uses
          // up one answer; when none are left the reply is an empty object, which asks for
          // nothing.
          std::lock_guard lock(mu_);
          std::string body = answers_.empty() ? "{}" : answers_.front();
          if (!answers_.empty()) answers_.erase(answers_.begin());
          return ok_result(signer_->reply(200, body));
        })),
        api_(fake_server_config(root_.path()), json::object(), {.transport = transport_}) {}

  void answer(std::string body) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(body));
  }
  std::vector<json> updates() const {
    std::vector<json> out;
    for (const auto& r : transport_->requests()) out.push_back(json::parse(*r.body));
    return out;
  }
  std::shared_ptr<Action_Statusupdate> sender(bool no_kill, std::int64_t first = 0) {
    return std::make_shared<Action_Statusupdate>(&api_, kill_event_, no_kill, first);
  }
  static std::unique_ptr<platform::Subprocess> start(platform::SubprocessSpec spec) {
    auto p = platform::Subprocess::start(spec);
    EXPECT_TRUE(p.ok()) << p.message();
    return std::move(*p);
  }

  // Static because the callback is set once for the suite and has no fixture to refer to, and
  // atomic because the test reads it while the timer may be adding to it.
  static inline std::atomic<int> kill_me_calls_{0};
  TempDir root_;
  std::mutex mu_;
  std::vector<std::string> answers_;
  std::shared_ptr<FakeTransport> transport_;
  net::TavoApiService api_;
  std::shared_ptr<platform::InterProcessEvent> kill_event_ =
      std::make_shared<platform::InterProcessEvent>();
  json job_fields_ = {{"jobId", 5}, {"actionId", 8}, {"command", "execute"}};
};

TEST_F(ActionStatusupdateTest, UpdatesAreNumberedAndCarryNullsForNothing) {
  auto status = sender(false, 7);
  json info = {{"cwd", "/w"}};
  status->send(std::nullopt, std::nullopt, info, job_fields_, nullptr);
  // A job field replaces an update field of the same name, so the blank output is not what arrives
  // as "stdout". The missing execute info is still sent, as a key with null.
  status->send("  \n\n", "oops\n", nullptr, json{{"stdout", "job field wins"}}, nullptr);
  auto sent = updates();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["sequenceNumber"], 7);
  EXPECT_TRUE(sent[0]["stdout"].is_null() && sent[0]["stderr"].is_null());
  EXPECT_EQ(sent[0]["executeInfo"], info);
  EXPECT_EQ(sent[0]["jobId"], 5);
  EXPECT_EQ(sent[1]["sequenceNumber"], 8);
  EXPECT_TRUE(sent[1].contains("executeInfo") && sent[1]["executeInfo"].is_null());
  EXPECT_EQ(sent[1]["stderr"], "oops\n");
  EXPECT_EQ(sent[1]["stdout"], "job field wins");
  // This is the number the next update would get, after 7 and 8 were used.
  EXPECT_EQ(status->sequence_number(), 9);
}

TEST_F(ActionStatusupdateTest, StdinIsWrittenAsReceivedAndBlankTextIsIgnored) {
  auto proc = start({.argv = {"/bin/sh", "-c", "read a; read b; echo \"[$a][$b]\""},
                     .capture_stdout = true,
                     .stdin_pipe = true});
  // no-kill ignores the kill but still takes the text
  auto status = sender(true);
  // No line end is added to a text: "yes" and "\nno\n" join to "yes\nno\n", which fills both
  // reads. An added one would leave the second read empty and print "[yes][]". The last answer is
  // valid JSON but not an object, and has to be passed over.
  for (const char* body : {R"({"stdin": "   "})", R"({"stdin": "yes"})",
                           R"({"kill": true, "stdin": "\nno\n"})", R"([1, 2])"}) {
    answer(body);
    status->send(std::nullopt, std::nullopt, nullptr, job_fields_, proc.get());
  }
  // If some text were missing, the shell would now meet the end of its input and the comparison
  // would fail, where it would otherwise wait forever.
  proc->close_stdin();
  platform::UniqueFd out = proc->take_stdout();
  char buf[64] = {};
  ssize_t n = ::read(out.get(), buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "[yes][no]\n");
  EXPECT_EQ(proc->wait_for(10s), 0);
  EXPECT_FALSE(kill_event_->is_set());
}

TEST_F(ActionStatusupdateTest, InputTheProgramDoesNotReadHoldsUpNeitherUpdatesNorTheKill) {
  CapturedLog log;
  // exec puts sleep in the place of the shell, so the process that is killed is the very one that
  // ignores its input.
  auto proc = start({.argv = {"/bin/sh", "-c", "exec sleep 300"}, .stdin_pipe = true});
  auto status = sender(false);
  answer(R"({"stdin": ")" + std::string(256 * 1024, 'a') + R"("})");  // more than a pipe holds
  answer(R"({"stdin": ")" + std::string(kMaxPendingStdinBytes, 'b') + R"("})");  // over the bound
  answer(R"({"kill": true})");
  // The updates run on a thread of their own so that this one can notice when they get stuck.
  auto sends = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i)
      status->send(std::nullopt, std::nullopt, nullptr, job_fields_, proc.get());
  });
  // Only a guard against hanging for good: a send that waits for the program never returns.
  if (sends.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a status update waited for the program to read its input";
    proc->kill();  // the broken pipe lets the blocked write return
  }
  sends.get();
  EXPECT_EQ(updates().size(), 3u);
  EXPECT_TRUE(kill_event_->is_set());
  // A negative exit value is the number of the signal that ended the process, here SIGKILL.
  EXPECT_EQ(proc->wait_for(10s), -9);
  EXPECT_TRUE(log.contains("STDIN of " + std::to_string(kMaxPendingStdinBytes) + " bytes dropped"))
      << log.text();
}

TEST_F(ActionStatusupdateTest, QueuedInputReachesTheProgramWholeAndInOrder) {
  // The program starts reading only after a while, so the texts have to wait in the queue.
  auto proc = start({.argv = {"/bin/sh", "-c", "sleep 1; exec head -c 196608"},
                     .capture_stdout = true,
                     .stdin_pipe = true});
  // The output has to be read while the input is being sent: it is larger than a pipe's usual
  // capacity, so head would block on writing and stop reading. The loop ends when the program
  // exits and its end of the pipe closes.
  auto output = std::async(std::launch::async, [out = proc->take_stdout()] {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    return got;
  });
  auto status = sender(false);
  std::string expected;
  // A different letter for each text makes a swapped or mixed order show up in the comparison.
  for (char c : {'x', 'y', 'z'}) {
    std::string text(64 * 1024, c);
    expected += text;
    answer(R"({"stdin": ")" + text + R"("})");
    status->send(std::nullopt, std::nullopt, nullptr, job_fields_, proc.get());
  }
  std::string got = output.get();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(proc->wait_for(10s), 0);
}

TEST_F(ActionStatusupdateTest, KillEndsTheCommandAndEverythingItStarted) {
  CapturedLog log;
  // Three processes: the shell and two sleeps. setsid moves the second sleep into a session of its
  // own, so a signal to the shell's process group would miss it.
  auto proc = start({.argv = {"/bin/sh", "-c", "sleep 300 & setsid sleep 301 & wait"}});
  std::vector<platform::ProcessIdentity> tree;
  // The shell needs a moment to start its children, so the tree is polled for about 2 seconds at
  // most.
  for (int i = 0; i < 200 && tree.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    tree = platform::process_and_descendants(proc->pid());
  }
  ASSERT_EQ(tree.size(), 3u);
  auto status = sender(false);
  // Neither value is a JSON true, yet both count as a kill. The second is kept for the second
  // update below.
  answer(R"({"kill": 1})");
  answer(R"({"kill": "yes"})");
  status->send(std::nullopt, std::nullopt, nullptr, job_fields_, proc.get());
  EXPECT_TRUE(kill_event_->is_set());
  // Nothing waits between the update and this check, so the command has to be dead by the time
  // send() returns.
  EXPECT_EQ(proc->poll(), -9);
  for (const auto& id : tree) EXPECT_FALSE(platform::process_identity(id.pid)) << id.pid;
  EXPECT_TRUE(log.contains("KILL Flag from Server => subprocess killed")) << log.text();
  EXPECT_TRUE(Action_Statusupdate::kill_timer_started());
  // A second kill answer runs the procedure again but starts no second timer.
  status->send(std::nullopt, std::nullopt, nullptr, job_fields_, proc.get());
  auto deadline = std::chrono::steady_clock::now() + kKillMeDelay + 20s;
  while (kill_me_calls_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);  // a second timer would fire about now
  // The counter covers the whole process, so a timer started by an earlier kill test counts too;
  // the total must still be one.
  EXPECT_EQ(kill_me_calls_.load(), 1);
}

}  // namespace
}  // namespace tavo::actions
