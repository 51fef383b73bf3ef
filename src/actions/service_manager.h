// ServiceManager: one way to control and inspect the system's services on every system,
// with the messages and logs the actions report. The tools themselves sit in
// platform/system_services.h.
//
//   ServiceManager cron("cron");
//   auto [ok, message] = cron.restart_service();
//   auto running = ServiceManager::get_all_running_services();
#pragma once

#include <string>
#include <vector>

#include "platform/system_services.h"

namespace tavo::actions {

inline constexpr const char* kOwnServiceName = "tavo-agent";

struct ServiceOutcome {
  bool success = false;
  std::string message;
};

// The system's tools, or the stand-ins that deployment.ini names.
platform::ServiceTools configured_service_tools();

class ServiceManager {
 public:
  explicit ServiceManager(std::string name = kOwnServiceName,
                          platform::ServiceTools tools = configured_service_tools());

  const std::string& name() const { return name_; }

  // Every operation refuses an unsafe name (platform::check_service_name) before any tool
  // runs, and never throws.
  platform::ServiceQuery get_service_status() const;
  ServiceOutcome start_service() const;
  ServiceOutcome stop_service() const;
  ServiceOutcome restart_service() const;
  ServiceOutcome enable_service() const;
  ServiceOutcome disable_service() const;

  // The listing; empty (and logged) when the tool fails.
  static std::vector<platform::ServiceRecord> get_all_running_services(
      bool only_running = true, const platform::ServiceTools& tools = configured_service_tools());

 private:
  ServiceOutcome control(platform::ServiceOperation op) const;

  std::string name_;
  platform::ServiceTools tools_;
};

}  // namespace tavo::actions
