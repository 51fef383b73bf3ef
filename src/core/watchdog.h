// The watchdog file: what the service is doing and until when. A checker outside the service
// reads it and restarts the service when the announced end lies more than five minutes in
// the past or the file is missing. Long, legitimately silent phases ("update", "reboot",
// "restart") protect their entry until it ends.
//
//   WatchdogFile watchdog(agent_root, clock, [&] { return service.waiting_time(); });
//   watchdog.update_watchdog_file("get_next job", std::nullopt);
//   auto check = check_watchdog_file(agent_root / WATCHDOG_FILE, clock);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "core/service_parts.h"

namespace tavo::core {

inline constexpr const char* WATCHDOG_FILE = "current_action_json.txt";

class WatchdogFile final : public Watchdog {
 public:
  WatchdogFile(
      std::filesystem::path agent_root, Clock& clock,
      std::function<int()> default_seconds = [] { return 60; });

  bool do_not_touch_watchdog_file() const;
  void update_watchdog_file(const std::string& phase, std::optional<int> seconds) override;
  void delete_watchdog_file() override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  Clock& clock_;
  std::function<int()> default_seconds_;
};

struct WatchdogCheck {
  bool restart_needed = false;
  std::string message;
  std::string content;
};

WatchdogCheck check_watchdog_file(const std::filesystem::path& file, const Clock& clock);

// Control of the installed agent service, as the checker needs it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual Status open() = 0;  // finds the service "TAVO-Agent"
  virtual bool is_stopped() = 0;
  virtual Status stop() = 0;
  virtual Status start() = 0;
  virtual bool is_running() = 0;
  virtual void kill_processes() = 0;
};

struct CheckerEnvironment {
  std::filesystem::path agent_root;
  Clock* clock = nullptr;
  ServiceControl* service = nullptr;
  std::function<void(const std::string&)> report_message;  // error reporting
};

// One checker run with its trigger text; appends to "log/watchdog.log".
void run_watchdog_check(const CheckerEnvironment& env, const std::string& trigger);

}  // namespace tavo::core
