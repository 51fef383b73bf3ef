#include "engine/result_sender.h"

namespace tavo::engine {

bool send_action_result(net::TavoApiService& api, nlohmann::ordered_json& record,
                        std::optional<std::string> msg, std::optional<std::string> error_code) {
  return net::sendLastActionResult(api, record, std::move(msg), std::move(error_code));
}

std::string invalid_record_message(const std::string& why) {
  return "Invalid action record: " + why;
}

}  // namespace tavo::engine
