#include "actions/command_output.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/json_fields.h"
#include "common/json_parse.h"
#include "common/thread_name.h"
#include "net/api_service.h"
#include "platform/process_tree.h"
#include "platform/this_process.h"

namespace tavo::actions {

using json = nlohmann::ordered_json;

namespace {

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// A thread whose end can be waited for with a time limit. The body holds what it needs
// through shared pointers, so a thread that outlives the limit is detached safely.
class TimedThread {
 public:
  void start(std::function<void()> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  bool join_for(std::chrono::milliseconds timeout) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }
  ~TimedThread() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::mutex& kill_me_mutex() {
  static std::mutex mu;
  return mu;
}

Action_Statusupdate::KillMe& kill_me_hook() {
  static Action_Statusupdate::KillMe hook;
  return hook;
}

std::atomic<bool>& kill_timer_slot() {
  static std::atomic<bool> started{false};
  return started;
}

void start_kill_timer() {
  if (kill_timer_slot().exchange(true)) return;
  std::thread([] {
    set_thread_name("kill_me");
    std::this_thread::sleep_for(kKillMeDelay);
    Action_Statusupdate::KillMe hook;
    {
      std::lock_guard lock(kill_me_mutex());
      hook = kill_me_hook();
    }
    if (hook) {
      hook();
    } else {
      Action_Statusupdate::kill_me();
    }
  }).detach();
}

}  // namespace

std::vector<platform::ProcessIdentity> kill_command_tree(platform::Subprocess* process, pid_t pid,
                                                         Clock& clock,
                                                         std::chrono::milliseconds pause) {
  auto tree = platform::process_and_descendants(pid);
  spdlog::info("kill process {} and {} descendants", pid, tree.size() - 1);
  // Our own child cannot be reaped (and its id reused) while we look, so it is signalled
  // through its handle, together with its process group.
  if (process && process->kill()) {
    tree.erase(tree.begin());
  } else if (platform::kill_if_same(tree.front()) == platform::SignalOutcome::kGone) {
    tree.erase(tree.begin());
  }
  auto sleep = [&clock](std::chrono::milliseconds d) {
    clock.sleep_for(d);
    return true;
  };
  if (!tree.empty()) sleep(pause);
  return platform::kill_process_tree(std::move(tree),
                                     {.passes = kKillPasses, .pause = pause, .sleep = sleep});
}

// ---- LineQueue ----

void LineQueue::push(std::string line) {
  std::lock_guard lock(mu_);
  if (bytes_ + line.size() > max_bytes_) {
    ++dropped_;
    return;
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
}

std::string LineQueue::take_all() {
  std::deque<std::string> lines;
  std::size_t dropped;
  {
    std::lock_guard lock(mu_);
    lines.swap(lines_);
    bytes_ = 0;
    dropped = std::exchange(dropped_, 0);
  }
  std::string text;
  for (const auto& l : lines) text += l;
  if (dropped > 0) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += fmt::format("[{} lines dropped: more than {} bytes of output between two updates]\n",
                        dropped, max_bytes_);
  }
  return text;
}

// ---- LineSplitter ----

void LineSplitter::feed(std::string_view bytes, const Emit& emit) {
  auto flush = [&] {
    partial_ += '\n';
    emit(utf8_with_replacement(partial_));
    partial_.clear();
  };
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    auto end = bytes.find_first_of("\r\n");
    std::string_view chunk = bytes.substr(0, end);
    // Pieces of an overlong line go out as they fill up, never cut inside a character.
    partial_ += chunk;
    while (partial_.size() > max_) {
      size_t keep = utf8_prefix_length(partial_, max_);
      emit(utf8_with_replacement(std::string_view(partial_).substr(0, keep)));
      partial_.erase(0, keep);
    }
    if (end == std::string_view::npos) return;
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    flush();
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (!partial_.empty()) emit(utf8_with_replacement(partial_));
  partial_.clear();
}

// ---- AsynchronousFileReader ----

struct AsynchronousFileReader::Shared {
  explicit Shared(platform::UniqueFd fd) : reader(std::move(fd)) {}
  platform::StreamReader reader;
  TimedThread thread;
};

AsynchronousFileReader::AsynchronousFileReader(platform::UniqueFd stream,
                                               std::shared_ptr<LineQueue> queue,
                                               std::string thread_name) {
  const bool has_stream = stream.valid();
  shared_ = std::make_shared<Shared>(std::move(stream));
  shared_->thread.start(
      [shared = shared_, queue = std::move(queue), has_stream, name = std::move(thread_name)] {
        set_thread_name(name);
        if (!has_stream) {
          spdlog::warn("{}: no stream to read", name);
          return;
        }
        int lines = 0;
        LineSplitter splitter;
        auto emit = [&](std::string line) {
          ++lines;
          if (lines < kMaxCollectedLines) {
            queue->push(std::move(line));
          } else if (lines == kMaxCollectedLines) {
            queue->push(std::string(kLineLimitText));
          }
        };
        std::vector<char> buffer(64 * 1024);
        for (;;) {
          ssize_t n = shared->reader.read_some(buffer.data(), buffer.size());
          if (n <= 0) break;
          // Past the limit the stream is only drained.
          if (lines < kMaxCollectedLines)
            splitter.feed({buffer.data(), static_cast<size_t>(n)}, emit);
        }
        if (lines < kMaxCollectedLines) splitter.finish(emit);
      });
}

AsynchronousFileReader::~AsynchronousFileReader() { close(); }

bool AsynchronousFileReader::join_for(std::chrono::milliseconds timeout) {
  return shared_->thread.join_for(timeout);
}

void AsynchronousFileReader::close() {
  shared_->reader.stop();
  shared_->thread.join_for(std::chrono::seconds(5));
}

// ---- Action_Statusupdate ----

Action_Statusupdate::Action_Statusupdate(net::TavoApiService* api,
                                         std::shared_ptr<platform::InterProcessEvent> kill_event,
                                         bool no_kill, std::int64_t initial_sequence_number,
                                         Clock& clock)
    : api_(api),
      kill_event_(std::move(kill_event)),
      no_kill_(no_kill),
      clock_(clock),
      sequenceNumber_(initial_sequence_number) {}

std::int64_t Action_Statusupdate::sequence_number() const {
  std::lock_guard lock(lock_);
  return sequenceNumber_;
}

void Action_Statusupdate::send(std::optional<std::string> stdout_text,
                               std::optional<std::string> stderr_text, const json& execute_info,
                               const json& job_fields, platform::Subprocess* process,
                               std::optional<pid_t> windows_pid) {
  std::unique_lock lock(lock_, std::defer_lock);
  if (!lock.try_lock_for(kActionStatusLockLimit)) {
    spdlog::error("unable to get lock for Action_Statusupdate.send");
    return;
  }
  try {
    auto text_or_null = [](std::optional<std::string>& t) {
      return t && !blank(*t) ? json(std::move(*t)) : json();
    };
    json update = {{"sequenceNumber", sequenceNumber_},
                   {"stdout", text_or_null(stdout_text)},
                   {"stderr", text_or_null(stderr_text)},
                   {"executeInfo", execute_info}};
    if (job_fields.is_object()) {
      for (auto it = job_fields.begin(); it != job_fields.end(); ++it)
        update[it.key()] = it.value();
    }
    ++sequenceNumber_;
    if (!api_) {
      spdlog::warn("no api service, status update {} not sent", sequenceNumber_ - 1);
      return;
    }
    auto reply = api_->request("POST", net::TAVO_API_ACTION_STATUSUPDATE,
                               {.json = std::move(update),
                                .log_level = spdlog::level::debug,
                                .timeout = kActionStatusTimeout});
    if (!reply.ok || !reply.reply) {
      spdlog::error("got {} from server, {}", reply.ok ? "True" : "False",
                    reply.error.value_or("no answer"));
      return;
    }
    answer(reply.reply->body, process, windows_pid);
  } catch (const std::exception& ex) {
    spdlog::error("Action_Statusupdate.send failed: {}", ex.what());
  }
}

void Action_Statusupdate::answer(const std::string& body, platform::Subprocess* process,
                                 std::optional<pid_t> windows_pid) {
  auto reply = parse_json_or_discarded<json>(body);
  if (reply.is_discarded() || !reply.is_object()) {
    spdlog::debug("nothing todo");
    return;
  }
  if (truthy(reply.value("kill", json())) && !no_kill_) {
    kill_process(process, windows_pid);
    return;
  }
  auto stdin_text = reply.find("stdin");
  if (stdin_text == reply.end() || !stdin_text->is_string() ||
      blank(stdin_text->get<std::string>())) {
    spdlog::debug("nothing todo");
    return;
  }
  if (!process) {
    spdlog::warn("no process found to send stdin");
    return;
  }
  // The pipe goes to a writer of its own with the first text: this thread sends the heartbeats
  // and carries out kills, and must never wait for the command to read.
  std::lock_guard stdin_lock(stdin_mu_);
  if (!stdin_writer_ && !stdin_closed_ && process->has_stdin()) {
    stdin_writer_ = std::make_unique<StdinWriter>(process->take_stdin(), kMaxPendingStdinBytes);
  }
  if (stdin_writer_) {
    stdin_writer_->write(stdin_text->get<std::string>());
  } else if (stdin_closed_) {
    spdlog::warn("STDIN dropped: the process has ended");
  } else {
    spdlog::warn("got STDIN but process has no STDIN");
  }
}

void Action_Statusupdate::close_stdin() {
  // Not under the send lock, which a kill in progress holds for up to a minute.
  std::lock_guard stdin_lock(stdin_mu_);
  stdin_closed_ = true;
  if (stdin_writer_) stdin_writer_->stop();
}

void Action_Statusupdate::kill_process(platform::Subprocess* process,
                                       std::optional<pid_t> windows_pid) {
  spdlog::info("KILL Flag from Server; try to kill subprocess");
  try {
    start_kill_timer();
    std::optional<pid_t> pid = process ? std::optional<pid_t>(process->pid()) : windows_pid;
    if (!pid) {
      spdlog::error("no process id to kill");
    } else {
      auto left = kill_command_tree(process, *pid, clock_);
      for (const auto& p : left) spdlog::error("unable to kill process {}", p.pid);
      if (process) {
        if (auto code = process->wait_for(Seconds(1))) {
          spdlog::info("process {} killed, return code {}", *pid, *code);
        } else {
          spdlog::error("Unable to kill process {}", *pid);
        }
      }
    }
  } catch (const std::exception& ex) {
    spdlog::error("error while killing the subprocess: {}", ex.what());
  }
  spdlog::info("KILL Flag from Server => subprocess killed, send kill event to other threads");
  kill_event_->set();
}

void Action_Statusupdate::kill_me() {
  const auto pid = platform::current_process_id();
  spdlog::warn("Killme timer reached.");
  spdlog::default_logger()->flush();
  platform::ask_this_process_to_end();
  std::this_thread::sleep_for(Seconds(1));
  platform::kill_this_process();
  std::this_thread::sleep_for(Seconds(1));
  spdlog::error("kill of {} has not worked", pid);
}

void Action_Statusupdate::set_kill_me(KillMe hook) {
  std::lock_guard lock(kill_me_mutex());
  kill_me_hook() = std::move(hook);
}

bool Action_Statusupdate::kill_timer_started() { return kill_timer_slot().load(); }

// ---- SendStdOut ----

struct SendStdOut::Shared {
  platform::InterProcessEvent finish_event;
  TimedThread thread;
};

SendStdOut::SendStdOut(std::shared_ptr<LineQueue> stdout_queue,
                       std::shared_ptr<LineQueue> stderr_queue,
                       std::shared_ptr<Action_Statusupdate> status, json job_fields,
                       std::shared_ptr<platform::Subprocess> process,
                       std::optional<pid_t> windows_pid, Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->thread.start([shared = shared_, out = std::move(stdout_queue),
                         err = std::move(stderr_queue), status = std::move(status),
                         fields = std::move(job_fields), process = std::move(process), windows_pid,
                         &clock] {
    set_thread_name("send_stdout");
    for (;;) {
      bool finished = clock.wait_for(shared->finish_event, kSendStdOutInterval);
      std::string out_text = out ? out->take_all() : "";
      std::string err_text = err ? err->take_all() : "";
      status->send(std::move(out_text), std::move(err_text), nullptr, fields, process.get(),
                   windows_pid);
      if (finished) return;
    }
  });
}

SendStdOut::~SendStdOut() { finish(); }

void SendStdOut::finish() { shared_->finish_event.set(); }

bool SendStdOut::join_for(std::chrono::milliseconds timeout) {
  return shared_->thread.join_for(timeout);
}

}  // namespace tavo::actions
