// The live channel of a running command: its output goes to the server in numbered status
// updates every five seconds (heartbeats included), and the server's answers carry text for
// the command's standard input or the order to kill it.
//
//   auto kill_event = std::make_shared<platform::InterProcessEvent>();
//   auto status = std::make_shared<Action_Statusupdate>(&api, kill_event, no_kill);
//   status->send(std::nullopt, std::nullopt, execute_info, job_fields, process);
//   auto out = std::make_shared<LineQueue>();
//   AsynchronousFileReader reader(process->take_stdout(), out, "stdout_reader");
//   SendStdOut sender(out, nullptr, status, job_fields, process);
//   ... wait for the command ...
//   reader.join_for(10s); sender.finish(); sender.join_for(20s);
//
// Memory is bounded per stream: a line is cut into pieces of at most `kMaxLineBytes`, at most
// `kMaxQueuedBytes` wait between two updates (more is dropped and counted), and after
// `kMaxCollectedLines` lines the rest of the stream is read and dropped. Text for the command's
// input waits in a queue of at most `kMaxPendingStdinBytes` until the command reads it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/stdin_writer.h"
#include "common/clock.h"
#include "common/timed_mutex.h"
#include "platform/event.h"
#include "platform/process_tree.h"
#include "platform/stream_reader.h"
#include "platform/subprocess.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

inline constexpr int kMaxCollectedLines = 10000;
inline constexpr std::string_view kLineLimitText =
    "Limit of 10000 lines reached. Stop collecting more lines";
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxQueuedBytes = 4u << 20;
inline constexpr std::chrono::seconds kSendStdOutInterval{5};
inline constexpr std::chrono::seconds kActionStatusLockLimit{30};
inline constexpr std::chrono::seconds kActionStatusTimeout{10};
inline constexpr int kKillPasses = 59;
inline constexpr std::chrono::seconds kKillMeDelay{10};
inline constexpr std::size_t kMaxPendingStdinBytes = 1u << 20;

// Kills a command with everything it started: the program through its handle (which also
// reaches its process group), then every descendant listed before, in passes `pause` apart
// until none is left. `process` may be null (then `pid` is signalled after an identity check).
// Returns the processes that survived every pass.
std::vector<platform::ProcessIdentity> kill_command_tree(
    platform::Subprocess* process, pid_t pid, Clock& clock,
    std::chrono::milliseconds pause = std::chrono::seconds(1));

// Thread-safe FIFO of output lines, bounded in bytes.
class LineQueue {
 public:
  explicit LineQueue(std::size_t max_bytes = kMaxQueuedBytes) : max_bytes_(max_bytes) {}

  // Queues a line; a line that does not fit any more is dropped and counted.
  void push(std::string line);
  // Everything queued, joined, followed by a note when lines were dropped since the last take.
  std::string take_all();

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  const std::size_t max_bytes_;
};

// Cuts a byte stream into lines: CR LF, a lone CR and a lone LF each end a line, which is
// given out ending in "\n" and decoded as UTF-8 with replacement. A longer line than
// `max_line_bytes` is given out in pieces, so that joined they read as the original.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string)>;
  explicit LineSplitter(std::size_t max_line_bytes = kMaxLineBytes) : max_(max_line_bytes) {}

  void feed(std::string_view bytes, const Emit& emit);
  // The last line, when the stream did not end with a line end.
  void finish(const Emit& emit);

 private:
  std::string partial_;
  bool after_cr_ = false;
  const std::size_t max_;
};

// Reads one captured stream to its end on a thread of its own, putting at most 9999 lines and
// the limit line onto the queue; later lines are read and dropped so the command never blocks
// on a full pipe.
class AsynchronousFileReader {
 public:
  AsynchronousFileReader(platform::UniqueFd stream, std::shared_ptr<LineQueue> queue,
                         std::string thread_name);
  // Stops and joins the thread.
  ~AsynchronousFileReader();

  // True when the stream ended within `timeout`.
  bool join_for(std::chrono::milliseconds timeout);
  // Gives up on the stream (a program's background child may keep it open) and joins.
  void close();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Sends numbered status updates for one command and carries out the server's answers.
class Action_Statusupdate {
 public:
  // The process-wide kill timer's body; replaced in tests.
  using KillMe = std::function<void()>;

  Action_Statusupdate(net::TavoApiService* api,
                      std::shared_ptr<platform::InterProcessEvent> kill_event, bool no_kill,
                      std::int64_t initial_sequence_number = 0, Clock& clock = real_clock());

  // `process` is the command's handle; without one, `windows_pid` names a command known only by
  // its id (started as another user on Windows, or in the background).
  void send(std::optional<std::string> stdout_text, std::optional<std::string> stderr_text,
            const nlohmann::ordered_json& execute_info, const nlohmann::ordered_json& job_fields,
            platform::Subprocess* process, std::optional<pid_t> windows_pid = std::nullopt);

  // Gives up server text that the command has not read yet and closes its input: called once
  // the command has ended.
  void close_stdin();

  std::int64_t sequence_number() const;
  bool killed() const { return kill_event_->is_set(); }

  // The body of the process-wide kill timer: SIGTERM, a second later SIGKILL, to this process.
  static void kill_me();
  static void set_kill_me(KillMe hook);
  // Whether the process-wide kill timer has been started (it cannot be stopped).
  static bool kill_timer_started();

 private:
  void kill_process(platform::Subprocess* process, std::optional<pid_t> windows_pid);
  void answer(const std::string& body, platform::Subprocess* process,
              std::optional<pid_t> windows_pid);

  net::TavoApiService* api_;
  std::shared_ptr<platform::InterProcessEvent> kill_event_;
  const bool no_kill_;
  Clock& clock_;
  mutable TimedMutex lock_;
  std::int64_t sequenceNumber_;
  std::mutex stdin_mu_;
  std::unique_ptr<StdinWriter> stdin_writer_;  // from the first text for the command's input
  bool stdin_closed_ = false;
};

// Collects both queues every five seconds (and once more after `finish`) and sends them,
// even when both are empty: the updates are the command's heartbeat.
class SendStdOut {
 public:
  SendStdOut(std::shared_ptr<LineQueue> stdout_queue, std::shared_ptr<LineQueue> stderr_queue,
             std::shared_ptr<Action_Statusupdate> status, nlohmann::ordered_json job_fields,
             std::shared_ptr<platform::Subprocess> process,
             std::optional<pid_t> windows_pid = std::nullopt, Clock& clock = real_clock());
  ~SendStdOut();

  void finish();
  bool join_for(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavo::actions
