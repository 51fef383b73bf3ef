/*
 * Ties the service to a Linux or macOS host. make_service_parts builds the parts that TavoService
 * runs with, as closures and objects bound to the agent root. The restart, disable and uninstall
 * hooks pass through run_host_command, which hands an argument list to the runner chosen in
 * default_host_commands. init_logging has to run before the API client is created, because the
 * client finds its connection file through the working directory set there. The registration
 * inventory is built on request, and a failure comes back as an empty result.
 */
#include "core/posix_host.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <iostream>

#include "common/time_format.h"
#include "config/agent_version.h"
#include "config/connection_file.h"
#include "config/deployment.h"
#include "core/background_children.h"
#include "core/cert_store_control.h"
#include "core/job_handler.h"
#include "core/login.h"
#include "core/watchdog.h"
#include "inventory/inventory.h"
#include "logging/logging.h"
#include "net/error_reporting.h"
#include "platform/detached.h"
#include "platform/process_info.h"
#include "platform/service_manager.h"

namespace tavo::core {

void TavoServicePosix::init_logging(const std::filesystem::path& agent_root) {
  std::cout << "init logging" << std::endl;
  std::error_code ec;
  // A failed change of directory does not throw; the working directory logged below shows whether
  // it took effect.
  std::filesystem::current_path(agent_root, ec);
  logging::init_logging("core_service", agent_root);
  spdlog::info("Logging started");
  spdlog::info("Hello from the Service {}", local_iso(real_clock().now()));
  spdlog::info("working directory {}", std::filesystem::current_path(ec).string());
  spdlog::info("executable {}", platform::executable_path().string());
  spdlog::info("application directory {}", agent_root.string());
}

HostCommands default_host_commands(const std::filesystem::path& agent_root) {
  auto manager = platform::service_commands(agent_root);
  HostCommands commands{.restart = std::move(manager.restart),
                        .disable = std::move(manager.disable),
                        .uninstall = std::move(manager.uninstall)};
  // With the commands switched off, the runner only logs and still reports Ok, so agent_restart
  // and its siblings return true although nothing was started.
  if (!config::deployment().service_manager_commands) {
    commands.run = [](const std::vector<std::string>& argv) {
      spdlog::warn("service manager commands are off in deployment.ini, not running: {}",
                   fmt::join(argv, " "));
      return Status::Ok();
    };
    return commands;
  }
  commands.run = [](const std::vector<std::string>& argv) { return platform::run_detached(argv); };
  return commands;
}

// Common path of the three hooks. Needs commands_.run to be set, since calling an empty
// std::function throws. True means that the runner accepted the command; a detached command may
// still be running or fail later.
bool TavoServicePosix::run_host_command(const char* what, const std::vector<std::string>& argv) {
  // The qualified name calls the base version, which logs an error and returns false. A plain
  // agent_restart() would dispatch to the override in this class and, with an empty restart
  // command, come back here without end.
  if (argv.empty()) return TavoService::agent_restart();  // logs that the host has none
  spdlog::info("{}: {}", what, fmt::join(argv, " "));
  auto status = commands_.run(argv);
  if (!status.ok()) spdlog::error("{} failed: {}", what, status.message());
  return status.ok();
}

bool TavoServicePosix::agent_restart() {
  return run_host_command("agent restart", commands_.restart);
}

bool TavoServicePosix::agent_service_disable() {
  return run_host_command("agent service disable", commands_.disable);
}

bool TavoServicePosix::agent_uninstall() {
  return run_host_command("agent uninstall", commands_.uninstall);
}

// Both a failed inventory and a thrown exception are logged and become nullopt, so nothing escapes
// to the caller. The returned text comes from what dump_inventory gives back, not from the
// collected document directly.
std::optional<std::string> TavoServicePosix::get_register_json() {
  try {
    auto collector = inventory::make_collector();
    auto doc = inventory::get_full_inventory_dict(std::nullopt, agent_root(), *collector);
    if (!doc.ok()) {
      spdlog::critical("could not get register json {}", doc.message());
      return std::nullopt;
    }
    auto file = std::filesystem::path("certs") / inventory::kRegistrationInventoryFile;
    auto sent = inventory::dump_inventory(*doc, agent_root() / file);
    // The replace handler turns invalid UTF-8, which host data can contain, into the replacement
    // character; the default handler would throw and lose the whole inventory.
    return sent.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    spdlog::critical("could not get register json {}", ex.what());
    return std::nullopt;
  }
}

ServiceParts make_service_parts(const std::filesystem::path& agent_root) {
  ServiceParts parts;
  parts.agent_root = agent_root;
  // Without a configuration the client reads the connection file of the working directory,
  // which init_logging made the agent root.
  parts.create_api_service = [] { return std::make_shared<net::TavoApiService>(); };
  // Yields nothing unless host, user name and password are all present. The token and both ids are
  // null placeholders that TavoService::get_server_config overwrites with the current values.
  parts.read_server_config = [agent_root]() -> std::optional<ServerConfig> {
    auto config = config::get_config(agent_root);
    if (!config.server_host || !config.username || !config.password) return std::nullopt;
    // Children build their API client from this: the domain is what lets them accept a token
    // whose audience is another host of the organisation's domain, as the service's own does.
    return ServerConfig{{"serverHost", *config.server_host},
                        {"username", *config.username},
                        {"password", *config.password},
                        {"domain", config.domain ? ServerConfig(*config.domain) : ServerConfig()},
                        {"token", nullptr},
                        {"agent_uuid", nullptr},
                        {"org_uuid", nullptr}};
  };
  parts.read_agent_version = [agent_root]() { return config::get_agent_version(agent_root); };
  // Missing connection values become empty strings here, so error reporting also starts with an
  // incomplete connection file.
  parts.start_error_reporting = [agent_root](const std::string& version) {
    auto config = config::get_config(agent_root);
    net::SentryContext context{agent_root, version, config.username.value_or(""),
                               config.server_host.value_or(""), config.ws_server.value_or("")};
    net::init_sentry(context);
  };
  // Only the root is given; the remaining login options keep their defaults, among them the
  // all-zero machine GUID.
  parts.login = std::make_unique<JwtLogin>(JwtLoginOptions{.agent_root = agent_root});
  parts.jobs = std::make_unique<JobHandlers>();

  parts.watchdog = std::make_unique<WatchdogFile>(agent_root, real_clock());
  parts.cert_store = std::make_unique<HttpsCertStoreControl>(agent_root);
  parts.background = std::make_unique<ProcessBackgroundLauncher>();
  parts.os_description = platform::os_description();
  parts.has_logon_event_listener = platform::has_logon_event_listener();
  return parts;
}

}  // namespace tavo::core
