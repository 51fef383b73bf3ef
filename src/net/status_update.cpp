/*
 * Gathers the progress and output of a running action and posts them to the server as numbered
 * JSON reports. set_api_service prepares the object for an action, the update calls and
 * append_stdout fill it from other threads, and send, called directly or by the periodic thread,
 * empties the output buffer into a report. Where locks nest, the order is send_lock_, then
 * setter_lock_, then fields_mu_; new code has to keep it to avoid a deadlock. An answer with the
 * kill flag starts a timer thread that ends the process when its delay runs out.
 */
#include "net/status_update.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <exception>
#include <limits>
#include <utility>

#include "common/json_parse.h"
#include "common/thread_name.h"
#include "common/time_format.h"
#include "net/api_service.h"
#include "platform/this_process.h"

namespace tavo::net {

using json = nlohmann::ordered_json;

namespace {

// "[HH:MM:SS] " in local time.
std::string time_prefix(WallTime now) { return "[" + local_iso(now).substr(11, 8) + "] "; }

// Self-termination as the action child needs it: a polite SIGTERM, then SIGKILL. The lines
// are flushed first, since nothing after the signal may reach the log file.
void default_kill_me(Clock& clock) {
  const auto pid = platform::current_process_id();
  spdlog::warn("My PID: {}. Send SIGTERM", pid);
  spdlog::default_logger()->flush();
  platform::ask_this_process_to_end();
  // Gives the process time to end by the first signal; the lines below run only if it is still
  // alive.
  clock.sleep_for(kKillEscalationWait);
  spdlog::warn("My PID: {}. Send SIGKILL", pid);
  spdlog::default_logger()->flush();
  platform::kill_this_process();
  clock.sleep_for(kKillEscalationWait);
  spdlog::error("kill of {} has not worked", pid);
}

}  // namespace

GenericStatusUpdate::GenericStatusUpdate(Clock& clock) : clock_(clock) {}

GenericStatusUpdate::~GenericStatusUpdate() {
  {
    // The client of the last use may already be gone; a final report then only warns.
    std::lock_guard lock(fields_mu_);
    apiService_ = nullptr;
  }
  // The sender is joined before the timer: a send already under way may hold the old client
  // pointer and still start the kill timer.
  stop_periodic_send();
  // Wakes the timer thread from its wait, so the join does not last the whole kill delay.
  kill_timer_cancel_.set();
  if (kill_timer_.joinable()) kill_timer_.join();
}

GenericStatusUpdate& GenericStatusUpdate::instance() {
  static GenericStatusUpdate status;
  return status;
}

void GenericStatusUpdate::set_api_service(TavoApiService* api, const ActionRecord& record,
                                          bool no_kill) {
  // A negative job id marks housekeeping, which has a reporting interval of its own.
  const bool housekeeping = record.job_id < 0;
  {
    std::lock_guard lock(fields_mu_);
    apiService_ = api;
    job_data_ = record.json;
    no_kill_ = no_kill;
    periodic_send_interval_ =
        housekeeping ? kStatusUpdateIntervalHousekeeping : kStatusUpdateInterval;
    // Null values keep the previous action's progress out of the new action's reports.
    current_ = total_ = speed_ = part_ = stage_ = nullptr;
  }
  {
    std::lock_guard lock(send_lock_);
    sequenceNumber_ = 0;
  }
  {
    std::lock_guard lock(setter_lock_);
    stdout_buffer_.clear();
    stdout_buffered_bytes_ = stdout_dropped_bytes_ = 0;
    // Puts the last output far in the past, so the first piece of the new action gets a time
    // prefix.
    last_stdout_time_ = WallTime{};
  }
  // A timer that is already running is left alone: the process is on its way out.
  kill_event_ = false;
}

void GenericStatusUpdate::start_periodic_send() {
  std::lock_guard lock(thread_mu_);
  // A second start is a no-op until stop_periodic_send has joined the thread, even if request_stop
  // has already ended its loop.
  if (sender_.joinable()) return;
  // Has to come before the thread starts; a stop left over from an earlier run would end the loop
  // at once.
  stop_event_.clear();
  sender_ = std::thread([this] { run_periodic_send(); });
}

// Blocks until the sender has finished its last report. It must not be called from the sender
// thread, which would then join itself.
void GenericStatusUpdate::stop_periodic_send() {
  std::lock_guard lock(thread_mu_);
  stop_event_.set();
  if (sender_.joinable()) sender_.join();
  sender_ = std::thread();
}

// Only signals and does not wait: the sender wakes, sends leftover output and ends by itself.
// stop_periodic_send is still needed to join it.
void GenericStatusUpdate::request_stop() { stop_event_.set(); }

void GenericStatusUpdate::run_periodic_send() {
  set_thread_name("status_update");
  while (!stop_event_.is_set()) {
    send();
    // True means the stop event ended the wait. The interval is read anew each round, so a new
    // action's interval applies from the next wait on.
    if (clock_.wait_for(stop_event_, periodic_send_interval())) break;
  }
  // Picks up output that was appended after the last report of the loop.
  if (has_buffered_output()) send();
}

void GenericStatusUpdate::update_progress(json current, json total) {
  // Both values change under one lock, so a report cannot pair a new `current` with an old
  // `total`.
  std::lock_guard lock(fields_mu_);
  current_ = std::move(current);
  total_ = std::move(total);
}

void GenericStatusUpdate::update_speed(json speed) {
  std::lock_guard lock(fields_mu_);
  speed_ = std::move(speed);
}

void GenericStatusUpdate::update_part(std::optional<std::string> part) {
  std::lock_guard lock(fields_mu_);
  part_ = part ? json(*part) : json();
}

void GenericStatusUpdate::update_stage(std::optional<std::string> stage) {
  std::lock_guard lock(fields_mu_);
  stage_ = stage ? json(*stage) : json();
}

void GenericStatusUpdate::clear_progress() { update_progress(nullptr, nullptr); }

void GenericStatusUpdate::append_stdout(std::string text) {
  std::unique_lock lock(setter_lock_, std::defer_lock);
  // The wait is limited so that a stuck lock cannot hold up the action producing the output; the
  // piece is given up instead.
  if (!lock.try_lock_for(kStatusLockLimit)) {
    spdlog::warn("unable to get lock for append_stdout; skip");
    return;
  }
  const WallTime now = clock_.now();
  // Measured from the previous piece, not from the last prefix: a steady flow of pieces with short
  // gaps gets no further prefix.
  if (now - last_stdout_time_ > kStdoutTimePrefixAfter) text = time_prefix(now) + text;
  last_stdout_time_ = now;
  stdout_buffered_bytes_ += text.size();
  stdout_buffer_.push_back(std::move(text));

  std::size_t dropped = 0;
  // Trims from the oldest end until the total fits. With a limit of 100 and pieces of 10, 70 and
  // 40 bytes the excess is 20: the 10 go whole, then the first 10 bytes of the 70 are cut, leaving
  // 60 and 40.
  while (stdout_buffered_bytes_ > kMaxStdoutBufferBytes) {
    std::string& oldest = stdout_buffer_.front();
    const std::size_t excess = stdout_buffered_bytes_ - kMaxStdoutBufferBytes;
    // The last remaining piece is never removed whole; if it alone is over the limit, it loses its
    // beginning and keeps its newest bytes.
    if (stdout_buffer_.size() > 1 && oldest.size() <= excess) {
      dropped += oldest.size();
      stdout_buffered_bytes_ -= oldest.size();
      stdout_buffer_.pop_front();
    } else {
      oldest.erase(0, excess);
      dropped += excess;
      stdout_buffered_bytes_ -= excess;
    }
  }
  if (dropped > 0) {
    // Warns only at the first loss since the counter was last reset; send reports the sum and
    // resets it.
    if (stdout_dropped_bytes_ == 0) {
      spdlog::warn("stdout buffer exceeds {} bytes; dropping the oldest output",
                   kMaxStdoutBufferBytes);
    }
    stdout_dropped_bytes_ += dropped;
  }
}

bool GenericStatusUpdate::has_buffered_output() {
  std::unique_lock lock(setter_lock_, std::defer_lock);
  // Without the lock, better one report too many than output left behind.
  return !lock.try_lock_for(kStatusLockLimit) || !stdout_buffer_.empty();
}

// The caller holds send_lock_, which guards sequenceNumber_; fields_mu_ is taken here for the
// rest. Without text the report has no "stdout" key at all.
json GenericStatusUpdate::build_report(std::optional<std::string> stdout_text) {
  json report = json::object();
  report["sequenceNumber"] = sequenceNumber_;
  std::lock_guard lock(fields_mu_);
  report["current"] = current_;
  report["speed"] = speed_;
  report["total"] = total_;
  report["part"] = part_;
  report["stage"] = stage_;
  if (stdout_text) report["stdout"] = std::move(*stdout_text);
  if (job_data_.is_object()) {
    // Copied last, so a key of the job data replaces a report field of the same name.
    for (const auto& [key, value] : job_data_.items()) report[key] = value;
  }
  return report;
}

void GenericStatusUpdate::send() {
  std::unique_lock send_lock(send_lock_, std::defer_lock);
  // send_lock_ is held until the answer has been handled, so reports leave one at a time and in
  // the order of their numbers.
  if (!send_lock.try_lock_for(kStatusLockLimit)) {
    spdlog::warn("unable to get lock for Generic_Statusupdate.send; skip");
    return;
  }
  try {
    json report;
    {
      std::unique_lock setter_lock(setter_lock_, std::defer_lock);
      std::optional<std::string> taken;
      // If this lock cannot be had, the report still goes out without output, and the buffer waits
      // for the next one.
      if (setter_lock.try_lock_for(kStatusLockLimit)) {
        if (!stdout_buffer_.empty()) {
          taken.emplace();
          taken->reserve(stdout_buffered_bytes_);
          for (const auto& piece : stdout_buffer_) *taken += piece;
          stdout_buffer_.clear();
          stdout_buffered_bytes_ = 0;
        }
        if (stdout_dropped_bytes_ > 0) {
          spdlog::warn("{} bytes of output were dropped before they could be sent",
                       stdout_dropped_bytes_);
          stdout_dropped_bytes_ = 0;
        }
      } else {
        spdlog::warn("unable to get lock for stdout_buffer; skip sending stdout");
      }
      report = build_report(std::move(taken));
      // Counts reports built, not delivered: one that cannot be sent leaves a gap in the numbers.
      ++sequenceNumber_;
    }

    TavoApiService* api;
    bool no_kill;
    {
      // Copied out so that fields_mu_ is free during the request; otherwise each progress update
      // would wait for the network.
      std::lock_guard lock(fields_mu_);
      api = apiService_;
      no_kill = no_kill_;
    }
    if (api == nullptr) {
      spdlog::warn("send_action_statusupdate: no api service");
      return;
    }
    // Output may hold any bytes; a stray one must not cost the whole report.
    ApiRequestOptions options{.data = report.dump(-1, ' ', false, json::error_handler_t::replace),
                              .headers = {{"Content-Type", "application/json"}},
                              .log_level = spdlog::level::debug,
                              .timeout = kStatusUpdateTimeout};
    ApiResponse response = api->request("POST", TAVO_API_ACTION_STATUSUPDATE, options);
    if (!response.ok) {
      spdlog::error("got False from server, {}", response.error.value_or(""));
      return;
    }
    json answer = parse_json_or_discarded<json>(response.reply->body);
    // Only the JSON boolean true counts, not 1 or "true". The object check comes first because
    // value() throws on other types, and an unparsable body is not an object.
    const bool kill = answer.is_object() && answer.value("kill", json(false)) == json(true);
    if (kill && !no_kill) {
      spdlog::warn("KILL Flag from Server");
      process_kill();
    }
  } catch (const std::exception& e) {
    // An exception that left the sender thread's function would terminate the process, so it ends
    // here as a log line.
    spdlog::error("unable to send status update: {}", e.what());
  }
}

void GenericStatusUpdate::process_kill() {
  spdlog::info("set kill event");
  kill_event_ = true;
  std::lock_guard lock(kill_mu_);
  // One timer at most: repeated kill flags neither restart nor shorten the delay.
  if (kill_timer_.joinable()) return;
  kill_timer_ = std::thread([this] { run_kill_timer(); });
  spdlog::info("Killme timer thread started");
}

void GenericStatusUpdate::run_kill_timer() {
  set_thread_name("killme_timer");
  // True means the destructor cancelled the timer, and the process is left running.
  if (clock_.wait_for(kill_timer_cancel_, kKillTimerDelay)) return;
  spdlog::warn("Killme timer reached.");
  kill_me();
}

void GenericStatusUpdate::kill_me() {
  // Copied and called outside the lock, so a hook may itself call set_kill_hook without a
  // deadlock.
  KillHook hook;
  {
    std::lock_guard lock(kill_mu_);
    hook = kill_hook_;
  }
  if (hook) {
    hook();
  } else {
    default_kill_me(clock_);
  }
}

void GenericStatusUpdate::set_kill_hook(KillHook hook) {
  std::lock_guard lock(kill_mu_);
  kill_hook_ = std::move(hook);
}

std::chrono::seconds GenericStatusUpdate::periodic_send_interval() const {
  std::lock_guard lock(fields_mu_);
  return periodic_send_interval_;
}

std::int64_t GenericStatusUpdate::sequence_number() const {
  // Waits for a report in progress, since send keeps this lock throughout its request.
  std::lock_guard lock(send_lock_);
  return sequenceNumber_;
}

namespace {

// Yields a code only for values that are whole numbers in the int64 range, booleans or digit
// strings; others, such as 1.5 or null, give nullopt and the caller chooses.
std::optional<std::int64_t> given_return_code(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before is_number_integer, which is true for unsigned values as well:
  // 9223372036854775808 is one too large for int64 and is refused here.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Digits only: "007" gives 7, while "-5" and " 5" are refused, although the number -5 is
    // accepted above.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// false and 0 are data, not emptiness, and are kept.
bool is_empty_data(const json& data) {
  return data.is_null() ||
         ((data.is_string() || data.is_array() || data.is_object()) && data.empty());
}

}  // namespace

void update_action_config_return_code(json& action_config, bool ok, const json& return_code,
                                      std::optional<std::string> msg, const json& return_data,
                                      std::optional<std::string> error_code) {
  action_config["ok"] = ok;
  // A usable code wins over `ok`: "3" with ok=true gives 3. Without one, success gives 0 and
  // failure 1.
  action_config["returnCode"] = given_return_code(return_code).value_or(ok ? 0 : 1);
  if (msg) {
    action_config["msg"] = std::move(*msg);
  } else {
    // Removes a message left from an earlier result, so that it is not read as belonging to this
    // one.
    action_config.erase("msg");
  }
  if (error_code) {
    action_config["error_code"] = std::move(*error_code);
  } else {
    action_config.erase("error_code");
  }
  if (!is_empty_data(return_data)) action_config["return_data"] = return_data;
}

json filter_action_config_for_server(const json& action_config) {
  json identity = json::object();
  for (const char* key :
       {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition", "command"}) {
    // Each key is present in the result, as null when it is missing or when the input is not an
    // object, on which value() would throw.
    identity[key] = action_config.is_object() ? action_config.value(key, json()) : json();
  }
  return identity;
}

}  // namespace tavo::net
