// The "sleep" action: waits a given time, reporting progress on longer sleeps so that the
// server sees it alive and can kill it.
//
//   ActionResult r = sleep_action(api, action_config, agent_root, clock);
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "actions/action_result.h"
#include "common/clock.h"
#include "net/api_service.h"

namespace tavo::actions {

// Seconds to sleep: `sleepTime`, else the whole seconds from `serverTime` to `executeAt`
// (a missing time counts as now).
int sleep_seconds(const nlohmann::ordered_json& action_config, const Clock& clock);

ActionResult sleep_action(net::TavoApiService& api, const nlohmann::ordered_json& action_config,
                          const std::filesystem::path& agent_root, Clock& clock = real_clock());

}  // namespace tavo::actions
