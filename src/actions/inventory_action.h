// The `fullInventory` and `fastInventory` actions: build the document, keep a copy in the
// job's work directory and PUT it to the server, whose answer becomes the action's result.
//
//   bool ok = process_fullInventory(api, action_config, agent_root);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "inventory/collector.h"
#include "net/api_service.h"

namespace tavo::actions {

using CollectorFactory = std::function<std::unique_ptr<inventory::Collector>()>;

// Writes `ok`, `returnCode` and `msg` into `action_config` from the server's answer; a failed
// request gives false, 997 and the client's error, and an answer whose `returnCode` is not a
// 32-bit whole number or whose `msg` is not a text gives false, 1 and a message naming the
// field. Returns the resulting `ok`.
bool apply_inventory_reply(nlohmann::ordered_json& action_config, const net::ApiResponse& reply);

// Returns the action's `ok`.
bool process_fullInventory(net::TavoApiService& api, nlohmann::ordered_json& action_config,
                           const std::filesystem::path& agent_root,
                           const CollectorFactory& collector = inventory::make_collector);

// Returns true whatever the outcome: its result is carried by the record alone.
bool process_fastInventory(net::TavoApiService& api, nlohmann::ordered_json& action_config,
                           const std::filesystem::path& agent_root,
                           const CollectorFactory& collector = inventory::make_collector);

}  // namespace tavo::actions
