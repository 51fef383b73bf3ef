/*
 * Runs the update commands for Linux and macOS: list the updates, optionally install, send the
 * server an XML report, and leave the result in the action's JSON record. Both entry points follow
 * the same path: take the injected or the default update source, branch on the command, and before
 * an install pass the feature gate and the selection check. On Linux an install is followed by a
 * new listing and report; on macOS a selected install is checked against a new listing instead.
 * The returned bool matches the success written to the record.
 */
#include "actions/update_action.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "common/encoding.h"
#include "common/json_fields.h"
#include "common/py_repr.h"
#include "config/features.h"
#include "inventory/update_report.h"
#include "net/api_service.h"
#include "net/status_update.h"
#include "platform/file_stream.h"
#include "platform/this_process.h"

namespace tavo::actions {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr double kSearchIndexMaxAge = 300;
constexpr double kAlways = -1;
constexpr std::size_t kLoggedRecordBytes = 4096;

// The report of a command this action does not know: an empty root element.
constexpr char kUnknownCommandReport[] =
    "<?xml version=\"1.0\" ?>\n"
    "            <quorbit runtime_seconds=\"0\" runtime=\"0d 00:00:09\">\n"
    "            </quorbit>\n"
    "        ";

// Absent and null both read as "None"; a value that is not a string is shown as JSON, so the
// number 5 gives "5".
std::string text_field(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// If the current directory cannot be read, the result is an empty path rather than an exception,
// and the report file name is then used as a relative path.
fs::path work_dir_of(const UpdateActionEnvironment& env) {
  if (!env.work_dir.empty()) return env.work_dir;
  std::error_code ec;
  return fs::current_path(ec);
}

inventory::ReportContext report_context(const UpdateActionEnvironment& env) {
  return {.today = env.today ? env.today() : inventory::local_date_today()};
}

void write_result(json& record, bool ok, const json& return_code, std::optional<std::string> msg,
                  std::optional<std::string> error_code = std::nullopt) {
  net::update_action_config_return_code(record, ok, return_code, std::move(msg), nullptr,
                                        std::move(error_code));
}

// True means the caller must stop: the refusal, with return code 996, is already in the record. It
// has to run before anything is listed or installed.
bool gate_closed(json& record, const fs::path& agent_root, const char* who) {
  if (config::has_feature_enabled(agent_root, "install_updates")) return false;
  spdlog::warn("{} install not enabled", who);
  write_result(record, false, 996, "Feature not enabled", "FEATURE_NOT_ENABLED");
  return true;
}

// For a selection that was given but matches nothing. That counts as success, so the caller can
// return this value directly; an absent selection must not come here, since it means all updates.
bool nothing_selected(json& record, const char* who) {
  spdlog::info("{}: no matching updates available to install", who);
  write_result(record, true, 0, "No matching updates available to install");
  return true;
}

// The server still gets a report, the empty one, and the action succeeds or fails with that
// upload.
bool unknown_command(net::TavoApiService& api, json& record, const std::string& command,
                     const fs::path& work_dir) {
  spdlog::critical("Unknown command {}", command);
  QuorbitUpload up =
      upload_quorbit_xml(api, record, std::string(kUnknownCommandReport), std::nullopt, work_dir);
  write_result(record, up.ok, 0, up.msg);
  return up.ok;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The command as a person would type it, for the log only: it never reaches a shell.
std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // An empty argument is quoted too, or it would vanish from the line: the arguments -i and "a
    // b" are shown as -i "a b".
    bool plain = !a.empty() && a.find_first_of(" \t\"'\\$`") == std::string::npos;
    out += (out.empty() ? "" : " ") + (plain ? a : json(a).dump());
  }
  return out;
}

// A selection that is there but is not a list of texts is refused: read as no selection, it
// would install everything.
std::optional<std::string> selection_error(const json& record) {
  // Absent and null mean no selection and pass. So does an empty list, which
  // get_matching_available_updates later treats like an absent one. One element that is not a
  // string, as in ["a", 5], refuses the whole list.
  for (const char* key : {"match", "nomatch"}) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) continue;
    bool texts = it->is_array() &&
                 std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); });
    if (!texts) return std::string(key) + ": " + internal::shown(*it) + " is not a list of texts";
  }
  return std::nullopt;
}

