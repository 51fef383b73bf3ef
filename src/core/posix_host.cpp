#include "core/posix_host.h"

#include <spdlog/spdlog.h>

#include <iostream>

#include "comm/agent_version.h"
#include "comm/connection_file.h"
#include "comm/error_reporting.h"
#include "comm/logging.h"
#include "common/time_format.h"
#include "core/background_children.h"
#include "core/login.h"
#include "core/minimal_parts.h"
#include "core/watchdog.h"
#include "platform/process_info.h"

namespace tavo::core {

void TavoServicePosix::init_logging(const std::filesystem::path& agent_root) {
  std::cout << "init logging" << std::endl;
  std::error_code ec;
  std::filesystem::current_path(agent_root, ec);
  comm::init_logging("core_service", agent_root);
  spdlog::info("Logging started");
  spdlog::info("Hello from the Service {}", local_iso(real_clock().now()));
  spdlog::info("working directory {}", std::filesystem::current_path(ec).string());
  spdlog::info("executable {}", platform::executable_path().string());
  spdlog::info("application directory {}", agent_root.string());
}

std::optional<std::string> TavoServicePosix::get_register_json() {
  std::string host = platform::host_name();
  nlohmann::ordered_json doc;
  doc["version"] = "v2";
  doc["softwareList"] = nlohmann::json::array();
  doc["hardwareList"]["Win32_ComputerSystem"] = {{{"DNSHostName", host}}};
  return doc.dump();
}

ServiceParts make_service_parts(const std::filesystem::path& agent_root) {
  ServiceParts parts;
  parts.agent_root = agent_root;
  parts.create_api_service = [agent_root]() {
    nlohmann::ordered_json config;
    auto connection = comm::get_config(agent_root);
    config["serverHost"] = connection.server_host ? nlohmann::json(*connection.server_host) : nullptr;
    if (!connection.server_host) config = nlohmann::ordered_json::object();
    if (connection.username) config["username"] = *connection.username;
    if (connection.password) config["password"] = *connection.password;
    if (connection.ws_server) config["ws_server"] = *connection.ws_server;
    if (connection.domain) config["domain"] = *connection.domain;
    config["agent_root_directory"] = agent_root.string();
    return std::make_shared<comm::TavoApiService>(std::move(config));
  };
  parts.read_server_config = [agent_root]() -> std::optional<ServerConfig> {
    auto config = comm::get_config(agent_root);
    if (!config.server_host || !config.username || !config.password) return std::nullopt;
    return ServerConfig{{"serverHost", *config.server_host},
                        {"username", *config.username},
                        {"password", *config.password},
                        {"token", nullptr},
                        {"agent_uuid", nullptr},
                        {"org_uuid", nullptr}};
  };
  parts.read_agent_version = [agent_root]() { return comm::get_agent_version(agent_root); };
  parts.start_error_reporting = [agent_root](const std::string& version) {
    auto config = comm::get_config(agent_root);
    comm::SentryContext context{agent_root, version, config.username.value_or(""),
                                config.server_host.value_or(""), config.ws_server.value_or("")};
    comm::init_sentry(context);
  };
  parts.login = std::make_unique<JwtLogin>(JwtLoginOptions{.agent_root = agent_root});
  parts.jobs = std::make_unique<IdleJobScheduler>();
  
  parts.watchdog = std::make_unique<WatchdogFile>(agent_root, real_clock());
  parts.cert_store = std::make_unique<LoggingCertStore>();
  parts.background = std::make_unique<ProcessBackgroundLauncher>();
  parts.os_description = platform::os_description();
  parts.has_logon_event_listener = platform::has_logon_event_listener();
  return parts;
}

}  // namespace tavo::core
