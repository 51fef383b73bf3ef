/*
 * Feeds text to a process's standard input from a dedicated thread, so that callers do not wait
 * for the pipe. write() appends to a bounded buffer under a mutex and wakes the thread, whose loop
 * copies a chunk, writes it unlocked and then removes what the pipe took. stop() has to wake two
 * different waits, the condition variable and the pipe, before it can join.
 */
#include "actions/stdin_writer.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/thread_name.h"
#include "platform/stream_writer.h"

namespace tavo::actions {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

struct StdinWriter::State {
  State(platform::UniqueFd fd, std::size_t max)
      : writer(std::in_place, std::move(fd)), max_pending(max) {}

  std::optional<platform::StreamWriter> writer;  // reset once the thread has ended
  const std::size_t max_pending;
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;  // all below guarded by mu
  bool stopped = false;
  bool broken = false;

  void run() {
    set_thread_name("stdin_writer");
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopped || !pending.empty(); });
        if (stopped) return;
        // Copied, not moved out: the bytes stay in pending until the write tells how many went, so
        // a partial write loses nothing.
        chunk = pending.substr(0, kChunkBytes);
      }
      // Written without the lock: the program may take its time, texts keep coming meanwhile.
      ssize_t n = writer->write_some(chunk.data(), chunk.size());
      // Saved before the lock is taken, because locking could change errno.
      const int error = errno;
      std::lock_guard lock(mu);
      if (n > 0) {
        // With 100000 bytes pending, a chunk of 65536 of which 4096 go out leaves 95904; texts
        // appended meanwhile sit behind them.
        pending.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0) {
        spdlog::error("unable to write STDIN to the process: {}", std::strerror(error));
        broken = true;
        pending.clear();
      }
      return;
    }
  }
};

StdinWriter::StdinWriter(platform::UniqueFd stdin_pipe, std::size_t max_pending)
    : state_(std::make_unique<State>(std::move(stdin_pipe), max_pending)),
      thread_([state = state_.get()] { state->run(); }) {}

StdinWriter::~StdinWriter() { stop(); }

void StdinWriter::write(std::string text) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped || state_->broken) {
    spdlog::warn("STDIN of {} bytes dropped: the process takes no more input", text.size());
    return;
  }
  if (state_->pending.size() + text.size() > state_->max_pending) {
    spdlog::warn(
        "STDIN of {} bytes dropped: {} bytes still wait for the process to read them (at most "
        "{})",
        text.size(), state_->pending.size(), state_->max_pending);
    return;
  }
  state_->pending += text;
  state_->cv.notify_one();
  spdlog::info("STDIN queued for the process ({} bytes)", text.size());
}

void StdinWriter::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->cv.notify_one();
  }
  // Wakes a write that waits for room; both waits end, so the join is short.
  if (state_->writer) state_->writer->stop();
  if (thread_.joinable()) thread_.join();
  // Only after the join, as the thread uses the writer without the lock. A second stop() then
  // finds no writer and no joinable thread.
  state_->writer.reset();
}

}  // namespace tavo::actions