// True means refused, with the result already written. Callers check this before they use
// identities_of, which would skip the faulty elements without a word.
bool refuse_selection(json& record) {
  auto error = selection_error(record);
  if (!error) return false;
  spdlog::error("{}", *error);
  write_result(record, false, 1, *error);
  return true;
}

// The record as the log shows it: its fields come from the server and may be any length.
std::string logged(const json& record) { return shortened(py_repr(record), kLoggedRecordBytes); }

// Tolerant on purpose of use: anything but a list gives no identities, and elements that are not
// strings are left out. The install paths rely on refuse_selection having run first.
std::vector<std::string> identities_of(const json& record, const char* key) {
  std::vector<std::string> out;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The agent's own packaging may point library and runtime lookups at its files; the system's
// tools must find their own.
void prepare_tool_environment() {
  // This changes the agent process itself, not a copy, so it stays in effect after the action and
  // install_environment() picks it up.
  for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONHOME", "PYTHONPATH"}) {
    platform::unset_environment_variable(name);
  }
  platform::set_environment_variable("LANG", "en_US.UTF-8");
}

std::vector<std::string> install_environment() {
  std::vector<std::string> env;
  for (auto& entry : platform::environment_entries()) {
    // An inherited value is removed first, because with two entries of one name it depends on the
    // program which one counts. The "=" in the prefix keeps variables whose names merely begin the
    // same way.
    if (entry.rfind("DEBIAN_FRONTEND=", 0) != 0) env.push_back(std::move(entry));
  }
  // Keeps debconf from asking questions that nobody could answer here.
  env.push_back("DEBIAN_FRONTEND=noninteractive");
  return env;
}

// The list goes along with the text because the caller must still tell a failed listing (records
// absent) from an empty one.
struct LinuxReport {
  std::string text;
  inventory::UpgradeList list;
};

LinuxReport linux_report(inventory::PackageUpdates& updates, const UpdateActionEnvironment& env) {
  LinuxReport r;
  r.list = updates.get_upgrades();
  updates.extend_upgrade_info(r.list);
  spdlog::info("missing_updates: count={}", r.list.records ? r.list.records->size() : 0);
  inventory::ReportContext context = report_context(env);
  // Absent records with an error text are a failed listing; the text goes into the context so that
  // the report can carry it.
  if (!r.list.records && !r.list.error.empty()) context.failure_text = r.list.error;
  r.text = inventory::create_linux_quorbitxml(r.list.records, context);
  return r;
}

// An empty addition leaves the message as it is, even absent. Otherwise "a" and "b" give "a b",
// and an absent or empty message becomes the addition alone, without a leading blank.
std::optional<std::string> appended(std::optional<std::string> msg, const std::string& more) {
  if (more.empty()) return msg;
  return msg && !msg->empty() ? *msg + " " + more : more;
}

}  // namespace

