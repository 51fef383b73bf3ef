// Live progress of a running action, and the uniform result fields of an action record.
//
// `GenericStatusUpdate` posts a report to the action status endpoint every 10 seconds (every 60
// for jobs with a negative `jobId`): progress counters, speed, part, stage and the output
// buffered since the last report, followed by the action record. A report whose answer carries
// a true `kill` sets the kill event, which actions poll through `got_kill_from_server`, and
// arms a 30-second timer after which the process ends itself.
//
//   GenericStatusUpdate& status = GenericStatusUpdate::instance();
//   status.set_api_service(&api, action_config, /*no_kill=*/false);
//   status.start_periodic_send();
//   status.update_progress(done_bytes, total_bytes);
//   status.append_stdout("unpacking\n");
//   if (status.got_kill_from_server()) return cancelled();
//   status.stop_periodic_send();
//   update_action_config_return_code(action_config, true, 0, "done");
//
// The action's thread writes fields and output; the sender thread reads them. Both locks are
// taken with a 1-second limit so that neither side is ever held up for longer: on contention
// output is dropped (append) or a report is skipped (send), never delayed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/action_record.h"
#include "common/clock.h"
#include "common/timed_mutex.h"
#include "platform/event.h"

namespace tavo::net {

class TavoApiService;

inline constexpr std::chrono::seconds kStatusUpdateInterval{10};
// Jobs with a negative `jobId` are the server's own housekeeping; nobody watches them live.
inline constexpr std::chrono::seconds kStatusUpdateIntervalHousekeeping{60};
inline constexpr std::chrono::seconds kStdoutTimePrefixAfter{10};
inline constexpr std::chrono::seconds kStatusLockLimit{1};
inline constexpr std::chrono::seconds kStatusUpdateTimeout{10};
inline constexpr std::chrono::seconds kKillTimerDelay{30};
inline constexpr std::chrono::seconds kKillEscalationWait{1};
// Output beyond this is dropped from the front of the buffer, so a chatty action that the
// server cannot keep up with never grows the child without bound.
inline constexpr std::size_t kMaxStdoutBufferBytes = 4u << 20;

class GenericStatusUpdate {
 public:
  // Ends the own process; replaced in tests so the test process survives a kill.
  using KillHook = std::function<void()>;

  explicit GenericStatusUpdate(Clock& clock = real_clock());
  // Stops the sender and cancels a pending kill timer.
  ~GenericStatusUpdate();
  GenericStatusUpdate(const GenericStatusUpdate&) = delete;
  GenericStatusUpdate& operator=(const GenericStatusUpdate&) = delete;

  // The one sender of this process.
  static GenericStatusUpdate& instance();

  // Starts a new use: every field is re-initialised. `api` must outlive the use (until
  // `stop_periodic_send` returns); it may be null, and reports are then skipped with a warning.
  // Every report carries the record's JSON; a housekeeping job (negative job id) reports less
  // often.
  void set_api_service(TavoApiService* api, const ActionRecord& record, bool no_kill);

  void start_periodic_send();
  // Ends the sender; output still buffered goes out in one last report.
  void stop_periodic_send();
  // Asks the sender to end without waiting for it; `stop_periodic_send` still joins it.
  void request_stop();

  // Absent values are sent as null; numbers are sent as given (integers stay integers).
  void update_progress(nlohmann::ordered_json current, nlohmann::ordered_json total);
  void update_speed(nlohmann::ordered_json speed);
  void update_part(std::optional<std::string> part);
  void update_stage(std::optional<std::string> stage);
  void clear_progress();

  void append_stdout(std::string text);

  // Sends one report now (the sender thread calls this every interval).
  void send();

  bool got_kill_from_server() const { return kill_event_.load(); }
  void process_kill();
  void kill_me();
  void set_kill_hook(KillHook hook);

  std::chrono::seconds periodic_send_interval() const;
  std::int64_t sequence_number() const;

 private:
  // What one report carries, taken under the setter lock.
  nlohmann::ordered_json build_report(std::optional<std::string> stdout_text);
  void run_periodic_send();
  void run_kill_timer();
  bool has_buffered_output();

  Clock& clock_;

  // Guards the fields below it that have no lock of their own; held only for copies.
  mutable std::mutex fields_mu_;
  TavoApiService* apiService_ = nullptr;
  nlohmann::ordered_json job_data_ = nlohmann::ordered_json::object();
  bool no_kill_ = false;
  std::chrono::seconds periodic_send_interval_ = kStatusUpdateInterval;
  nlohmann::ordered_json current_, total_, speed_, part_, stage_;

  mutable TimedMutex send_lock_;  // keeps reports strictly in order
  std::int64_t sequenceNumber_ = 0;

  TimedMutex setter_lock_;  // guards the output buffer and the building of a report
  std::deque<std::string> stdout_buffer_;
  std::size_t stdout_buffered_bytes_ = 0;
  std::size_t stdout_dropped_bytes_ = 0;
  WallTime last_stdout_time_{};

  std::mutex thread_mu_;  // start and stop of the sender
  std::thread sender_;
  platform::InterProcessEvent stop_event_;

  std::atomic<bool> kill_event_{false};
  std::mutex kill_mu_;  // the timer and the hook
  std::thread kill_timer_;
  platform::InterProcessEvent kill_timer_cancel_;
  KillHook kill_hook_;
};

// Writes the result fields of an action record: `ok`; `returnCode` from a whole number, a bool
// or a text of decimal digits, else 0 when ok and 1 when not; `msg` and `error_code` as given
// or removed; `return_data` only when given and not empty.
void update_action_config_return_code(nlohmann::ordered_json& action_config, bool ok,
                                      const nlohmann::ordered_json& return_code = nullptr,
                                      std::optional<std::string> msg = std::nullopt,
                                      const nlohmann::ordered_json& return_data = nullptr,
                                      std::optional<std::string> error_code = std::nullopt);

// The identifying fields of an action record, null where the record lacks one.
nlohmann::ordered_json filter_action_config_for_server(const nlohmann::ordered_json& action_config);

}  // namespace tavo::net
