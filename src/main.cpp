#include "common/thread_name.h"
#include "core/background_children.h"
#include "core/entry.h"
#include "engine/action_subprocess.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "platform/process_info.h"

int main(int argc, char** argv) {
  tavo::platform::set_up_process_memory();
  tavo::set_thread_name("MainThread");
  tavo::core::register_background_modes();
  tavo::engine::register_action_mode();
  tavo::platform::register_launcher_preparation(tavo::net::prepare_tls_for_forked_children);
  // Only action children make requests often enough to profit; the background children,
  // forked before the first action, stay without it.
  tavo::platform::register_launcher_preparation(
      [] {
        tavo::net::prepare_server_checks_for_forked_children(
            tavo::platform::agent_root_directory());
      },
      tavo::engine::kActionsMode);
  if (auto code = tavo::platform::dispatch_child_mode(argc, argv)) return *code;
  return tavo::core::agent_main(argc, argv);
}
