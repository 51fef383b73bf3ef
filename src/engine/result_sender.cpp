#include "engine/result_sender.h"

#include <spdlog/spdlog.h>

#include "engine/result_spool.h"

namespace tavo::engine {

namespace {

bool addressable(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return false;
  for (const char* key :
       {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition", "command"}) {
    if (!record.contains(key)) return false;
  }
  return true;
}

}  // namespace

bool send_action_result(net::TavoApiService& api, nlohmann::ordered_json& record,
                        std::optional<std::string> msg, std::optional<std::string> error_code) {
  // Without its ids a result has no address; the client refuses it with the reason.
  if (!addressable(record)) {
    return net::sendLastActionResult(api, record, std::move(msg), std::move(error_code));
  }
  if (!record.contains("ok")) {
    record["ok"] = false;
    record["returnCode"] = 999;
    record["msg"] = "no return code";
  }
  if (msg) record["msg"] = *msg;
  if (error_code) record["error_code"] = *error_code;

  ResultSpool spool(api.agent_root_directory(), api.clock());
  auto held = spool.write(record);
  if (!held.ok()) {
    // Still sent: an unwritable disk must not also cost the result its first delivery.
    spdlog::critical("unable to spool the action result: {}", held.message());
  }
  bool sent = net::sendLastActionResult(api, record);
  if (sent && held.ok()) spool.remove(*held);
  return sent;
}

std::string invalid_record_message(const std::string& why) {
  return "Invalid action record: " + why;
}

}  // namespace tavo::engine
