/*
 * Stands in for login and job polling: every login attempt fails and raises the try count that
 * lengthens the service's progressive sleep, and the scheduler only hands back the service's
 * current waiting time.
 */
#include "core/minimal_parts.h"

#include <spdlog/spdlog.h>

#include "core/tavo_service.h"

namespace tavo::core {

void UnavailableLogin::init_jwt_data(TavoService&) {
  spdlog::warn("agent identity handling is not part of this build yet");
}

bool UnavailableLogin::try_to_login(TavoService& service, bool) {
  spdlog::error("login is not part of this build yet");
  service.increase_sleep_progress_try_count();
  return false;
}

int IdleJobScheduler::call_server_for_next_job(TavoService& service) {
  spdlog::debug("job handling is not part of this build yet");
  return service.waiting_time();
}

}  // namespace tavo::core
