/*
 * Builds an inventory document, uploads it with one PUT and turns the server's answer into the
 * result fields of action_config. Both entry points take the same path: collector, document,
 * dump_inventory, send, apply_inventory_reply. A document that cannot be built goes to refuse
 * instead and no request is made. action_config is both input and output, so its ok, returnCode
 * and msg are settled once either entry point returns.
 */
#include "actions/inventory_action.h"

#include <spdlog/spdlog.h>

#include "common/json_fields.h"
#include "inventory/inventory.h"

namespace tavo::actions {

namespace {

using json = nlohmann::ordered_json;

constexpr int kReturnCodeUploadFailed = 997;
// The server's return code of the stored document: whole numbers of 32 bits.
constexpr NumberRule kReturnCodeRule{kInt32Range, false, true, false};

// Where the document could not be built at all: the record says so, nothing is sent.
bool refuse(json& action_config, const std::string& why) {
  spdlog::error("inventory could not be built: {}", why);
  action_config["ok"] = false;
  action_config["returnCode"] = 1;
  action_config["msg"] = "Inventory could not be built: " + why;
  return false;
}

// `started` is taken before the collector is made, so the logged time covers collecting, dumping
// and serialising, but not the upload.
bool send(net::TavoApiService& api, json& action_config, const json& document, const char* path,
          MonoTime started) {
  // The text is made once here rather than from a copy of the document inside the client.
  net::ApiRequestOptions options;
  // Collected text may hold bytes that are not valid UTF-8. The replace handler substitutes them,
  // where the default handler would throw and lose the whole document.
  options.data = document.dump(-1, ' ', false, json::error_handler_t::replace);
  auto took = std::chrono::duration_cast<Millis>(api.clock().steady_now() - started);
  spdlog::info("{}: document of {} bytes built in {} ms", action_config.value("command", ""),
               options.data->size(), took.count());
  options.headers.emplace_back("Content-Type", "application/json");
  options.timeout = std::chrono::seconds(300);
  options.data_for_url_expand = action_config;
  return apply_inventory_reply(action_config, api.request("PUT", path, options));
}

}  // namespace

bool apply_inventory_reply(json& action_config, const net::ApiResponse& reply) {
  if (reply.ok && reply.reply) {
    // Parsing does not throw here: a body that is not JSON, or is JSON but no object, is treated
    // as {}. That ends as ok false, returnCode 0 and msg null.
    json body = json::parse(reply.reply->body, nullptr, false);
    if (!body.is_object()) body = json::object();
    auto ok = body.find("ok");
    auto code = body.find("returnCode");
    auto msg = body.find("msg");
    // A missing or null returnCode keeps this 0; any other value has to pass the rule.
    StatusOr<std::int64_t> return_code = std::int64_t{0};
    if (code != body.end() && !code->is_null()) return_code = to_integer(*code, kReturnCodeRule);
    if (!return_code.ok()) {
      // Not copied into the result as it came: the reply is refused, saying which field.
      action_config["ok"] = false;
      action_config["returnCode"] = 1;
      action_config["msg"] = "Inventory reply refused: returnCode: " + return_code.message();
    } else if (msg != body.end() && !msg->is_null() && !msg->is_string()) {
      action_config["ok"] = false;
      action_config["returnCode"] = 1;
      action_config["msg"] =
          "Inventory reply refused: msg: " + internal::shown(*msg) + " is not a text";
    } else {
      // Only a JSON true counts as success; 1, "true" or a missing field gives false.
      action_config["ok"] = ok != body.end() && ok->is_boolean() && ok->get<bool>();
      action_config["returnCode"] = *return_code;
      action_config["msg"] = msg != body.end() ? *msg : json(nullptr);
    }
  } else {
    // The request itself failed, so there is no answer to read and the client's error becomes the
    // message.
    action_config["ok"] = false;
    action_config["returnCode"] = kReturnCodeUploadFailed;
    action_config["msg"] = reply.error.value_or("request failed");
  }
  return action_config["ok"].get<bool>();
}

bool process_fullInventory(net::TavoApiService& api, json& action_config,
                           const std::filesystem::path& agent_root,
                           const CollectorFactory& collector) {
  MonoTime started = api.clock().steady_now();
  auto c = collector();
  auto doc = inventory::get_full_inventory_dict(action_config, agent_root, *c);
  if (!doc.ok()) return refuse(action_config, doc.message());
  // What goes to the server is the value dump_inventory returns, not `doc` itself.
  json sent = inventory::dump_inventory(*doc, inventory::kFullInventoryFile);
  return send(api, action_config, sent, net::TAVO_API_FULLINVENTORY, started);
}

bool process_fastInventory(net::TavoApiService& api, json& action_config,
                           const std::filesystem::path& agent_root,
                           const CollectorFactory& collector) {
  MonoTime started = api.clock().steady_now();
  auto c = collector();
  auto doc = inventory::get_fast_inventory_dict(agent_root, *c);
  if (!doc.ok()) {
    refuse(action_config, doc.message());
    return true;
  }
  json sent = inventory::dump_inventory(*doc, inventory::kFastInventoryFile);
  // The result of send is dropped on purpose: success or failure is already in action_config.
  send(api, action_config, sent, net::TAVO_API_FASTINVENTORY, started);
  return true;
}

}  // namespace tavo::actions
