#include "actions/generic_status_scope.h"

namespace tavo::actions {

nlohmann::ordered_json status_job_data(const nlohmann::ordered_json& action_config) {
  nlohmann::ordered_json data = action_config;
  if (data.is_object() && data.contains("password") && !data["password"].is_null()) {
    data["password"] = "********";
  }
  return data;
}

GenericStatusScope::GenericStatusScope(net::TavoApiService& api,
                                       const nlohmann::ordered_json& action_config)
    : status_(net::GenericStatusUpdate::instance()) {
  status_.set_api_service(&api, status_job_data(action_config), /*no_kill=*/false);
  status_.start_periodic_send();
}

GenericStatusScope::~GenericStatusScope() { status_.stop_periodic_send(); }

}  // namespace tavo::actions
