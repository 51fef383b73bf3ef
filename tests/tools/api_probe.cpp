// tavo_api_probe: runs agent API requests through TavoApiService for the interop tests.
//
// Reads one JSON document from standard input (so a token never shows on a command line):
//   {"agent_root": "...", "agent_uuid": "...", "token": "..." (optional),
//    "requests": [{"method": "POST", "url": "/api/...", "json": {...}, "host": "...",
//                  "validate": true, "extra": {...}}, ...],
//    "send_result": {...action record...} (optional)}
// and writes one JSON line per request to standard output: ok, error, status, body, ssl_error;
// then, for "send_result", {"delivered": bool}. Log lines go to standard error.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "config/connection_file.h"
#include "config/deployment.h"
#include "net/api_service.h"

using json = nlohmann::ordered_json;
using namespace tavo::config;
using namespace tavo::net;

int main() {
  auto logger = spdlog::stderr_logger_mt("probe");
  logger->set_level(spdlog::level::debug);
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json in = json::parse(input, nullptr, false);
  if (!in.is_object()) {
    std::cerr << "input is not a JSON object\n";
    return 2;
  }
  std::filesystem::path root = in.value("agent_root", ".");
  load_deployment_settings(root);
  ConnectionConfig config = get_config(root);
  if (!config.server_host || !config.username) {
    std::cerr << "no usable connection file in " << root << "\n";
    return 2;
  }
  json server_config = {{"serverHost", *config.server_host},
                        {"username", *config.username},
                        {"org_uuid", *config.username},
                        {"agent_uuid", in.value("agent_uuid", "")},
                        {"host_name", "probe-host"},
                        {"version", "2.4.2.89"},
                        {"agent_root_directory", root.string()}};
  TavoApiService api(server_config);
  if (in.contains("token")) api.set_bearer_token(in["token"].get<std::string>());

  for (const json& r : in.value("requests", json::array())) {
    ApiRequestOptions options;
    if (r.contains("json")) options.json = r["json"];
    if (r.contains("host")) options.host = r["host"].get<std::string>();
    options.validate = r.value("validate", true);
    if (r.contains("extra")) options.data_for_url_expand = r["extra"];
    ApiResponse sent = api.request(r.value("method", "GET"), r.value("url", ""), options);
    json out = {{"ok", sent.ok},
                {"error", sent.error ? json(*sent.error) : json(nullptr)},
                {"status", sent.reply ? json(sent.reply->status) : json(nullptr)},
                {"body", sent.reply ? json(sent.reply->body) : json(nullptr)},
                {"ssl_error", api.ssl_error()}};
    std::cout << out.dump() << std::endl;
  }
  if (in.contains("send_result")) {
    json record = in["send_result"];
    std::cout << json{{"delivered", sendLastActionResult(api, record)}}.dump() << std::endl;
  }
  return 0;
}