// `msg` is what the caller already has to say, such as the installer's message. It comes back
// unchanged on success and with the reason added on failure, so a result that is not ok has a
// message.
QuorbitUpload upload_quorbit_xml(net::TavoApiService& api, const json& record,
                                 const std::optional<std::string>& report,
                                 std::optional<std::string> msg, const fs::path& work_dir) {
  QuorbitUpload r{.ok = true, .msg = std::move(msg)};
  if (!report) {
    spdlog::info("no quorbit.xml to upload");
    r.ok = false;
    r.msg = appended(r.msg, "no quorbit.xml to upload");
    return r;
  }
  spdlog::info("uploading quorbit.xml with {} bytes", report->size());
  {
    // The inner block closes the file before the upload starts. A failed write is only logged,
    // since the request is sent from the text in memory.
    platform::OutputFile out(work_dir / kQuorbitXmlFile);
    out << *report;
    if (!out.good()) spdlog::error("could not write {}", (work_dir / kQuorbitXmlFile).string());
  }
  net::ApiRequestOptions options;
  options.data = *report;
  options.headers.emplace_back("Content-type", "text/xml;charset=utf-8");
  options.data_for_url_expand = net::filter_action_config_for_server(record);
  // Any failure is tried again, whether the server answered with a bad status or no reply came at
  // all; the first good reply ends the loop.
  for (int attempt = 1; attempt <= kUploadQuorbitAttempts; ++attempt) {
    net::ApiResponse reply = api.request("POST", net::TAVO_API_UPLOAD_QUORBITXML, options);
    if (reply.ok) {
      spdlog::info("upload ok. Status Code {}", reply.reply ? reply.reply->status : 0);
      return r;
    }
    if (reply.reply) {
      spdlog::warn("Upload quorbit xml => Wrong status code {}, RAW: {}, retry in 60 seconds",
                   reply.reply->status, reply.reply->body);
    } else {
      spdlog::warn("Upload quorbit xml => {} retry in 60 seconds", reply.error.value_or(""));
    }
    api.clock().sleep_for(kUploadQuorbitRetryWait);
  }
  r.ok = false;
  r.msg = appended(r.msg, "Unable to upload quorbit.xml");
  return r;
}

// `match` wins when both lists have entries. For updates a, b and c, match [a] gives a, nomatch
// [a] gives b and c, and match [x] gives an empty list. That empty list means "install nothing",
// while the absent value means "install all", so callers must keep the two apart.
std::optional<json> get_matching_available_updates(const json& record, const json& updates) {
  auto match = identities_of(record, "match");
  auto nomatch = identities_of(record, "nomatch");
  if (match.empty() && nomatch.empty()) return std::nullopt;
  const std::set<std::string> wanted(match.begin(), match.end());
  const std::set<std::string> unwanted(nomatch.begin(), nomatch.end());
  json selected = json::array();
  for (const json& u : updates) {
    std::string id = inventory::get_update_identity(u);
    if (!match.empty() ? wanted.count(id) > 0 : unwanted.count(id) == 0) selected.push_back(u);
  }
  return selected;
}

// Compares by label. If the later listing failed, nothing counts as still offered and `run` is
// returned as it came. Otherwise one requested label that is still on offer is enough to turn the
// success into a failure with return code 1.
ExecuteResult verify_macOS_updates_installed(const json& requested, ExecuteResult run,
                                             const inventory::AvailableUpdates& after) {
  std::set<std::string> offered;
  if (after.records) {
    for (const json& u : *after.records) offered.insert(u.value("label", ""));
  }
  std::vector<std::string> remaining;
  for (const json& u : requested) {
    std::string label = u.value("label", "");
    if (offered.count(label)) remaining.push_back(label);
  }
  // Sorted and freed of repeats so that the message names each label once.
  std::sort(remaining.begin(), remaining.end());
  remaining.erase(std::unique(remaining.begin(), remaining.end()), remaining.end());
  if (remaining.empty()) return run;
  std::string labels = joined(remaining);
  if (remaining.size() == requested.size()) {
    std::string msg =
        "softwareupdate reported success but no update was installed, still available: " + labels;
    spdlog::error("{}", msg);
    return {.ok = false, .return_code = 1, .msg = msg, .error_code = ACTION_EXECUTE_ERROR};
  }
  // Part of the selection stayed behind: the install as asked did not happen.
  std::string msg = "some updates are still available after the install: " + labels;
  spdlog::warn("{}", msg);
  return {.ok = false, .return_code = 1, .msg = msg, .error_code = ACTION_EXECUTE_ERROR};
}

