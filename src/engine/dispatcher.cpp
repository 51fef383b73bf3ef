/*
 * Routes one action record to the code that carries it out and puts the outcome into the record's
 * JSON. process_action binds the record to a copy of the context and picks a handler by actor; for
 * the actor service, a table keyed by command then names the feature gate and the runner. Runners
 * read the typed fields through ctx.record and write to the JSON reference, which under
 * process_action belongs to that same record. The returned bool gives success only: a false may
 * come with a written result or with none. In the second case send_action_result supplies a
 * default for the top-level record.
 */
#include "engine/dispatcher.h"

#include <spdlog/spdlog.h>

#include <functional>
#include <map>

#include "actions/action_result.h"
#include "actions/archive_action.h"
#include "actions/download_action.h"
#include "actions/execute_action.h"
#include "actions/inventory_action.h"
#include "actions/maintenance_actions.h"
#include "actions/reboot_action.h"
#include "actions/script_actions.h"
#include "actions/self_update.h"
#include "actions/sleep_action.h"
#include "actions/state_snapshot.h"
#include "actions/systemservice_action.h"
#include "actions/update_action.h"
#include "actions/upload_action.h"
#include "actions/webhook_action.h"
#include "common/json_fields.h"
#include "config/features.h"
#include "net/status_update.h"
#include "platform/system_info.h"

