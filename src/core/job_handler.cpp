/*
 * Asks the server for jobs and works on each in a thread of its own. JobHandlers lists and starts
 * a JobHandler, which fetches a job and then alternates between processing a record, which yields
 * the seconds to wait, and fetching the next action, until the job finishes, a fetch fails or the
 * service stops. Most actions run in a child process watched through shared integers. Locks nest
 * in one order: next_job_api_lock, then the list's mu_, then a handler's mu_, which guards its ids
 * and its child handle.
 */
#include "core/job_handler.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <thread>

#include "common/action_record.h"
#include "common/json_fields.h"
#include "common/json_parse.h"
#include "common/py_repr.h"
#include "common/thread_name.h"
#include "core/tavo_service.h"
#include "engine/action_subprocess.h"
#include "engine/dispatcher.h"
#include "engine/result_sender.h"
#include "engine/result_spool.h"
#include "net/api_service.h"
#include "net/http_client.h"
#include "platform/shared_ints.h"
#include "platform/system_info.h"

namespace tavo::core {

namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxHandlers = 10;
// Seconds held back from an action's maximum runtime, so that the child's budget ends before the
// time the server allowed.
constexpr int kBudgetReserve = 30;

// For log lines only: a missing key and a null both read as None, a string comes without quotes,
// and other values as their JSON text.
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
  // A status of 137 is shown as -9 and 3 stays 3; a child without an exit status shows -1.
  int code = child.exit_code().value_or(-1);
  return code > 128 ? -(code - 128) : code;
}

// The border where a record enters the service: read once into its typed form.
JobHandler::Fetched read_fetched(json answer) {
  JobHandler::Fetched fetched;
  fetched.ok = true;
  // Parsed before the move below empties the answer. A record that fails to parse still counts as
  // fetched, because refuse_invalid needs the raw answer to tell the server about it.
  fetched.record = parse_action_record(answer);
  fetched.raw = std::move(answer);
  return fetched;
}

}  // namespace

JobHandler::JobHandler(TavoService& service, JobHandlers& owner, std::string name)
    : service_(service), owner_(owner), name_(std::move(name)) {}

// Nothing joins the thread, so the body itself must keep alive whatever it uses. A failure to
// create the thread becomes an error status instead of an exception.
Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return Status::Ok();
  } catch (const std::system_error& ex) {
    return Status::Error(ex.what());
  }
}

Status JobHandler::start(const ThreadStarter& start_thread) {
  // Set before the thread exists: a run() that ends quickly clears the flag, and setting it after
  // the start would mark a finished handler as alive.
  alive_ = true;
  // The lambda owns a reference to this handler, so the object survives its removal from the list
  // at the end of run(). The handler must therefore already be held by a shared_ptr.
  Status started = start_thread([self = shared_from_this()] { self->run(); });
  if (!started.ok()) alive_ = false;
  return started;
}

std::optional<json> JobHandler::job_ids() const {
  std::lock_guard lock(mu_);
  // A handler that is still fetching its first job, or was given a job id of zero or below, is not
  // reported as a running job.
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
      spdlog::info("JobHandler: job {} already processed", text(fetched.raw, "jobId"));
    } else if (!fetched.ok) {
      spdlog::error("Error in call_get_next_job");
    } else {
      while (!finish_job_) {
        int wait = process_fetched(fetched);
        // Tested again before the wait, because processing may have set it; a last record then
        // ends the handler without its wait.
        if (finish_job_) break;
        if (!service_.wait_unless_stopping(Seconds(wait))) break;
        fetched = call_get_next_action_for_job();
        if (!fetched.ok) {
          spdlog::error("Error in call_get_next_action_for_job");
          break;
        }
      }
    }
    spdlog::info("JobHandler finished");
  } catch (const std::exception& ex) {
    spdlog::error("JobHandler {} ended with an exception {}", name_, ex.what());
  }
  // Reached after a caught exception too, so a failed handler also gives up its place on the list.
  alive_ = false;
  owner_.remove_job_handler(this);
}

