#include "actions/sleep_action.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "comm/status_update.h"
#include "common/time_format.h"

namespace tavo::actions {

namespace {

constexpr int kQuietSleepLimit = 20;

WallTime time_field(const nlohmann::ordered_json& record, const char* key, const Clock& clock) {
  auto it = record.find(key);
  if (it != record.end() && it->is_string()) {
    if (auto t = parse_iso(it->get<std::string>())) return *t;
  }
  return clock.now();
}

}  // namespace

int sleep_seconds(const nlohmann::ordered_json& action_config, const Clock& clock) {
  auto it = action_config.find("sleepTime");
  if (it != action_config.end() && it->is_number()) return static_cast<int>(it->get<double>());
  if (it != action_config.end() && it->is_string()) {
    try {
      return std::stoi(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  auto delay = time_field(action_config, "executeAt", clock) -
               time_field(action_config, "serverTime", clock);
  return static_cast<int>(std::chrono::duration_cast<Seconds>(delay).count());
}

ActionResult sleep_action(comm::TavoApiService& api, const nlohmann::ordered_json& action_config,
                          const std::filesystem::path&, Clock& clock) {
  int seconds = sleep_seconds(action_config, clock);
  if (seconds < kQuietSleepLimit) {
    clock.sleep_for(Seconds(std::max(seconds, 1)));
    return {.ok = true, .msg = "Sleep for " + std::to_string(seconds) + " seconds finished"};
  }
  auto& status = comm::GenericStatusUpdate::instance();
  status.set_api_service(&api, action_config, /*no_kill=*/false);
  status.start_periodic_send();
  status.append_stdout("Sleeping for " + std::to_string(seconds) + " seconds");
  clock.sleep_for(Seconds(seconds));
  status.append_stdout("Sleep for " + std::to_string(seconds) + " seconds finished");
  status.stop_periodic_send();
  return {.ok = true, .msg = "Sleep for " + std::to_string(seconds) + " seconds finished"};
}

}  // namespace tavo::actions
