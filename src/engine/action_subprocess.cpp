/*
 * Runs one action from start to end inside its own child process. action_subprocess reads the four
 * pipe inputs, decides how much may be logged, sets up error reporting, and then either runs the
 * record or answers it as unreadable. For a readable record, the dispatcher writes the outcome
 * into the record's JSON and send_action_result delivers that same JSON. Progress is published
 * through the shared integers in the order running, delivering, result sent, finished. Exceptions
 * end in one catch block, after which the finished state is still set.
 */
#include "engine/action_subprocess.h"

#include <spdlog/spdlog.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "common/action_record.h"
#include "common/json_fields.h"
#include "common/json_parse.h"
#include "common/py_repr.h"
#include "config/agent_version.h"
#include "config/deployment.h"
#include "engine/dispatcher.h"
#include "engine/result_sender.h"
#include "engine/work_directories.h"
#include "identity/jwt_claims.h"
#include "logging/logging.h"
#include "net/api_service.h"
#include "net/error_reporting.h"
#include "net/status_update.h"
#include "platform/process_info.h"
#include "platform/this_process.h"

namespace tavo::engine {

namespace {

using json = nlohmann::ordered_json;

// The literal opens with a line break, so the first row of the art does not share a line with the
// log prefix.
constexpr const char* kBanner = R"(
 _   _ _______        __     _    ____ _____ ___ ___  _   _
| \ | | ____\ \      / /    / \  / ___|_   _|_ _/ _ \| \ | |
|  \| |  _|  \ \ /\ / /    / _ \| |     | |  | | | | |  \| |
| |\  | |___  \ V  V /    / ___ \ |___  | |  | | |_| | |\  |
|_| \_|_____|  \_/\_/    /_/   \_\____| |_| |___\___/|_| \_|
)";

// The record as the log shows it: secret values masked.
std::string loggable(const json& record) {
  // The inner conversion to nlohmann::json sorts object keys, so the logged text can list fields
  // in another order than the record, which itself stays unchanged.
  return py_repr(json(net::mask_secrets(nlohmann::json(record))));
}

// Suppression acts on spdlog's global level and has no way back; only single lines pass through
// always(). Critical messages still appear, so the critical calls in this file are seen in either
// mode.
class LogSuppression {
 public:
  void suppress() {
    suppressed_ = true;
    spdlog::set_level(spdlog::level::critical);
  }
  // One line through a suppressed log.
  template <class... Args>
  void always(fmt::format_string<Args...> format, Args&&... args) {
    // The level is opened to info for this one call and then closed again. Without the flag check,
    // a process that was never suppressed would fall silent after its first such line.
    if (suppressed_) spdlog::set_level(spdlog::level::info);
    spdlog::info(format, std::forward<Args>(args)...);
    if (suppressed_) spdlog::set_level(spdlog::level::critical);
  }

 private:
  bool suppressed_ = false;
};

// Every sub-record of "multiple_actions" is read like a record of its own; one that cannot be
// read fails with the reason in its result, and so does the whole.
void run_multiple_actions(ActionRecord& record, const DispatchContext& dispatch) {
  spdlog::info("multiple actions");
  // Entries run in array order and a failure does not stop the ones after it: if the second of
  // three fails, the third still runs and the whole is reported with ok false. A missing or empty
  // list leaves this true.
  bool all_ok = true;
  auto actions = record.json.find("actions");
  if (actions != record.json.end() && actions->is_array()) {
    for (auto& sub : *actions) {
      spdlog::info("sub action: {}", loggable(sub));
      auto parsed = parse_action_record(sub);
      if (!parsed.ok()) {
        std::string why = invalid_record_message(parsed.message());
        spdlog::error("{}", why);
        // An entry that is no map at all cannot carry a result: it is replaced by one.
        if (!sub.is_object()) sub = json::object();
        net::update_action_config_return_code(sub, false, nullptr, why);
        all_ok = false;
        continue;
      }
      // process_action has no branch for the actor multiple_actions, so a nested list is not
      // expanded: it ends as not implemented and makes the whole fail.
      if (!process_action(*parsed, dispatch)) all_ok = false;
      // The dispatcher wrote the result into parsed->json, so it has to be moved back into the
      // array; otherwise the parent would be delivered without it.
      sub = std::move(parsed->json);
    }
  }
  net::update_action_config_return_code(record.json, all_ok, nullptr,
                                        std::string("Multiple actions finished"));
}

// The record is read again where it enters this process. The handler sends only records it
// has read itself, so a failure here means the pipe carried something else: nothing of it is
// logged below fatal level, and it is answered when its ids allow.
void answer_invalid_record(json& raw, const std::string& why, net::TavoApiService& api,
                           platform::ChildContext& ctx) {
  spdlog::critical("{}", invalid_record_message(why));
  if (!parse_action_ids(raw).ok()) return;
  if (ctx.shared) ctx.shared->set_child_state(kChildDelivering);
  // If the record carries no ok field, send_action_result first fills in ok false and return code
  // 999, then replaces its default text with this message.
  if (send_action_result(api, raw, invalid_record_message(why)) && ctx.shared) {
    ctx.shared->set_result_flag(kResultSent);
    ctx.shared->set_child_state(kChildResultSent);
  }
}

// The child's work for a record it could read: work directory, dispatch, final result.
void run_record(ActionRecord& record, const json& server_config, const std::string& token,
                const json& running_jobs, const std::filesystem::path& root,
                platform::ChildContext& ctx, LogSuppression& log) {
  spdlog::info("new action: {}", loggable(record.json));
  if (ctx.shared) ctx.shared->set_child_state(kChildRunning);

  auto work_root = root / "work";
  // A failure here or at the second create call throws: the action does not run, no result is sent
  // from this process, and action_subprocess logs the reason in its catch block.
  if (Status made = create_work_directory(work_root); !made.ok()) {
    throw std::runtime_error(made.message());
  }
  auto work_dir = work_directory_for(work_root, json(record.job_task_hardware_id));
  spdlog::info("work directory: {}", work_dir.string());
  // Cleanup runs before this job's directory is created and entered, and is given both that
  // directory and the running jobs.
  cleanup_old_work_directories(root, work_root, work_dir, running_jobs,
                               skip_cleanup_working_directory(root, record.json));
  if (Status made = create_work_directory(work_dir); !made.ok()) {
    throw std::runtime_error(made.message());
  }
  // From here on relative paths resolve inside the job's directory, and the dispatcher's cleanup
  // command passes this current path to its action. The agent root must therefore be captured
  // before this call.
  std::filesystem::current_path(work_dir);

  net::TavoApiService api(server_config, record.json);
  if (!token.empty()) api.set_bearer_token(token);
  DispatchContext dispatch{root, &api};

  if (record.actor == "multiple_actions") {
    run_multiple_actions(record, dispatch);
  } else {
    process_action(record, dispatch);
  }

  if (ctx.shared) ctx.shared->set_child_state(kChildDelivering);
  // The flag changes only when the server took the result. After a failed delivery it keeps its
  // earlier value, and the state goes from delivering straight to finished.
  if (send_action_result(api, record.json) && ctx.shared) {
    ctx.shared->set_result_flag(kResultSent);
    ctx.shared->set_child_state(kChildResultSent);
  }
  spdlog::info("finish action subprocess");
  log.always("Action: {}/{} finished with result {}", record.actor.value_or("None"),
             record.command.value_or("None"),
             truthy(record.json.value("ok", json())) ? "True" : "False");
}

}  // namespace

