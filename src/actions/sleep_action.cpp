/*
 * Waits for a number of seconds taken from the record or from its start delay. Waits under 20
 * seconds block silently; longer ones run between the start and stop of the shared status sender,
 * which carries progress output and lets the server kill the action.
 */
#include "actions/sleep_action.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "common/json_fields.h"
#include "net/status_update.h"

namespace tavo::actions {

namespace {

// First length that is reported: 19 seconds stays silent, 20 starts the sender.
constexpr int kQuietSleepLimit = 20;

}  // namespace

StatusOr<int> sleep_seconds(const ActionRecord& record, const Clock& clock) {
  auto it = record.json.find("sleepTime");
  if (it != record.json.end() && (it->is_number() || it->is_string())) {
    auto seconds = to_integer(*it, kSleepTimeRule);
    // A text that is no number falls back to the start delay, as it always has.
    if (seconds.ok()) return static_cast<int>(*seconds);
    // A number that breaks the rule is refused outright instead of being replaced by the start
    // delay.
    if (it->is_number()) return Status::Error("sleepTime: " + seconds.message());
  }
  std::int64_t delay = record.start_delay_seconds(clock);
  if (delay < kInt32Range.min || delay > kInt32Range.max) {
    return Status::Error("start delay of " + std::to_string(delay) + " seconds is out of range");
  }
  return static_cast<int>(delay);
}

ActionResult sleep_action(net::TavoApiService& api, const ActionRecord& record,
                          const std::filesystem::path&, Clock& clock) {
  auto wanted = sleep_seconds(record, clock);
  if (!wanted.ok()) {
    spdlog::error("sleep refused: {}", wanted.message());
    return {.ok = false, .msg = "Sleep refused: " + wanted.message()};
  }
  int seconds = *wanted;
  if (seconds < kQuietSleepLimit) {
    // Zero and negative values still wait one second.
    clock.sleep_for(Seconds(std::max(seconds, 1)));
    return {.ok = true, .msg = "Sleep for " + std::to_string(seconds) + " seconds finished"};
  }
  auto& status = net::GenericStatusUpdate::instance();
  // The sender must know the API and the record before its periodic sending starts.
  status.set_api_service(&api, record, /*no_kill=*/false);
  status.start_periodic_send();
  status.append_stdout("Sleeping for " + std::to_string(seconds) + " seconds");
  // A kill from the server ends this process through the status sender's kill timer.
  clock.sleep_for(Seconds(seconds));
  status.append_stdout("Sleep for " + std::to_string(seconds) + " seconds finished");
  status.stop_periodic_send();
  return {.ok = true, .msg = "Sleep for " + std::to_string(seconds) + " seconds finished"};
}

}  // namespace tavo::actions