bool process_linux_quorbit(net::TavoApiService& api, ActionRecord& action,
                           const fs::path& agent_root, UpdateActionEnvironment env) {
  json& record = action.json;
  spdlog::info("process_linux_quorbit: arg1 {}", shortened(text_field(record, "arg1")));
  spdlog::info("{}", logged(record));
  prepare_tool_environment();
  const fs::path work_dir = work_dir_of(env);
  auto updates = env.linux_updates;
  // The default source is built only when the environment brings none.
  if (!updates) {
    updates = std::make_shared<inventory::PackageUpdates>(
        inventory::real_package_host(), inventory::package_tools_from_deployment(),
        inventory::is_rpm_family());
  }
  const std::string command = action.command.value_or("");

  if (command == "search") {
    spdlog::info("process_linux_quorbit search");
    updates->apt_update_if_required(kSearchIndexMaxAge);
    // Made and uploaded even when the listing failed, so the server gets the failure text as well.
    LinuxReport report = linux_report(*updates, env);
    QuorbitUpload up = upload_quorbit_xml(api, record, report.text, std::nullopt, work_dir);
    if (!report.list.records) {
      // A listing that failed is not "nothing to update".
      write_result(record, false, 1, appended(report.list.error, up.ok ? "" : *up.msg));
      return false;
    }
    // A search has no exit status of its own: once the listing worked, success depends on the
    // upload alone, with return code 0.
    write_result(record, up.ok, 0, up.msg);
    return up.ok;
  }

  if (command == "install") {
    // Both checks come before the listing and the package manager, so a refused action changes
    // nothing on the machine.
    if (gate_closed(record, agent_root, "process_linux_quorbit")) return false;
    if (refuse_selection(record)) return false;
    spdlog::info("process_linux_quorbit install");
    inventory::UpgradeList list = updates->get_upgrades();
    std::optional<json> selection;
    // Needed only for a failed listing: without records a requested selection cannot be resolved
    // and the action stops. Without a request the install goes on, because upgrading everything
    // needs no list.
    bool selects =
        !identities_of(record, "match").empty() || !identities_of(record, "nomatch").empty();
    if (list.records) {
      selection = get_matching_available_updates(record, *list.records);
    } else if (selects) {
      // Nothing to select from: the listing failed.
      write_result(record, false, 1, list.error, ACTION_EXECUTE_ERROR);
      return false;
    }
    // An empty selection must end here; it is not the same as the absent one, which leads to
    // apt_upgrade_all() below.
    if (selection && selection->empty()) return nothing_selected(record, "process_linux_quorbit");
    std::vector<std::string> args;
    if (selection) {
      spdlog::info("missing_updates: count={} {}", selection->size(), py_repr(*selection));
      args = updates->apt_upgrade_match(*selection);
    } else {
      args = updates->apt_upgrade_all();
    }
    spdlog::info("cmd_line: {}", py_repr(json(args)));
    ExecuteResult run = execute_action_args(args, api, ExecuteJob::filtered(action), agent_root,
                                            nullptr, std::nullopt, install_environment());
    updates->apt_update_if_required(kAlways);
    // The listing from before the install is out of date, so the report is built from a new one.
    LinuxReport report = linux_report(*updates, env);
    QuorbitUpload up = upload_quorbit_xml(api, record, report.text, run.msg, work_dir);
    // The report goes up either way, but a package manager that failed is a failed install,
    // not a success because the report arrived.
    const bool installed = run.ok && run.return_code == 0;
    const bool ok = installed && up.ok;
    std::optional<std::string> msg = up.msg;
    if (!installed) {
      msg = appended(run.msg.value_or("the package manager failed"), up.ok ? "" : *up.msg);
    }
    // No exit status at all, for instance when nothing could be run, is recorded as null instead
    // of a made-up number.
    write_result(record, ok, run.return_code ? json(*run.return_code) : json(nullptr), msg,
                 run.error_code);
    return ok;
  }

  return unknown_command(api, record, command, work_dir);
}

