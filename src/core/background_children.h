// The service's long-lived children (wake-up websocket, logon events, monitoring): started
// as re-executions of the agent with their mode word, each dying with the service.
#pragma once

#include "core/service_parts.h"

namespace tavo::core {

inline constexpr const char* kWebsocketMode = "tavo_ws";
inline constexpr const char* kLogonEventMode = "tavo_event_listener";
inline constexpr const char* kMonitoringMode = "tavo_monitoring";

class ProcessBackgroundLauncher final : public BackgroundLauncher {
 public:
  std::unique_ptr<BackgroundChild> start(BackgroundKind kind,
                                         const std::vector<std::string>& inputs,
                                         const platform::InterProcessEvent* event) override;
};

// Registers the child modes of the background processes with the process entry.
void register_background_modes();

}  // namespace tavo::core
