// The "sleep" action: waits a given time, reporting progress on longer sleeps so that the
// server sees it alive and can kill it.
//
//   ActionResult r = sleep_action(api, record, agent_root, clock);
#pragma once

#include <filesystem>

#include "actions/action_result.h"
#include "common/action_record.h"
#include "common/clock.h"
#include "common/result.h"
#include "net/api_service.h"

namespace tavo::actions {

// Seconds to sleep: `sleepTime`, else the whole seconds from `serverTime` to `executeAt`
// (a missing time counts as now); refused outside 32 bits, so no wait can overflow.
StatusOr<int> sleep_seconds(const ActionRecord& record, const Clock& clock);

ActionResult sleep_action(net::TavoApiService& api, const ActionRecord& record,
                          const std::filesystem::path& agent_root, Clock& clock = real_clock());

}  // namespace tavo::actions
