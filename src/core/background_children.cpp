/*
 * Holds both ends of the service's background processes. In the service, the launcher puts a mode
 * word, the inputs and an optional event into a ChildSpec and wraps the started process for
 * liveness checks. In the child, the function registered under that mode word sets up settings and
 * logging, takes the inputs by position and hands over to the background routine. The two ends
 * agree only through the mode words and the order of the inputs, so a change to either must be
 * made on both.
 */
#include "core/background_children.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>

#include "background/logon_events.h"
#include "background/monitoring.h"
#include "background/wakeup.h"
#include "config/deployment.h"
#include "logging/logging.h"
#include "platform/child_process.h"
#include "platform/process_info.h"
#include "platform/this_process.h"

namespace tavo::core {

namespace {

class ProcessChild final : public BackgroundChild {
 public:
  explicit ProcessChild(std::unique_ptr<platform::ChildProcess> p) : process_(std::move(p)) {}
  bool is_alive() override { return process_->is_alive(); }

 private:
  std::unique_ptr<platform::ChildProcess> process_;
};

const char* mode_of(BackgroundKind kind) {
  switch (kind) {
    case BackgroundKind::kWebsocket:
      return kWebsocketMode;
    case BackgroundKind::kLogonEvent:
      return kLogonEventMode;
    case BackgroundKind::kMonitoring:
      return kMonitoringMode;
  }
  // Reached only by a value outside the enumerators, which gives an empty mode word.
  return "";
}

constexpr const char* kStartBanner = R"(
  ____ _____  _    ____ _____
 / ___|_   _|/ \  |  _ \_   _|
 \___ \ | | / _ \ | |_) || |
  ___) || |/ ___ \|  _ < | |
 |____/ |_/_/   \_\_| \_\|_|
)";

// The root is the child's working directory, not one of its inputs, so relative files are found
// only if the child starts in the right place.
std::filesystem::path start_background_child(const char* log_name) {
  auto root = std::filesystem::current_path();
  config::load_deployment_settings(root);
  logging::init_logging(log_name, root);
  spdlog::info("{}", kStartBanner);
  return root;
}

int websocket_child(platform::ChildContext& ctx) {
  std::cout << "ws: websocket_subprocess: " << platform::current_process_id() << std::endl;
  auto root = start_background_child("subprocess_ws");
  spdlog::info("Websocket Subprocess started. Process ID {}", platform::current_process_id());
  // Without a token and an event the child logs the problem and waits for the parent's exit before
  // it returns 1, instead of ending at once.
  if (ctx.inputs.empty() || ctx.inputs[0].empty() || !ctx.event) {
    spdlog::error("the wake-up child needs the token and the sleep event");
    ctx.wait_for_parent_exit();
    return 1;
  }
  std::string token = ctx.inputs[0];
  // Borrowed: ctx keeps the setter and, being the caller's object, outlives the call that uses the
  // lambda.
  platform::EventSetter* setter = ctx.event.get();
  background::websocket_subprocess(
      token,
      [setter] {
        if (!setter->set()) spdlog::error("could not set the sleep event");
      },
      root);
}

int monitoring_child(platform::ChildContext& ctx) {
  std::cout << "monitoring_subprocess: " << platform::current_process_id() << std::endl;
  start_background_child("subprocess_monitoring");
  spdlog::info("Monitoring Subprocess started. Process ID {}", platform::current_process_id());
  // A position past the end reads as an empty string, so a short input list is not indexed out of
  // range.
  auto input = [&](size_t i) { return i < ctx.inputs.size() ? ctx.inputs[i] : std::string(); };
  int send_interval = 5;
  if (std::string text = input(2); !text.empty()) {
    try {
      // A leading number is enough: "15x" gives 15. "0" and "-3" are raised to 1, while "abc" or a
      // number too big for an int throws and leaves 5.
      send_interval = std::max(1, std::stoi(text));
    } catch (const std::exception&) {
      spdlog::warn("send interval {} is not a number of minutes, using 5", text);
    }
  }
  return background::monitoring_subprocess(input(0), input(1), send_interval);
}

int logon_event_child(platform::ChildContext& ctx) {
  std::cout << "logon_event_listener_subprocess: " << platform::current_process_id() << std::endl;
  start_background_child("subprocess_event_listener");
  spdlog::info("Logon Event Listener Subprocess started. Process ID {}",
               platform::current_process_id());
  auto input = [&](size_t i) { return i < ctx.inputs.size() ? ctx.inputs[i] : std::string(); };
  return background::logon_event_listener_subprocess(input(0), input(1));
}

}  // namespace

std::unique_ptr<BackgroundChild> ProcessBackgroundLauncher::start(
    BackgroundKind kind, const std::vector<std::string>& inputs,
    const platform::InterProcessEvent* event) {
  platform::ChildSpec spec;
  spec.mode = mode_of(kind);
  spec.inputs = inputs;
  spec.event = event;
  spec.end_with_parent = true;
  auto child = platform::start_child(spec);
  // A failed start is logged here and comes back as a null pointer, which the caller has to test
  // for.
  if (!child.ok()) {
    spdlog::error("unable to start {}: {}", spec.mode, child.message());
    return nullptr;
  }
  return std::make_unique<ProcessChild>(std::move(*child));
}

void register_background_modes() {
  platform::register_child_mode(kWebsocketMode, websocket_child);
  platform::register_child_mode(kLogonEventMode, logon_event_child);
  platform::register_child_mode(kMonitoringMode, monitoring_child);
}

}  // namespace tavo::core
