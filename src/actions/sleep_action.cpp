#include "actions/sleep_action.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "common/json_fields.h"
#include "net/status_update.h"

namespace tavo::actions {

namespace {

constexpr int kQuietSleepLimit = 20;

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
  return static_cast<int>(start_delay(action_config, clock).count());
}

ActionResult sleep_action(net::TavoApiService& api, const nlohmann::ordered_json& action_config,
                          const std::filesystem::path&, Clock& clock) {
  int seconds = sleep_seconds(action_config, clock);
  if (seconds < kQuietSleepLimit) {
    clock.sleep_for(Seconds(std::max(seconds, 1)));
    return {.ok = true, .msg = "Sleep for " + std::to_string(seconds) + " seconds finished"};
  }
  auto& status = net::GenericStatusUpdate::instance();
  status.set_api_service(&api, action_config, /*no_kill=*/false);
  status.start_periodic_send();
  status.append_stdout("Sleeping for " + std::to_string(seconds) + " seconds");
  clock.sleep_for(Seconds(seconds));
  status.append_stdout("Sleep for " + std::to_string(seconds) + " seconds finished");
  status.stop_periodic_send();
  return {.ok = true, .msg = "Sleep for " + std::to_string(seconds) + " seconds finished"};
}

}  // namespace tavo::actions
