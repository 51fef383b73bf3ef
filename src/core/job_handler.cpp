#include "core/job_handler.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <system_error>
#include <thread>

#include "common/json_fields.h"
#include "common/py_repr.h"
#include "common/thread_name.h"
#include "core/tavo_service.h"
#include "engine/action_subprocess.h"
#include "engine/dispatcher.h"
#include "net/api_service.h"
#include "platform/shared_ints.h"
#include "platform/system_info.h"

namespace tavo::core {

namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxHandlers = 10;
constexpr int kDefaultMaxRuntime = 86400;
constexpr int kBudgetReserve = 30;

std::string text(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string summary(const json& r) {
  return fmt::format("{}/{}/{}: {}: {} {} {} {} {}", text(r, "jobId"), text(r, "jobTaskId"),
                     text(r, "jobTaskHardwareId"), text(r, "guiAction"), text(r, "command"),
                     text(r, "arg1"), text(r, "arg2"), text(r, "arg3"), text(r, "maxRuntime"));
}

// Exit status as the log has always shown it: a negative signal number for a killed child.
int shown_exit_code(const platform::ChildProcess& child) {
  int code = child.exit_code().value_or(-1);
  return code > 128 ? -(code - 128) : code;
}

}  // namespace

JobHandler::JobHandler(TavoService& service, JobHandlers& owner, std::string name)
    : service_(service), owner_(owner), name_(std::move(name)) {}

Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return Status::Ok();
  } catch (const std::system_error& ex) {
    return Status::Error(ex.what());
  }
}

Status JobHandler::start(const ThreadStarter& start_thread) {
  alive_ = true;
  Status started = start_thread([self = shared_from_this()] { self->run(); });
  if (!started.ok()) alive_ = false;
  return started;
}

std::optional<json> JobHandler::job_ids() const {
  std::lock_guard lock(mu_);
  if (!job_id_ || *job_id_ <= 0) return std::nullopt;
  return json{{"jobId", *job_id_},
              {"jobTaskId", job_task_id_.value_or(0)},
              {"jobTaskHardwareId", job_task_hardware_id_.value_or(0)}};
}

void JobHandler::run() {
  set_thread_name(name_);
  try {
    auto fetched = call_get_next_job();
    if (fetched.already_processed) {
      spdlog::info("JobHandler: job {} already processed", text(fetched.record, "jobId"));
    } else if (!fetched.ok) {
      spdlog::error("Error in call_get_next_job");
    } else {
      json record = fetched.record;
      while (!finish_job_) {
        int wait = process(record);
        if (finish_job_) break;
        if (!service_.wait_unless_stopping(Seconds(wait))) break;
        auto next = call_get_next_action_for_job();
        if (!next.ok) {
          spdlog::error("Error in call_get_next_action_for_job");
          break;
        }
        record = next.record;
      }
    }
    spdlog::info("JobHandler finished");
  } catch (const std::exception& ex) {
    spdlog::error("JobHandler {} ended with an exception {}", name_, ex.what());
  }
  alive_ = false;
  owner_.remove_job_handler(this);
}

JobHandler::Fetched JobHandler::call_get_next_job() {
  service_.login().check_jwt_expired(service_, 1200);
  auto api = service_.api();
  if (!api) return {};
  auto uptime = platform::read_system_info().uptime_seconds;
  api->set_server_config_value("uptimeInMs", uptime > 0 ? uptime * 1000 : 0);
  json running;
  net::ApiResponse reply;
  {
    std::lock_guard lock(owner_.next_job_api_lock);
    running = owner_.get_all_job_ids();
    spdlog::info("call getNextJob: other jobs: {}", py_repr(running));
    reply = api->request("POST", net::TAVO_API_GETNEXTJOB, {.json = running});
  }
  if (!reply.ok) {
    spdlog::error("{}", reply.error.value_or("getNextJob failed"));
    return {};
  }
  service_.update_watchdog_file("get_next job");
  auto answer = json::parse(reply.reply->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("jobId")) {
    spdlog::error("getNextJob response does not contain jobId {}", reply.reply->body);
    return {};
  }
  spdlog::info("getNextJob returned: {}", summary(answer));
  bool already = false;
  if (integer_field(answer, "jobId", -1) >= 0) {
    for (const auto& job : running) {
      if (integer_field(job, "jobTaskHardwareId", -1) ==
          integer_field(answer, "jobTaskHardwareId", -2)) {
        already = true;
      }
    }
  }
  spdlog::info("getNextJob: jobId {} already in other jobs: {}", text(answer, "jobId"),
               already ? "True" : "False");
  return {true, answer, already};
}