bool process_macOS_quorbit(net::TavoApiService& api, ActionRecord& action,
                           const fs::path& agent_root, UpdateActionEnvironment env) {
  json& record = action.json;
  spdlog::info("process_macOS_quorbit: arg1 {}", shortened(text_field(record, "arg1")));
  spdlog::info("{}", logged(record));
  const fs::path work_dir = work_dir_of(env);
  auto source = env.mac_updates;
  if (!source) {
    source = std::make_shared<inventory::MacUpdateSource>(
        platform::system_command_runner(), inventory::mac_update_tools_from_deployment());
  }
  const std::string command = action.command.value_or("");

  if (command == "search") {
    spdlog::info("process_macOS_quorbit search");
    inventory::AvailableUpdates available = source->get_available_os_updates();
    json installed = source->get_installed_os_updates();
    // On a failed listing this is an empty array, the same as "nothing missing"; the context below
    // carries the difference into the report.
    json missing = available.records.value_or(json::array());
    spdlog::info("missing_updates: count={}; installed_updates: count={}", missing.size(),
                 installed.size());
    inventory::ReportContext context = report_context(env);
    if (!available.records) {
      context.search_succeeded = false;
      context.failure_text = available.error;
    }
    std::string report = inventory::create_macos_quorbitxml(missing, installed, context);
    QuorbitUpload up = upload_quorbit_xml(api, record, report, std::nullopt, work_dir);
    if (!available.records) {
      // *up.msg is safe to read here: both failure exits of upload_quorbit_xml set a message.
      write_result(record, false, 1, appended(available.error, up.ok ? "" : *up.msg));
      return false;
    }
    write_result(record, up.ok, 0, up.msg);
    return up.ok;
  }

  // Downloading shares the whole path with installing, the feature gate included; only the tool's
  // arguments and the check afterwards differ.
  if (command == "install" || command == "download") {
    if (gate_closed(record, agent_root, "process_macOS_quorbit")) return false;
    if (refuse_selection(record)) return false;
    spdlog::info("process_macOS_quorbit install {}", logged(record));
    inventory::AvailableUpdates available = source->get_available_os_updates();
    std::optional<json> selection;
    if (available.records) {
      selection = get_matching_available_updates(record, *available.records);
    } else if (!identities_of(record, "match").empty() ||
               !identities_of(record, "nomatch").empty()) {
      write_result(record, false, 1, available.error, ACTION_EXECUTE_ERROR);
      return false;
    }
    if (selection && selection->empty()) return nothing_selected(record, "process_macOS_quorbit");
    const std::string& tool = source->tools().softwareupdate;
    const bool install = command == "install";
    // Installing labels A and B runs softwareupdate --agree-to-license -i A B -R; downloading
    // everything runs softwareupdate -d -a.
    std::vector<std::string> args = install
                                        ? std::vector<std::string>{tool, "--agree-to-license", "-i"}
                                        : std::vector<std::string>{tool, "-d"};
    if (selection) {
      spdlog::info("install matching updates: count={} {}", selection->size(), py_repr(*selection));
      // Each label is one argument of its own, so blanks inside it need no quoting.
      for (const json& u : *selection) args.push_back(u.value("label", ""));
    } else {
      spdlog::info("process_macOS_quorbit {} all available updates", command);
      args.push_back("-a");
    }
    // Lets softwareupdate restart the machine when an update needs it.
    if (install) args.push_back("-R");
    spdlog::info("running command: {}", shown(args));
    ExecuteResult run = execute_action_args(args, api, ExecuteJob::filtered(action), agent_root);
    // Only for a selected install that claims success. A download leaves its updates on offer, so
    // the same check would call it a failure, and without a selection there is no list to compare
    // with.
    if (run.ok && run.return_code == 0 && install && selection) {
      run = verify_macOS_updates_installed(*selection, run, source->get_available_os_updates());
    }
    // Evaluated after the check, which may have replaced `run` with a failure.
    bool ok = run.ok && run.return_code == 0;
    write_result(record, ok, run.return_code ? json(*run.return_code) : json(nullptr), run.msg,
                 run.error_code);
    return ok;
  }

  return unknown_command(api, record, command, work_dir);
}

}  // namespace tavo::actions
