#include "core/background_children.h"

#include <spdlog/spdlog.h>

#include "logging/logging.h"
#include "platform/child_process.h"
#include "platform/process_info.h"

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
  return "";
}

// Until their own loops land, the background children log that and stay alive quietly
// until the service ends, so the service does not restart them on every pass.
int idle_background_child(platform::ChildContext& ctx, const char* log_name) {
  logging::init_logging(log_name, platform::agent_root_directory());
  spdlog::warn("{} is not part of this build yet; idling until the service ends", ctx.mode);
  ctx.wait_for_parent_exit();
  return 0;
}

}  // namespace

std::unique_ptr<BackgroundChild> ProcessBackgroundLauncher::start(
    BackgroundKind kind, const std::vector<std::string>& inputs,
    const platform::InterProcessEvent* event) {
  platform::ChildSpec spec;
  spec.mode = mode_of(kind);
  spec.inputs = inputs;
  spec.event = event;
  spec.lifeline = true;
  auto child = platform::start_child(spec);
  if (!child.ok()) {
    spdlog::error("unable to start {}: {}", spec.mode, child.message());
    return nullptr;
  }
  return std::make_unique<ProcessChild>(std::move(*child));
}

void register_background_modes() {
  platform::register_child_mode(kWebsocketMode, [](platform::ChildContext& ctx) {
    return idle_background_child(ctx, "subprocess_ws");
  });
  platform::register_child_mode(kLogonEventMode, [](platform::ChildContext& ctx) {
    return idle_background_child(ctx, "subprocess_event_listener");
  });
  platform::register_child_mode(kMonitoringMode, [](platform::ChildContext& ctx) {
    return idle_background_child(ctx, "subprocess_monitoring");
  });
}

}  // namespace tavo::core