int action_subprocess(platform::ChildContext& ctx) {
  auto set_state = [&](int state) {
    if (ctx.shared) ctx.shared->set_child_state(state);
  };
  auto root = std::filesystem::current_path();
  LogSuppression log;
  try {
    if (ctx.inputs.size() < 4) throw std::runtime_error("action child needs four inputs");
    json server_config = parse_json_or_throw<json>(ctx.inputs[0]);
    json raw = parse_json_or_throw<json>(ctx.inputs[1]);
    const std::string& token = ctx.inputs[2];
    json running_jobs = parse_json_or_throw<json>(ctx.inputs[3]);
    std::cout << "action_subprocess " << platform::current_process_id()
              << "\ncurrent directory: " << root.string() << std::endl;
    // Parsed before logging starts, because the outcome decides below whether the log is
    // suppressed.
    StatusOr<ActionRecord> parsed = parse_action_record(raw);

    config::load_deployment_settings(root);
    logging::init_logging("subprocess_actions", root);
    spdlog::info("{}", kBanner);
    spdlog::info("new action_subprocess pid: {}, cwd: {}", platform::current_process_id(),
                 root.string());
    // The order of the tests matters: parsed-> may be used only after parsing succeeded. An
    // unreadable record is suppressed too, since its payload and logging flags cannot be checked.
    if (!parsed.ok() || parsed->has_encrypted_payload() || parsed->disable_logging) {
      auto force_file = root / "force_logging_enabled.txt";
      if (std::filesystem::exists(force_file)) {
        spdlog::info("Force logging enabled file found: {}, logging not disabled",
                     force_file.string());
      } else {
        if (parsed.ok()) {
          spdlog::info(
              "Action: {}/{} {} has encrypted payload or disable_logging set. Disabling logging "
              "for security reasons.",
              parsed->actor.value_or("None"), parsed->command.value_or("None"),
              string_field(parsed->json, "guiAction"));
        }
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
        // dump() on a string would add quotes, so strings are taken as they are; a numeric id 42
        // becomes the text 42.
        net::sentry_set_hardware_id(id->is_string() ? id->get<std::string>() : id->dump());
      }
    }
    net::sentry_set_server(string_field(server_config, "serverHost"));
    net::sentry_set_action_config(nlohmann::json(raw));

    // Both branches build their client from server_config, so the root has to be added before
    // either runs.
    server_config["agent_root_directory"] = root.string();
    if (parsed.ok()) {
      run_record(*parsed, server_config, token, running_jobs, root, ctx, log);
    } else {
      set_state(kChildRunning);
      net::TavoApiService api(server_config, raw.is_object() ? raw : json::object());
      if (!token.empty()) api.set_bearer_token(token);
      answer_invalid_record(raw, parsed.message(), api, ctx);
    }
  } catch (const std::exception& ex) {
    spdlog::critical("Error in action_subprocess {}", ex.what());
  }
  spdlog::info("bye bye");
  // This overwrites the result-sent state, so afterwards only the result flag tells whether a
  // result was delivered. The return value does not help either: it is 0 even after a caught
  // exception.
  set_state(kChildFinished);
  spdlog::default_logger()->flush();
  return 0;
}

void register_action_mode() { platform::register_child_mode(kActionsMode, action_subprocess); }

}  // namespace tavo::engine
