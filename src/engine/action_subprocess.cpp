#include "engine/action_subprocess.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "common/json_fields.h"
#include "common/json_parse.h"
#include "common/py_repr.h"
#include "config/agent_version.h"
#include "config/deployment.h"
#include "engine/dispatcher.h"
#include "engine/work_directories.h"
#include "identity/jwt_claims.h"
#include "logging/logging.h"
#include "net/api_service.h"
#include "net/error_reporting.h"
#include "net/status_update.h"
#include "platform/process_info.h"

namespace tavo::engine {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kBanner = R"(
 _   _ _______        __     _    ____ _____ ___ ___  _   _
| \ | | ____\ \      / /    / \  / ___|_   _|_ _/ _ \| \ | |
|  \| |  _|  \ \ /\ / /    / _ \| |     | |  | | | | |  \| |
| |\  | |___  \ V  V /    / ___ \ |___  | |  | | |_| | |\  |
|_| \_|_____|  \_/\_/    /_/   \_\____| |_| |___\___/|_| \_|
)";

bool has_encrypted_payload(const json& record) {
  auto it = record.find("encrypted_payload");
  if (it == record.end() || it->is_null()) return false;
  if (it->is_object() || it->is_array() || it->is_string()) return !it->empty();
  return true;
}

// The record as the log shows it: secret values masked.
std::string loggable(const json& record) {
  return py_repr(json(net::mask_secrets(nlohmann::json(record))));
}

class LogSuppression {
 public:
  void suppress() {
    suppressed_ = true;
    spdlog::set_level(spdlog::level::critical);
  }
  // One line through a suppressed log.
  template <class... Args>
  void always(fmt::format_string<Args...> format, Args&&... args) {
    if (suppressed_) spdlog::set_level(spdlog::level::info);
    spdlog::info(format, std::forward<Args>(args)...);
    if (suppressed_) spdlog::set_level(spdlog::level::critical);
  }

 private:
  bool suppressed_ = false;
};

}  // namespace

int action_subprocess(platform::ChildContext& ctx) {
  auto set_state = [&](int state) {
    if (ctx.shared) ctx.shared->set_child_state(state);
  };
  auto root = std::filesystem::current_path();
  LogSuppression log;
  json record = json::object();
  try {
    if (ctx.inputs.size() < 4) throw std::runtime_error("action child needs four inputs");
    json server_config = parse_json_or_throw<json>(ctx.inputs[0]);
    record = parse_json_or_throw<json>(ctx.inputs[1]);
    const std::string& token = ctx.inputs[2];
    json running_jobs = parse_json_or_throw<json>(ctx.inputs[3]);
    std::cout << "action_subprocess " << ::getpid() << "\ncurrent directory: " << root.string()
              << std::endl;

    config::load_deployment_settings(root);
    logging::init_logging("subprocess_actions", root);
    spdlog::info("{}", kBanner);
    spdlog::info("new action_subprocess pid: {}, cwd: {}", ::getpid(), root.string());
    if (has_encrypted_payload(record) || record.value("disable_logging", false)) {
      auto force_file = root / "force_logging_enabled.txt";
      if (std::filesystem::exists(force_file)) {
        spdlog::info("Force logging enabled file found: {}, logging not disabled",
                     force_file.string());
      } else {
        spdlog::info(
            "Action: {}/{} {} has encrypted payload or disable_logging set. Disabling logging "
            "for security reasons.",
            string_field(record, "actor"), string_field(record, "command"),
            string_field(record, "guiAction"));
        log.suppress();
      }
    }

    net::SentryContext sentry{
        root, config::get_agent_version(root), string_field(server_config, "username"),
        string_field(server_config, "serverHost"), string_field(server_config, "ws_server")};
    net::init_sentry(sentry);
    // The reported user is the hardware id from the token, never the legacy token.
    if (auto claims = identity::read_jwt_claims(token)) {
      auto id = claims->find("hardwareId");
      if (id != claims->end() && !id->is_null()) {
        net::sentry_set_hardware_id(id->is_string() ? id->get<std::string>() : id->dump());
      }
    }
    net::sentry_set_server(string_field(server_config, "serverHost"));
    net::sentry_set_action_config(nlohmann::json(record));

    server_config["agent_root_directory"] = root.string();
    spdlog::info("new action: {}", loggable(record));
    set_state(kChildRunning);

    auto work_root = root / "work";
    std::filesystem::create_directories(work_root);
    auto work_dir = work_directory_for(work_root, record.value("jobTaskHardwareId", json()));
    spdlog::info("work directory: {}", work_dir.string());
    cleanup_old_work_directories(root, work_root, work_dir, running_jobs,
                                 skip_cleanup_working_directory(root, record));
    std::filesystem::create_directories(work_dir);
    std::filesystem::current_path(work_dir);

    net::TavoApiService api(server_config, record);
    if (!token.empty()) api.set_bearer_token(token);
    DispatchContext dispatch{root, &api};

    if (string_field(record, "actor") == "multiple_actions") {
      spdlog::info("multiple actions");
      bool all_ok = true;
      if (record.contains("actions") && record["actions"].is_array()) {
        for (auto& sub : record["actions"]) {
          spdlog::info("sub action: {}", loggable(sub));
          if (!process_action(sub, dispatch)) all_ok = false;
        }
      }
      net::update_action_config_return_code(record, all_ok, nullptr,
                                            std::string("Multiple actions finished"));
    } else {
      process_action(record, dispatch);
    }

    if (net::sendLastActionResult(api, record)) {
      if (ctx.shared) ctx.shared->set_result_flag(kResultSent);
      set_state(kChildResultSent);
    }
    spdlog::info("finish action subprocess");
    log.always("Action: {}/{} finished with result {}", string_field(record, "actor"),
               string_field(record, "command"), record.value("ok", false) ? "True" : "False");
  } catch (const std::exception& ex) {
    spdlog::critical("Error in action_subprocess {}", ex.what());
  }
  spdlog::info("bye bye");
  set_state(kChildFinished);
  spdlog::default_logger()->flush();
  return 0;
}

void register_action_mode() { platform::register_child_mode(kActionsMode, action_subprocess); }

}  // namespace tavo::engine