JobHandler::Fetched JobHandler::call_get_next_job() {
  service_.login().check_jwt_expired(service_, 1200);
  auto api = service_.api();
  if (!api) return {};
  auto uptime = platform::read_system_info().uptime_seconds;
  // An uptime of 90 seconds is sent as 90000; a reading of zero or below is sent as 0.
  api->set_server_config_value("uptimeInMs", uptime > 0 ? uptime * 1000 : 0);
  json running;
  net::ApiResponse reply;
  {
    // The list is taken and sent under one lock, so handlers fetch one at a time and each sends a
    // list made just before its request. This handler is not in it, having no ids yet. The same
    // snapshot serves the duplicate test below.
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
  auto answer = parse_json_or_discarded<json>(reply.reply->body);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("jobId")) {
    spdlog::error("getNextJob response does not contain jobId {}",
                  net::body_excerpt(reply.reply->body));
    return {};
  }
  spdlog::info("getNextJob returned: {}", summary(answer));
  Fetched fetched = read_fetched(std::move(answer));
  // Without readable ids the answer cannot be told apart from a running job, nor answered.
  auto ids =
      fetched.record.ok() ? StatusOr<ActionIds>(*fetched.record) : parse_action_ids(fetched.raw);
  if (!ids.ok()) {
    spdlog::error("getNextJob returned a record without readable ids: {}", ids.message());
    return {};
  }
  bool already = false;
  // Only jobTaskHardwareId is compared: if the list sent holds 7 and the answer carries 7 again,
  // run() ends this handler without processing the record. A negative job id skips the test.
  if (ids->job_id >= 0) {
    for (const auto& job : running) {
      if (integer_field(job, "jobTaskHardwareId", -1) == ids->job_task_hardware_id) {
        already = true;
      }
    }
  }
  spdlog::info("getNextJob: jobId {} already in other jobs: {}", ids->job_id,
               already ? "True" : "False");
  fetched.already_processed = already;
  return fetched;
}

JobHandler::Fetched JobHandler::call_get_next_action_for_job() {
  service_.login().check_jwt_expired(service_, 1200);
  auto api = service_.api();
  if (!api) return {};
  json ids;
  {
    // The ids are copied and mu_ is released before next_job_api_lock is taken. The other fetch
    // holds that lock while get_all_job_ids takes each handler's mu_, so nesting them the other
    // way round here could deadlock.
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
  auto answer = parse_json_or_discarded<json>(reply.reply->body);
  if (answer.is_discarded() || !answer.is_object()) {
    spdlog::error("getNextActionForJob answered no record {}",
                  net::body_excerpt(reply.reply->body));
    return {};
  }
  spdlog::info("getNextActionForJob returned: {}", summary(answer));
  return read_fetched(std::move(answer));
}

void JobHandler::set_ids(const ActionIds& ids) {
  {
    std::lock_guard lock(mu_);
    job_id_ = ids.job_id;
    job_task_id_ = ids.job_task_id;
    job_task_hardware_id_ = ids.job_task_hardware_id;
  }
  // One id of zero or below makes this the last round: with 12/0/5 the current record is still
  // processed, then run() leaves its loop without asking for another action.
  if (ids.job_id <= 0 || ids.job_task_id <= 0 || ids.job_task_hardware_id <= 0) finish_job_ = true;
}

// Either way the result is the number of seconds run() waits before it asks for the next action.
int JobHandler::process_fetched(const Fetched& fetched) {
  if (fetched.record.ok()) return process(*fetched.record);
  return refuse_invalid(fetched.raw, fetched.record.message());
}

int JobHandler::refuse_invalid(const json& raw, const std::string& why) {
  std::string msg = engine::invalid_record_message(why);
  spdlog::error("{}", msg);
  auto ids = parse_action_ids(raw);
  if (!ids.ok()) {
    // Nothing to address a result to, and no job to go on with.
    std::lock_guard lock(mu_);
    job_id_.reset();
    job_task_id_.reset();
    job_task_hardware_id_.reset();
    finish_job_ = true;
    return 60;
  }
  // With readable ids the job goes on: the server gets the error as this action's result, and the
  // handler asks for the next action after the wait.
  set_ids(*ids);
  report(raw, msg, std::nullopt);
  return 60;
}

int JobHandler::process(ActionRecord record) {
  set_ids(record);
  const std::int64_t job_id = record.job_id, task_id = record.job_task_id,
                     hardware_id = record.job_task_hardware_id;

  // The wait is an int of seconds; a delay beyond 68 years is waited in parts of that.
  int d = static_cast<int>(std::clamp<std::int64_t>(record.start_delay_seconds(service_.clock()),
                                                    kInt32Range.min, kInt32Range.max));
  // A missing actor or command becomes an empty text that matches none of the commands below, so
  // the record reaches run_action, where an encrypted payload may still supply it.
  std::string actor = record.actor.value_or("");
  std::string command = record.command.value_or("");
  json shown = {{"actor", record.actor ? json(*record.actor) : json()},
                {"command", record.command ? json(*record.command) : json()}};
  spdlog::info("new action: {}", py_repr(shown));

  if (command == "nothing todo") {
    spdlog::info("nothing todo, wait {} seconds {}/{}/{} finish: {}", d, job_id, task_id,
                 hardware_id, finish_job_ ? "True" : "False");
    // At least one second, so that a delay of zero or below does not turn the fetch loop into a
    // busy loop.
    return std::max(d, 1);
  }
  if (actor == "service" && command == "set_waiting_time") {
    service_.set_waiting_time(static_cast<int>(record.max_runtime.value_or(60)));
    // Zero lets run() fetch the next action straight away. This command stands above the delay
    // test, so it takes effect even when the record carries a delay.
    return 0;
  }
  // A delay of 10 seconds or less is not waited for. With 45, nothing runs yet: run() waits 45
  // seconds and then asks the server again, and this record is dropped. The sleep command goes on
  // whatever its delay.
  if (d > 10 && command != "sleep") {
    spdlog::info("command {}/{} start in {} - sleep first", actor, command, d);
    return d;
  }
  // These commands call the service object of this process, which a child process could not reach,
  // so they run on this thread. Reboot and update are not among them and go through run_action.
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
    // Clearing the ids takes the job off the list sent to the server at once, even while this
    // handler is still listed. The 60 is not waited, since run() tests finish_job_ first.
    std::lock_guard lock(mu_);
    job_id_.reset();
    job_task_id_.reset();
    job_task_hardware_id_.reset();
    finish_job_ = true;
    return 60;
  }
  return run_action(std::move(record));
}

