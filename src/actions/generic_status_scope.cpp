/*
 * Runs the shared status sender for the lifetime of one scope: the constructor hands over the API
 * and a masked record, then starts sending, and the destructor stops it.
 */
#include "actions/generic_status_scope.h"

namespace tavo::actions {

nlohmann::ordered_json status_job_data(const nlohmann::ordered_json& action_config) {
  nlohmann::ordered_json data = action_config;
  // Only the copy is masked; null stays null.
  if (data.is_object() && data.contains("password") && !data["password"].is_null()) {
    data["password"] = "********";
  }
  return data;
}

GenericStatusScope::GenericStatusScope(net::TavoApiService& api, const ActionRecord& record)
    : status_(net::GenericStatusUpdate::instance()) {
  ActionRecord reported = record;
  reported.json = status_job_data(record.json);
  status_.set_api_service(&api, reported, /*no_kill=*/false);
  status_.start_periodic_send();
}

GenericStatusScope::~GenericStatusScope() { status_.stop_periodic_send(); }

}  // namespace tavo::actions