JobHandler::Fetched JobHandler::call_get_next_action_for_job() {
  service_.login().check_jwt_expired(service_, 1200);
  auto api = service_.api();
  if (!api) return {};
  json ids;
  {
    std::lock_guard lock(mu_);
    ids = {{"jobId", job_id_.value_or(0)},
           {"jobTaskId", job_task_id_.value_or(0)},
           {"jobTaskHardwareId", job_task_hardware_id_.value_or(0)}};
  }
  net::ApiResponse reply;
  {
    std::lock_guard lock(owner_.next_job_api_lock);
    reply = api->request("POST", net::TAVO_API_GETNEXTACTIONFORJOB, {.data_for_url_expand = ids});
  }
  if (!reply.ok) {
    spdlog::error("{}", reply.error.value_or("getNextActionForJob failed"));
    return {};
  }
  auto answer = json::parse(reply.reply->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    spdlog::error("getNextActionForJob answered no record {}", reply.reply->body);
    return {};
  }
  spdlog::info("getNextActionForJob returned: {}", summary(answer));
  return {true, answer, false};
}

int JobHandler::process(json record) {
  long long job_id = integer_field(record, "jobId");
  long long task_id = integer_field(record, "jobTaskId");
  long long hardware_id = integer_field(record, "jobTaskHardwareId");
  {
    std::lock_guard lock(mu_);
    job_id_ = job_id;
    job_task_id_ = task_id;
    job_task_hardware_id_ = hardware_id;
  }
  if (job_id <= 0 || task_id <= 0 || hardware_id <= 0) finish_job_ = true;

  Clock& clock = service_.clock();
  int d = static_cast<int>(start_delay(record, clock).count());
  std::string actor = string_field(record, "actor");
  std::string command = string_field(record, "command");
  json shown = {{"actor", record.contains("actor") ? record["actor"] : json()},
                {"command", record.contains("command") ? record["command"] : json()}};
  spdlog::info("new action: {}", py_repr(shown));

  if (command == "nothing todo") {
    spdlog::info("nothing todo, wait {} seconds {}/{}/{} finish: {}", d, job_id, task_id,
                 hardware_id, finish_job_ ? "True" : "False");
    return std::max(d, 1);
  }
  if (actor == "service" && command == "set_waiting_time") {
    service_.set_waiting_time(static_cast<int>(integer_field(record, "maxRuntime", 60)));
    return 0;
  }
  if (d > 10 && command != "sleep") {
    spdlog::info("command {}/{} start in {} - sleep first", actor, command, d);
    return d;
  }
  if (actor == "service" && (command == "restart" || command == "reauth" || command == "disable" ||
                             command == "uninstall")) {
    spdlog::critical("{}/{} call in thread", actor, command);
    if (command == "restart") {
      service_.update_watchdog_file("restart", 300);
      service_.agent_restart();
      return 60;
    }
    if (command == "reauth") {
      service_.update_watchdog_file("reauth", 120);
      service_.login().check_jwt_expired(service_, -1);
      return 60;
    }
    if (command == "disable") {
      service_.agent_service_disable();
      return 1;
    }
    service_.agent_uninstall();
    return 1;
  }
  if (actor == "finish" && command == "finish") {
    spdlog::info("finish command received");
    std::lock_guard lock(mu_);
    job_id_.reset();
    job_task_id_.reset();
    job_task_hardware_id_.reset();
    finish_job_ = true;
    return 60;
  }
  return run_action(std::move(record), d);
}

void JobHandler::report(const json& record, const std::string& msg, const std::string& error_code) {
  auto api = service_.api();
  json copy = record;
  if (!api || !net::sendLastActionResult(*api, copy, msg, error_code)) {
    spdlog::critical("unable to send sendLastActionResult {}", msg);
  }
}