void JobHandler::report(const json& record, const std::string& msg,
                        std::optional<std::string> error_code) {
  auto api = service_.api();
  json copy = record;
  // A failed send is logged with its message but not returned, so callers carry on in the same
  // way.
  if (!api || !engine::send_action_result(*api, copy, msg, std::move(error_code))) {
    spdlog::critical("unable to send sendLastActionResult {}", msg);
  }
}

// True means that a result was found in the spool, not that the server took it; the caller then
// does not report a crash for an action that did produce a result. The entry is removed only after
// a successful post.
bool JobHandler::deliver_spooled(const json& record) {
  auto api = service_.api();
  if (!api) return false;
  engine::ResultSpool spool(api->agent_root_directory(), api->clock());
  auto held = spool.claim_for(record);
  if (!held) return false;
  // One attempt: when the server does not take it now, the service's drain sends it later.
  auto disable = held->record.find("disable_logging");
  bool quiet = disable != held->record.end() && truthy(*disable);
  if (net::post_action_result(*api, held->record, quiet).ok) spool.remove(*held);
  return true;
}

int JobHandler::run_action(ActionRecord record) {
  auto& login = service_.login();
  auto api = service_.api();
  // Within 32 bits by the record's rule, so it fits the renewal's int.
  const std::int64_t max_runtime = record.max_runtime_or_default();
  // The child is handed the token once, at its start, so the token should last for the whole
  // runtime: with 600 seconds left and a runtime of 3600, it is renewed first.
  if (api && api->get_jwt_remaining_seconds() < max_runtime) {
    login.check_jwt_expired(service_, static_cast<int>(max_runtime));
  }
  auto server_config = service_.get_server_config().value_or(nlohmann::json::object());

  if (record.has_encrypted_payload()) {
    spdlog::info("Decrypting action_config");
    auto plain_text = login.decrypt_payload(nlohmann::json(record.encrypted_payload));
    // A failed decryption is turned into a discarded value, so the test below handles it together
    // with text that is not JSON and JSON that is not an object.
    auto fields =
        plain_text ? parse_json_or_discarded<json>(*plain_text) : json(json::value_t::discarded);
    if (!plain_text || fields.is_discarded() || !fields.is_object()) {
      spdlog::error("Failed to decrypt action_config['encrypted_payload']");
      report(record.json, "Failed to decrypt action payload", engine::ACTION_DECRYPTION_FAILED);
      return 60;
    }
    auto merged = merge_decrypted_payload(record, std::move(fields));
    if (!merged.ok()) {
      // Only the field's name is shown: its value came encrypted and stays out of the log.
      std::string field = merged.message().substr(0, merged.message().find(':'));
      std::string msg = engine::invalid_record_message("decrypted field " + field);
      spdlog::error("{}", msg);
      report(record.json, msg, std::nullopt);
      return 60;
    }
    record = std::move(*merged);
    spdlog::info("action_config updated with decrypted values");
  }
  // Read after the merge, so that messages and protected phases name the real action.
  if (!record.actor || !record.command) {
    std::string why =
        engine::invalid_record_message(record.actor ? "command is missing" : "actor is missing");
    spdlog::error("{}", why);
    report(record.json, why, std::nullopt);
    return 60;
  }
  const std::string actor = *record.actor;
  const std::string command = *record.command;

  // Read again after the merge, which may have changed the maximum. 3600 leaves 3570 and 30 leaves
  // 0, which still passes; 29 leaves -1 and the action is reported as timed out without being
  // started.
  const std::int64_t budget = record.max_runtime_or_default() - kBudgetReserve;
  if (budget < 0) {
    spdlog::info("Action {}/{} got too less duration {} => skip it", actor, command, budget);
    report(record.json, fmt::format("Action got too less duration {}", budget),
           engine::ACTION_TIMEOUT);
    return 60;
  }
  record.set_max_runtime(budget);

  // Both flags get their starting values before the child exists; written after the start, they
  // could overwrite what a quick child had already reported.
  auto shared = platform::SharedInts::create();
  if (!shared.ok()) {
    spdlog::critical("unable to create the shared integers {}", shared.message());
    report(record.json, "unable to start the action", engine::ACTION_CRASHED);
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
  // The order is fixed: server configuration, action record, token (empty when there is none) and
  // the running jobs. This job is among them, provided its job id is positive.
  spec.inputs = {server_config.dump(), record.json.dump(),
                 (api ? api->jwt_token() : std::nullopt).value_or(""),
                 owner_.get_all_job_ids().dump()};
  spec.shared = *shared;
  spec.end_with_parent = true;
  auto started = platform::start_child(spec);
  if (!started.ok()) {
    spdlog::critical("unable to start the action subprocess {}", started.message());
    report(record.json, "unable to start the action", engine::ACTION_CRASHED);
    return 60;
  }
  // A plain pointer for this thread's own use. The member keeps ownership and is reset only at the
  // end of this method, so the pointer stays valid throughout the loop.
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

  // The steady clock keeps a change of the system time from shortening or stretching the budget.
  auto spawned = std::chrono::steady_clock::now();
  auto deadline = spawned + Seconds(budget);
  bool killed = false;
  bool delivering_logged = false;
  int wait = 0;
  // The child handle is shared with a stop from another thread: every look at it is locked,
  // the pauses between looks are not, and a pause ends early when the child ends. The looks
  // also watch the budget: often at first, since most actions end within a second, rarely
  // later.
  constexpr auto kQuickLooks = Seconds(1);
  constexpr auto kExitGrace = Seconds(10);
  auto pause = Millis(1);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!child->is_alive()) break;
      // Its result is spooled and on its way: the child's own retries bound the wait.
      const int state = (*shared)->child_state();
      const bool delivering = state == engine::kChildDelivering;
      // A child whose work is done only has to exit; killing it then would report a budget
      // overrun for an action that ended within it. One that hangs on its way out is still
      // ended, a moment later.
      const bool done = state == engine::kChildResultSent || state == engine::kChildFinished;
      const auto now = std::chrono::steady_clock::now();
      // With a budget of 3570 seconds, a child still working is killed at 3570 and one that has
      // sent its result but not exited at 3580. One that is delivering is left alone for as long
      // as it stays in that state.
      const bool spared = delivering || (done && now < deadline + kExitGrace);
      // The flag limits this to one line; without it each look, about twenty a second by then,
      // would log again.
      if (delivering && now >= deadline && !delivering_logged) {
        spdlog::info("subprocess {}:{}/{} is delivering its result past its budget; not killed",
                     pid, actor, command);
        delivering_logged = true;
      }
      if (!spared && now >= deadline) {
        std::string line = fmt::format(
            "TAVO Agent subprocess {}:{}/{} running for more than {} hours / {} seconds. will "
            "kill it",
            pid, actor, command, hours, budget);
        spdlog::critical(line);
        service_.log_warning_msg_to_syslog(line);
        child->kill_tree();
        killed = true;
        // Stays 60 only if the result had already been sent or the service is stopping; the spool
        // and crash branches below replace it with 10.
        wait = 60;
        break;
      }
    }
    child->await_end(pause);
    bool young = std::chrono::steady_clock::now() - spawned < kQuickLooks;
    // The pauses run 1, 2, 4, 5, 5 milliseconds and so on during the first second, then 50 each.
    pause = young ? std::min(pause * 2, Millis(5)) : Millis(50);
  }
  spdlog::info("subprocess {}:{}/{} returned with exitcode: {}", pid, actor, command,
               shown_exit_code(*child));
  // The first match decides, so the order matters: a result already sent is not reported twice, a
  // stop is not taken for a crash, and a crash or kill is reported only when the spool holds
  // nothing for this action.
  if ((*shared)->result_flag() == engine::kResultSent) {
    spdlog::debug("sendLastActionResult send by subprocess");
  } else if (!service_.isrunning()) {
    // A stop killed the child; the process is ending and the server hands the action out again.
    spdlog::info("Action Subprocess {}:{}/{} ended by the service stop", pid, actor, command);
  } else if (deliver_spooled(record.json)) {
    spdlog::info("Action Subprocess {}:{}/{} left its result in the spool", pid, actor, command);
    wait = 10;
  } else {
    std::string msg = fmt::format(
        "Action Subprocess {}:{}/{} exited with {} without sending sendLastActionResult. State {}",
        pid, actor, command, shown_exit_code(*child), (*shared)->child_state());
    spdlog::error(msg);
    report(record.json, msg, killed ? engine::ACTION_KILLED : engine::ACTION_CRASHED);
    wait = 10;
  }
  {
    // A stop on another thread may be using the handle in kill_action_subprocess, so it is
    // released under the same lock.
    std::lock_guard lock(mu_);
    action_subprocess_.reset();
  }
  return wait;
}