namespace tavo::engine {

namespace {

using actions::ActionResult;
using json = nlohmann::ordered_json;

// Gives an empty string for a missing record or command, whereas process_action substitutes "None"
// for an absent command, so messages built here show nothing in that place.
std::string command_of(const DispatchContext& ctx) {
  return ctx.record ? ctx.record->command.value_or("") : "";
}

// Common exit for runners whose action returns a result instead of writing it. Callers name only
// the fields they have; the ones they leave out keep the defaults of ActionResult.
void write_result(json& record, const ActionResult& r) {
  net::update_action_config_return_code(record, r.ok, r.return_code, r.msg, r.data, r.error_code);
}

// Returns false in every case, so a caller can write the result and leave in one statement. For
// example, "service/update" gives "service/update not implemented or not allowed" with return code
// 991.
bool not_implemented(json& record, const std::string& what) {
  write_result(record, {.ok = false,
                        .msg = what + " not implemented or not allowed",
                        .return_code = kReturnCodeNotImplemented,
                        .error_code = ACTION_NOT_IMPLEMENTED});
  return false;
}

bool feature_not_enabled(json& record) {
  write_result(record, {.ok = false,
                        .msg = "Feature not enabled",
                        .return_code = kReturnCodeFeatureNotEnabled,
                        .error_code = FEATURE_NOT_ENABLED});
  return false;
}

// Supplies the system name for the messages about unsupported updates; a family without a case of
// its own reads "unknown".
const char* os_system_name() {
  switch (platform::kOsFamily) {
    case platform::OsFamily::kWindows:
      return "Windows";
    case platform::OsFamily::kMacos:
      return "Darwin";
    case platform::OsFamily::kLinux:
      return "Linux";
    default:
      return "unknown";
  }
}

// How a closed gate is treated for a command.
enum class ClosedGate {
  kUnknown,        // nothing runs, nothing is written: the sender reports "no return code"
  kReportDisabled  // 996 "Feature not enabled"
};

// One row of the service table. handle_service_actions checks the gate before it calls run, so a
// runner behind a gate need not check that feature again; a runner without a gate has to do its
// own check if it needs one.
struct ServiceCommand {
  const char* gate;  // nullptr: no gate
  ClosedGate closed;
  // Runs the action; a command without its action yet reports that it is not implemented.
  std::function<bool(json&, const DispatchContext&, bool gate_open)> run;
};

// Only ok, message and error code are passed on, so the return code is left to the default of
// ActionResult and to the update helper.
bool run_sleep(json& record, const DispatchContext& ctx, bool) {
  auto r = actions::sleep_action(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, {.ok = r.ok, .msg = r.msg, .error_code = r.error_code});
  return r.ok;
}

// The script helpers and the webhook wait: "ok, 0 or 1, msg, error code".
template <ActionResult (*Action)(net::TavoApiService&, const ActionRecord&,
                                 const std::filesystem::path&, const actions::ScriptEnv&)>
bool run_script_wait(json& record, const DispatchContext& ctx, bool) {
  // Action is a template argument, so each instantiation is an ordinary function with the
  // signature the table expects, and one body serves all the wait helpers and stop_process.
  auto r = Action(*ctx.api, *ctx.record, ctx.agent_root, actions::ScriptEnv::system());
  write_result(record, {.ok = r.ok, .msg = r.msg, .error_code = r.error_code});
  return r.ok;
}

bool run_webhook(json& record, const DispatchContext& ctx, bool) {
  auto r = actions::wait_for_webhook_call(*ctx.api, *ctx.record);
  write_result(record, {.ok = r.ok, .msg = r.msg, .error_code = r.error_code});
  return r.ok;
}

bool run_get_file_info(json& record, const DispatchContext& ctx, bool) {
  auto r = actions::get_file_info(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, {.ok = r.ok, .msg = r.msg, .data = r.data});
  return r.ok;
}

bool run_text_file(json& record, const DispatchContext& ctx, bool) {
  auto r = actions::download_text_file_from_tavo(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, {.ok = r.ok, .msg = r.msg});
  return r.ok;
}

bool run_execute(json& record, const DispatchContext& ctx, bool) {
  // The feature is looked up on each run and selects the full or the limited variant. This is why
  // the table entry has no gate: a gate there would block the limited variant as well.
  ActionResult r = config::has_feature_enabled(ctx.agent_root, "execute_commands")
                       ? actions::process_execute(*ctx.api, *ctx.record, ctx.agent_root)
                       : actions::process_execute_limited(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

bool run_execute_script(json& record, const DispatchContext& ctx, bool) {
  ActionResult r = actions::process_execute_script(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

bool run_upload(json& record, const DispatchContext& ctx, bool) {
  // The action writes its result fields itself, into the record it is given.
  ActionRecord upload = *ctx.record;
  bool ok = actions::process_upload(*ctx.api, upload, ctx.agent_root);
  // Brings the fields written by the action back to the caller's record; without this move the
  // upload's result would be lost with the copy. Only the JSON is taken over, not the copy's typed
  // fields.
  record = std::move(upload.json);
  return ok;
}

bool run_log_upload(json& record, const DispatchContext& ctx, bool) {
  bool ok = actions::process_service_uploadFolvaneServiceLog(*ctx.api, *ctx.record, ctx.agent_root,
                                                             ctx.api->get_server_host());
  // The action reports nothing but success or failure, so no message is available to write here.
  write_result(record, {.ok = ok});
  return ok;
}

// The archive actions: "ok, 0 or 1, msg". All but unzip run restricted behind a closed gate.
template <actions::ArchiveResult (*Action)(net::TavoApiService&, const ActionRecord&,
                                           const std::filesystem::path&, bool)>
bool run_archive(json& record, const DispatchContext& ctx, bool) {
  // Unlike a table gate, the closed feature does not stop the action; it is handed on as a flag.
  // With execute_commands off, restricted is true and the action is still called.
  bool restricted = !config::has_feature_enabled(ctx.agent_root, "execute_commands");
  auto r = Action(*ctx.api, *ctx.record, ctx.agent_root, restricted);
  write_result(record, {.ok = r.ok, .msg = r.msg});
  return r.ok;
}

bool run_unzip(json& record, const DispatchContext& ctx, bool) {
  auto r = actions::process_unzip(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, {.ok = r.ok, .msg = r.msg});
  return r.ok;
}

bool run_download2(json& record, const DispatchContext& ctx, bool) {
  ActionResult r = actions::process_download(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, {.ok = r.ok, .msg = r.msg, .data = r.data});
  return r.ok;
}

// Writes its result fields itself.
bool run_download(json& record, const DispatchContext& ctx, bool) {
  // The JSON itself is passed, not the typed record, so the action's changes land directly in the
  // caller's record and nothing has to be copied back.
  return actions::process_download_v1(*ctx.api, record, ctx.agent_root);
}

bool run_full_inventory(json& record, const DispatchContext& ctx, bool) {
  return actions::process_fullInventory(*ctx.api, record, ctx.agent_root);
}

bool run_fast_inventory(json& record, const DispatchContext& ctx, bool) {
  return actions::process_fastInventory(*ctx.api, record, ctx.agent_root);
}

bool run_save_state(json& record, const DispatchContext& ctx, bool) {
  ActionResult r = actions::process_save_state(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

bool run_check_state(json& record, const DispatchContext& ctx, bool) {
  ActionResult r = actions::process_check_state(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

// Commands whose actions are built in later steps: routed, so none falls through silently.
bool run_pending(json& record, const DispatchContext& ctx, bool) {
  // Reports 991 under the command's own name, so a routed command without a runner gives a
  // definite result instead of the sender's "no return code".
  return not_implemented(record, "service/" + command_of(ctx));
}

bool run_update(json& record, const DispatchContext& ctx, bool) {
  // The three outcomes differ: macOS runs the update, which gets the record's JSON directly;
  // Windows gets the general 991 message; other systems get 991 with the system named, for example
  // "TAVO agent update not implemented or not allowed on Linux".
  if (platform::kOsFamily == platform::OsFamily::kMacos) {
    auto env = actions::default_update_environment(*ctx.api, ctx.agent_root);
    return actions::process_mac_os_service_update(*ctx.api, record, ctx.agent_root, env);
  }
  if (platform::kOsFamily == platform::OsFamily::kWindows) {
    return not_implemented(record, "service/update");
  }
  write_result(record, {.ok = false,
                        .msg = std::string("TAVO agent update not implemented or not allowed on ") +
                               os_system_name(),
                        .return_code = kReturnCodeNotImplemented,
                        .error_code = ACTION_NOT_IMPLEMENTED});
  return false;
}

bool run_cleanup(json& record, const DispatchContext& ctx, bool) {
  std::error_code ec;
  ActionResult r =
      actions::process_cleanup(*ctx.record, ctx.agent_root, std::filesystem::current_path(ec));
  write_result(record, r);
  return r.ok;
}

bool run_reboot(json& record, const DispatchContext& ctx, bool) {
  auto env = actions::default_reboot_environment(*ctx.api, ctx.agent_root);
  bool ok = actions::process_reboot(*ctx.api, *ctx.record, ctx.agent_root,
                                    ctx.api->get_server_host(), env);
  // As with the log upload, only the bool is known, so the record gets ok without a message.
  write_result(record, {.ok = ok});
  return ok;
}

bool run_logoff_user(json& record, const DispatchContext& ctx, bool) {
  ActionResult r = actions::process_logoff_user(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

bool run_change_cert_store(json& record, const DispatchContext& ctx, bool) {
  ActionResult r = actions::process_change_cert_store(*ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

bool run_read_bitlocker(json& record, const DispatchContext& ctx, bool) {
  ActionResult r = actions::process_read_bitlocker(*ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

const std::map<std::string, ServiceCommand>& service_commands() {
  // Built once, on the first call, and shared by later calls; C++ guarantees that this
  // initialization is thread-safe. Gates are stored here by name only, so whether a feature is
  // enabled is still decided at each dispatch.
  static const std::map<std::string, ServiceCommand> table = [] {
    std::map<std::string, ServiceCommand> t;
    constexpr const char* kExec = "execute_commands";
    // Registers a name with the pending runner as a starting point. Assigning to t[name] replaces
    // an existing row, so the specific assignments further down win and must stay below the loops
    // that call this.
    auto gated = [&](const char* name, const char* gate) {
      t[name] = {gate, ClosedGate::kUnknown, run_pending};
    };
    // "execute" falls back to the limited execute and "zip"/"gzip"/"gunzip" run restricted
    // when the gate is closed, so they always run.
    t["execute"] = {nullptr, ClosedGate::kUnknown, run_execute};
    for (const char* name : {"zip", "gzip", "gunzip"}) gated(name, nullptr);
    // The one row that reports a closed gate. With execute_commands off, execute_script returns
    // 996 "Feature not enabled", while a command such as unzip leaves the record unwritten.
    t["execute_script"] = {kExec, ClosedGate::kReportDisabled, run_execute_script};
    for (const char* name :
         {"download", "download2", "download_textfile_from_tavo", "unzip",
          "wait_for_process_to_start", "wait_for_process_to_finish", "wait_for_file_to_exists",
          "wait_as_long_as_file_exists", "stop_process", "wait_for_webhook_call", "get_file_info",
          "readbitlocker", "cleanup", "uploadFolvaneServiceLog", "tavo_remote"}) {
      // Of the names in this list, tavo_remote alone gets no assignment later, so it stays with
      // run_pending: 991 when the gate is open, nothing written when it is closed.
      gated(name, kExec);
    }
    t["download"] = {kExec, ClosedGate::kUnknown, run_download};
    t["download2"] = {kExec, ClosedGate::kUnknown, run_download2};
    t["update"] = {kExec, ClosedGate::kUnknown, run_update};
    t["readbitlocker"] = {kExec, ClosedGate::kUnknown, run_read_bitlocker};
    t["cleanup"] = {kExec, ClosedGate::kUnknown, run_cleanup};
    t["change_cert_store"] = {nullptr, ClosedGate::kUnknown, run_change_cert_store};
    t["fullInventory"] = {nullptr, ClosedGate::kUnknown, run_full_inventory};
    t["fastInventory"] = {nullptr, ClosedGate::kUnknown, run_fast_inventory};
    t["save_state"] = {nullptr, ClosedGate::kUnknown, run_save_state};
    t["check_state"] = {nullptr, ClosedGate::kUnknown, run_check_state};
    // Reboot and logoff depend on a feature of their own, so enabling execute_commands does not
    // enable them.
    t["reboot"] = {"reboot", ClosedGate::kUnknown, run_reboot};
    t["logoff_user"] = {"reboot", ClosedGate::kUnknown, run_logoff_user};
    t["sleep"] = {nullptr, ClosedGate::kUnknown, run_sleep};
    t["wait_for_file_to_exists"] = {kExec, ClosedGate::kUnknown,
                                    run_script_wait<actions::wait_for_file_to_exists>};
    t["wait_as_long_as_file_exists"] = {kExec, ClosedGate::kUnknown,
                                        run_script_wait<actions::wait_as_long_as_file_exists>};
    t["wait_for_process_to_start"] = {kExec, ClosedGate::kUnknown,
                                      run_script_wait<actions::wait_for_process_to_start>};
    t["wait_for_process_to_finish"] = {kExec, ClosedGate::kUnknown,
                                       run_script_wait<actions::wait_for_process_to_finish>};
    t["stop_process"] = {kExec, ClosedGate::kUnknown, run_script_wait<actions::stop_process>};
    t["wait_for_webhook_call"] = {kExec, ClosedGate::kUnknown, run_webhook};
    t["get_file_info"] = {kExec, ClosedGate::kUnknown, run_get_file_info};
    t["download_textfile_from_tavo"] = {kExec, ClosedGate::kUnknown, run_text_file};
    t["upload"] = {nullptr, ClosedGate::kUnknown, run_upload};
    t["uploadFolvaneServiceLog"] = {kExec, ClosedGate::kUnknown, run_log_upload};
    t["unzip"] = {kExec, ClosedGate::kUnknown, run_unzip};
    t["zip"] = {nullptr, ClosedGate::kUnknown, run_archive<actions::process_zip>};
    t["gzip"] = {nullptr, ClosedGate::kUnknown, run_archive<actions::process_gzip>};
    t["gunzip"] = {nullptr, ClosedGate::kUnknown, run_archive<actions::process_gunzip>};
    return t;
  }();
  return table;
}

}  // namespace

bool handle_service_actions(const std::string& command, json& record, const DispatchContext& ctx) {
  // The lookup is exact and case-sensitive. Callers must have set ctx.api and ctx.record, because
  // runners dereference them without a check; process_action takes care of the record.
  auto it = service_commands().find(command);
  if (it == service_commands().end()) return false;  // unknown: nothing written
  const ServiceCommand& entry = it->second;
  // A null gate short-circuits, so the feature file is not consulted for ungated commands.
  bool open = !entry.gate || config::has_feature_enabled(ctx.agent_root, entry.gate);
  if (!open) {
    if (entry.closed == ClosedGate::kReportDisabled) return feature_not_enabled(record);
    // Nothing is written here. For unzip as a top-level action without an ok field, the sender
    // then fills in ok false, 999 and "no return code". As an entry of multiple_actions it keeps
    // no result of its own, because the sender completes only the outer record; the whole still
    // fails.
    return false;
  }
  return entry.run(record, ctx, open);
}

bool handle_quorbit_actions(json& record, const DispatchContext& ctx) {
  // The update actions write their result fields themselves, into the record they are given.
  auto run = [&](auto action) {
    // The actions need a record they can change and ctx.record is const, so they get a copy whose
    // JSON is moved back afterwards. Leaving out the move would lose the result.
    ActionRecord typed = *ctx.record;
    bool ok = action(*ctx.api, typed, ctx.agent_root, actions::UpdateActionEnvironment{});
    record = std::move(typed.json);
    return ok;
  };
  // The command is not examined here: on Linux and macOS any command of this actor reaches the
  // platform's action, which finds it in the typed record.
  if (platform::kOsFamily == platform::OsFamily::kLinux) {
    return run(actions::process_linux_quorbit);
  }
  if (platform::kOsFamily == platform::OsFamily::kMacos) {
    return run(actions::process_macOS_quorbit);
  }
  // Windows runs the maker's update tool, which this build does not carry.
  write_result(record, {.ok = false,
                        .msg = "OS update " + command_of(ctx) +
                               " not implemented or not allowed on " + os_system_name(),
                        .return_code = kReturnCodeNotImplemented,
                        .error_code = ACTION_NOT_IMPLEMENTED});
  return false;
}

bool handle_user_context_ui_actions(const std::string& command, json& record,
                                    const DispatchContext& ctx) {
  // Only reboot_dialog is tied to a feature; question runs without one. Other commands are refused
  // with 991 before the action is called, so a new dialog needs a branch here.
  if (command == "reboot_dialog") {
    if (!config::has_feature_enabled(ctx.agent_root, "reboot")) {
      spdlog::error("Feature {} not enabled", "reboot");
      return feature_not_enabled(record);
    }
  } else if (command == "question") {
    spdlog::info("user_context_ui question");
  } else {
    return not_implemented(record, "user_context_ui/" + command);
  }
  ActionResult r = actions::process_user_context_ui(*ctx.record);
  write_result(record, r);
  return r.ok;
}

bool handle_user_management_actions(const std::string& command, json& record,
                                    const DispatchContext& ctx) {
  // The gate is tested before the platform, so a closed gate gives 996 on every system.
  if (!config::has_feature_enabled(ctx.agent_root, "execute_commands")) {
    return feature_not_enabled(record);
  }
  if (platform::kOsFamily != platform::OsFamily::kWindows) {
    spdlog::critical("User management actions not implemented for {}",
                     platform::kOsFamily == platform::OsFamily::kWindows ? "nt" : "posix");
    // Returns without writing a result, so for a top-level record without an ok field the sender
    // reports 999 "no return code"; on Windows the same request ends with 991.
    return false;
  }
  return not_implemented(record, "usermanagement/" + command);
}

bool handle_systemservice_actions(const std::string& command, json& record,
                                  const DispatchContext& ctx) {
  if (!config::has_feature_enabled(ctx.agent_root, "execute_commands")) {
    return feature_not_enabled(record);
  }
  // The command is not checked here; the action receives it as part of the typed record.
  ActionResult r = actions::process_systemservice(*ctx.api, *ctx.record, ctx.agent_root);
  write_result(record, r);
  return r.ok;
}

bool process_action(ActionRecord& action, const DispatchContext& context) {
  // The context is copied so that the caller's stays unchanged, which lets run_multiple_actions
  // reuse one context for all its entries. The record pointer in the copy refers to the caller's
  // object and must not be kept beyond this call.
  DispatchContext ctx = context;
  ctx.record = &action;
  // A reference into the same object that ctx.record points to: what a handler writes here is what
  // the caller sees in action.json after the return.
  json& record = action.json;
  // An absent actor or command is shown as the log has always shown an absent value.
  std::string actor = action.actor.value_or("None");
  // The substitute text also takes part in the routing: actor service without a command looks up
  // "None", finds no row and returns false with nothing written.
  std::string command = action.command.value_or("None");
  spdlog::info("Action: {}/{}", actor, command);
  if (actor == "service") return handle_service_actions(command, record, ctx);
  if (actor == "quorbit") return handle_quorbit_actions(record, ctx);
  if (actor == "user_context_ui") return handle_user_context_ui_actions(command, record, ctx);
  if (actor == "usermanagement") return handle_user_management_actions(command, record, ctx);
  if (actor == "systemservice") return handle_systemservice_actions(command, record, ctx);
  spdlog::error("{}/{} not implemented", actor, command);
  // An unknown actor, unlike an unknown service command, does get a result: 991 with both names in
  // the message, such as "None/None" when neither field is present.
  return not_implemented(record, actor + "/" + command);
}

}  // namespace tavo::engine