int JobHandler::run_action(json record, int) {
  std::string actor = string_field(record, "actor");
  std::string command = string_field(record, "command");
  long long max_runtime = integer_field(record, "maxRuntime", kDefaultMaxRuntime);
  if (!record.contains("maxRuntime") || record["maxRuntime"].is_null())
    max_runtime = kDefaultMaxRuntime;
  auto& login = service_.login();
  auto api = service_.api();
  if (api && api->get_jwt_remaining_seconds() < max_runtime) {
    login.check_jwt_expired(service_, static_cast<int>(std::min<long long>(max_runtime, INT_MAX)));
  }
  auto server_config = service_.get_server_config().value_or(nlohmann::json::object());

  auto payload = record.find("encrypted_payload");
  if (payload != record.end() && !payload->is_null() && !payload->empty()) {
    spdlog::info("Decrypting action_config");
    auto plain_text = login.decrypt_payload(nlohmann::json(*payload));
    auto fields =
        plain_text ? json::parse(*plain_text, nullptr, false) : json(json::value_t::discarded);
    if (!plain_text || fields.is_discarded() || !fields.is_object()) {
      spdlog::error("Failed to decrypt action_config['encrypted_payload']");
      report(record, "Failed to decrypt action payload", engine::ACTION_DECRYPTION_FAILED);
      return 60;
    }
    for (const char* id :
         {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition"}) {
      fields.erase(id);
    }
    record["encrypted_payload"] = json::object();
    record["disable_logging"] = true;
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
    spdlog::info("action_config updated with decrypted values");
  }

  long long budget = max_runtime - kBudgetReserve;
  if (budget < 0) {
    spdlog::info("Action {}/{} got too less duration {} => skip it", actor, command, budget);
    report(record, fmt::format("Action got too less duration {}", budget), engine::ACTION_TIMEOUT);
    return 60;
  }
  record["maxRuntime"] = budget;

  auto shared = platform::SharedInts::create();
  if (!shared.ok()) {
    spdlog::critical("unable to create the shared integers {}", shared.message());
    report(record, "unable to start the action", engine::ACTION_CRASHED);
    return 60;
  }
  (*shared)->set_result_flag(engine::kResultNotSent);
  (*shared)->set_child_state(engine::kChildStarting);
  server_config["agent_uuid"] = service_.agent_uuid();
  server_config["org_uuid"] = service_.org_uuid();
  if (actor == "service" && (command == "reboot" || command == "update")) {
    service_.update_watchdog_file(command, static_cast<int>(budget));
  }

  platform::ChildSpec spec;
  spec.mode = engine::kActionsMode;
  spec.inputs = {server_config.dump(), record.dump(),
                 (api ? api->jwt_token() : std::nullopt).value_or(""),
                 owner_.get_all_job_ids().dump()};
  spec.shared = *shared;
  auto started = platform::start_child(spec);
  if (!started.ok()) {
    spdlog::critical("unable to start the action subprocess {}", started.message());
    report(record, "unable to start the action", engine::ACTION_CRASHED);
    return 60;
  }
  platform::ChildProcess* child;
  {
    std::lock_guard lock(mu_);
    action_subprocess_ = std::move(*started);
    child = action_subprocess_.get();
    // A stop that came while the child started found nothing to kill here.
    if (!service_.isrunning()) child->kill_tree();
  }
  pid_t pid = child->pid();
  double hours = static_cast<double>(budget) / 3600.0;
  spdlog::info("action_subprocess started, pid={}, waiting for finish", pid);
  spdlog::debug("Limit Action Subprocess to {} hours / {} seconds", hours, budget);

  auto spawned = std::chrono::steady_clock::now();
  auto deadline = spawned + Seconds(budget);
  bool killed = false;
  int wait = 0;
  // The child handle is shared with a stop from another thread: every look at it is locked,
  // the pauses between looks are not. Most actions end within a second, and the job's next
  // action is fetched only once the child is seen gone: look often at first, rarely later.
  constexpr auto kQuickLooks = Seconds(1);
  auto pause = Millis(1);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!child->is_alive()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        std::string line = fmt::format(
            "TAVO Agent subprocess {}:{}/{} running for more than {} hours / {} seconds. will "
            "kill it",
            pid, actor, command, hours, budget);
        spdlog::critical(line);
        service_.log_warning_msg_to_syslog(line);
        child->kill_tree();
        killed = true;
        wait = 60;
        break;
      }
    }
    std::this_thread::sleep_for(pause);
    bool young = std::chrono::steady_clock::now() - spawned < kQuickLooks;
    pause = young ? std::min(pause * 2, Millis(5)) : Millis(50);
  }
  spdlog::info("subprocess {}:{}/{} returned with exitcode: {}", pid, actor, command,
               shown_exit_code(*child));
  if ((*shared)->result_flag() == engine::kResultSent) {
    spdlog::debug("sendLastActionResult send by subprocess");
  } else if (!service_.isrunning()) {
    // A stop killed the child; the process is ending and the server hands the action out again.
    spdlog::info("Action Subprocess {}:{}/{} ended by the service stop", pid, actor, command);
  } else {
    std::string msg = fmt::format(
        "Action Subprocess {}:{}/{} exited with {} without sending sendLastActionResult. State {}",
        pid, actor, command, shown_exit_code(*child), (*shared)->child_state());
    spdlog::error(msg);
    report(record, msg, killed ? engine::ACTION_KILLED : engine::ACTION_CRASHED);
    wait = 10;
  }
  {
    std::lock_guard lock(mu_);
    action_subprocess_.reset();
  }
  return wait;
}