void JobHandler::kill_action_subprocess() {
  // Held across both the test and the kill, so that run_action cannot release the handle in
  // between.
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
  // A missing state counts as not running. The cycle then goes to a new login, and no handler is
  // started even if that succeeds.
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
    // The test is "greater than", so at ten entries one more handler is still added and polling
    // pauses at eleven.
    if (static_cast<int>(job_handlers_.size()) > kMaxHandlers) {
      spdlog::info("call_server: too many job handlers running, waiting for next step");
      // A handler clears its alive flag just before it removes itself, so dropping it here merely
      // comes earlier; its own removal then matches nothing.
      std::erase_if(job_handlers_, [](const auto& h) { return !h->is_alive(); });
      return 60;
    }
    handler =
        std::make_shared<JobHandler>(service, *this, fmt::format("JobHandler-{}", ++started_));
    // Listed before it is started, because run() takes the handler off the list when it ends. The
    // other way round, a quick handler could be added after its own removal and stay there.
    job_handlers_.push_back(handler);
  }
  if (Status started = handler->start(start_thread_); !started.ok()) {
    // A handler without a thread would hold its place on the list for good, and eleven of them
    // would end polling.
    spdlog::error("call_server: unable to start {}: {}", handler->name(), started.message());
    remove_job_handler(handler.get());
    return service.waiting_time();
  }
  // Gives the new handler up to ten seconds before the caller goes on; a stop of the service ends
  // the pause early.
  service.wait_unless_stopping(Seconds(10));
  return service.waiting_time();
}

void JobHandlers::kill_running_actions() {
  std::vector<std::shared_ptr<JobHandler>> handlers;
  {
    // Working on a copy keeps the list unlocked while process trees are killed, and the copied
    // pointers keep a handler alive if it leaves the list meanwhile.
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
  // The list stays locked while job_ids takes each handler's own lock, so code that holds a
  // handler's mu_ must not call this method.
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

// Matches by address and does nothing to the list when the handler is not on it. The log line
// reads the handler after the erase, so the caller must hold a reference of its own: run() has one
// through its thread's lambda, call_server_for_next_job through its local pointer.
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