void JobHandler::kill_action_subprocess() {
  std::lock_guard lock(mu_);
  if (!action_subprocess_ || !action_subprocess_->is_alive()) {
    spdlog::info("JobHandler: no action subprocess to kill");
    return;
  }
  spdlog::info("JobHandler: kill action subprocess {}", action_subprocess_->pid());
  action_subprocess_->kill_tree();
}

int JobHandlers::call_server_for_next_job(TavoService& service) {
  auto state = service.service_state();
  if (state.value_or("") != "run") {
    spdlog::warn("call_server: next_step is '{}', not RUN. Attempting re-login...",
                 state.value_or("None"));
    if (service.login().try_to_login(service, true)) {
      spdlog::info("call_server: re-login successful, resuming normal operation");
    } else {
      spdlog::warn("call_server: re-login failed, will retry next cycle");
      service.wait_unless_stopping(Seconds(60));
    }
    return 60;
  }
  std::shared_ptr<JobHandler> handler;
  {
    std::lock_guard lock(mu_);
    if (static_cast<int>(job_handlers_.size()) > kMaxHandlers) {
      spdlog::info("call_server: too many job handlers running, waiting for next step");
      std::erase_if(job_handlers_, [](const auto& h) { return !h->is_alive(); });
      return 60;
    }
    handler =
        std::make_shared<JobHandler>(service, *this, fmt::format("JobHandler-{}", ++started_));
    job_handlers_.push_back(handler);
  }
  if (Status started = handler->start(start_thread_); !started.ok()) {
    // A handler without a thread would hold its place on the list for good, and eleven of them
    // would end polling.
    spdlog::error("call_server: unable to start {}: {}", handler->name(), started.message());
    remove_job_handler(handler.get());
    return service.waiting_time();
  }
  service.wait_unless_stopping(Seconds(10));
  return service.waiting_time();
}

void JobHandlers::kill_running_actions() {
  std::vector<std::shared_ptr<JobHandler>> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = job_handlers_;
  }
  for (auto& h : handlers) {
    if (!h->is_alive()) continue;
    spdlog::info("Action Subprocess is running => kill it {}", h->name());
    h->kill_action_subprocess();
  }
}

json JobHandlers::get_all_job_ids() const {
  json list = json::array();
  std::lock_guard lock(mu_);
  for (const auto& h : job_handlers_) {
    if (auto ids = h->job_ids()) list.push_back(*ids);
  }
  return list;
}

void JobHandlers::add_job_handler(std::shared_ptr<JobHandler> handler) {
  std::lock_guard lock(mu_);
  job_handlers_.push_back(std::move(handler));
}

void JobHandlers::remove_job_handler(const JobHandler* handler) {
  std::lock_guard lock(mu_);
  std::erase_if(job_handlers_, [&](const auto& h) { return h.get() == handler; });
  spdlog::debug("JobHandler {} removed from the list.", handler->name());
}

size_t JobHandlers::size() const {
  std::lock_guard lock(mu_);
  return job_handlers_.size();
}

}  // namespace tavo::core
