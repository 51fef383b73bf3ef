/*
 * Starts programs for the execute actions, feeds their output to the server and turns the outcome
 * into an action result. Command lines and scripts pass through execute_action_cmdline, which
 * splits and expands, then execute_action_args, which finds the program and turns options into
 * flags, and end in execute_action_popen. The limited action picks its program from configured
 * directories and enters at execute_action_popen directly. There an asynchronous start branches
 * off at once; otherwise the process is shared with the output sender, and a kill event shared
 * with the status sender decides how the threads are wound up.
 */
#include "actions/execute_action.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

#include "actions/command_line.h"
#include "actions/command_output.h"
#include "actions/generic_status_scope.h"
#include "actions/upload_action.h"
#include "common/encoding.h"
#include "common/json_fields.h"
#include "common/time_format.h"
#include "config/features.h"
#include "net/status_update.h"
#include "platform/background_program.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/this_process.h"

namespace tavo::actions {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// These limits bound the wind-up after the program has ended: at most 10 seconds for each of the
// two readers and 20 for the sender, so 40 seconds of joining in all.
constexpr auto kReaderJoinLimit = std::chrono::seconds(10);
constexpr auto kSenderJoinLimit = std::chrono::seconds(20);
constexpr auto kAsyncTtl = std::chrono::hours(4);

bool on_windows() { return platform::kOsFamily == platform::OsFamily::kWindows; }

const char* platform_family() { return on_windows() ? "nt" : "posix"; }

// The shell that starts a program the search did not find.
const char* shell_name() { return on_windows() ? "cmd.exe" : "/bin/sh"; }

// An absent return code becomes JSON null, not 0, so that a program stopped by the time-out is not
// taken for one that succeeded.
ActionResult five_values(const ExecuteResult& r) {
  return {.ok = r.ok,
          .msg = r.msg,
          .data = json::object(),
          .return_code = r.return_code ? json(*r.return_code) : json(),
          .error_code = r.error_code};
}

// Every program the action starts finds its work directory and the agent's directory here.
void set_execute_environment(const fs::path& agent_root) {
  platform::set_environment_variable("folvane_work", fs::current_path().string());
  platform::set_environment_variable("folvane", agent_root.string());
}

// Missing and null are both absent, while an empty string is present. Other types give their JSON
// text, so the number 5 becomes "5" and a command given as a number still works.
std::optional<std::string> text_of(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Keeps the work directory of an asynchronously started program from the cleanup.
void write_ttl_file_once() {
  fs::path ttl = fs::current_path() / kTtlFileName;
  // An existing file is left alone, so a second background start does not move the end time that
  // the first one set.
  if (fs::exists(ttl)) return;
  Status written =
      platform::write_file_atomically(ttl, local_iso(std::chrono::system_clock::now() + kAsyncTtl),
                                      fs::perms::owner_read | fs::perms::owner_write);
  // Only logged: the program is already running, so the start cannot be reported as failed any
  // more.
  if (!written.ok()) spdlog::error("unable to write {}: {}", ttl.string(), written.message());
}

// For example {"foo", "bar"} becomes {"/bin/sh", "-c", "foo", "bar"}: the shell runs the text foo
// and sees bar as $0.
std::vector<std::string> shell_argv(const std::vector<std::string>& args) {
  // The first argument is the command text; the rest become $0, $1, ... of the shell and
  // are never pasted into the text.
  std::vector<std::string> argv = {"/bin/sh", "-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Shared by the background and the watched start, so that both report a failed start with the same
// code and wording.
ExecuteResult popen_failed(const std::string& error) {
  spdlog::error("Exception in popen: {}", error);
  return {.ok = false,
          .return_code = kReturnCodeExecuteError,
          .msg = "Exception in popen: " + error,
          .error_code = ACTION_EXECUTE_ERROR};
}

// A background start: the program is meant to go on after the action, even when the action
// process is killed with everything below it, so it is started as nobody's descendant. Nothing
// would read its output or feed its input; it keeps the action process's standard streams.
ExecuteResult start_async(const std::vector<std::string>& argv, net::TavoApiService& api,
                          const ExecuteJob& job,
                          const std::optional<std::vector<std::string>>& environment,
                          const PopenFlags& flags, const json& execute_info,
                          std::int64_t initial_sequence_number) {
  auto started = platform::start_background_program(argv, environment);
  if (!started.ok()) return popen_failed(started.message());
  spdlog::info("started process {} in the background", *started);
  // A kill answer to the first update still reaches the program, by its id.
  auto status =
      std::make_shared<Action_Statusupdate>(&api, std::make_shared<platform::InterProcessEvent>(),
                                            flags.no_kill, initial_sequence_number);
  // There is no Subprocess object for a background program, hence the null pointer with the
  // process id beside it.
  status->send(std::nullopt, std::nullopt, execute_info, job.fields, nullptr, *started);
  write_ttl_file_once();
  // The 0 stands for the start alone; the program's own exit code is not waited for.
  return {.ok = true, .return_code = 0, .msg = "started async"};
}

}  // namespace

// Takes only the fields that the filter lets through to the server and leaves max_runtime at the
// default of ExecuteJob. A negative job id marks an internal job, for which execute_action_args
// turns off output capture and the kill.
ExecuteJob ExecuteJob::filtered(const ActionRecord& record) {
  return {.fields = net::filter_action_config_for_server(record.json),
          .internal = record.job_id < 0};
}

// Carries the complete record and its max_runtime, which the limited action needs to work out its
// deadline.
ExecuteJob ExecuteJob::whole(const ActionRecord& record) {
  return {.fields = record.json, .max_runtime = record.max_runtime, .internal = record.job_id < 0};
}

std::chrono::seconds ExecuteJob::timeout() const {
  // An absent and a zero max_runtime both mean the default, so the value is read only when it is
  // present and not zero. 120 gives 120 seconds.
  return std::chrono::seconds(max_runtime.value_or(0) == 0 ? kDefaultExecuteTimeout : *max_runtime);
}

bool has_option(const json& options, const char* word) {
  // In a string the word may stand anywhere, so "NO_STDOUT,NO_KILL" holds both options. An array
  // needs an element equal to the word, and any other type, null included, holds none.
  if (options.is_string()) return options.get<std::string>().find(word) != std::string::npos;
  if (options.is_array()) {
    for (const auto& o : options) {
      if (o.is_string() && o.get<std::string>() == word) return true;
    }
  }
  return false;
}

ActionResult process_execute(net::TavoApiService& api, const ActionRecord& record,
                             const fs::path& agent_root, std::int64_t initial_sequence_number) {
  const json& action_config = record.json;
  set_execute_environment(agent_root);
  auto command_line = text_of(action_config, "arg1");
  if (!command_line) throw std::runtime_error("execute: no command line in arg1");
  // Done on the whole text before it is split, so the marker also works inside a quoted argument.
  if (!on_windows()) *command_line = replace_all(*command_line, kWorkDirMarker, "./");
  auto r = execute_action_cmdline(*command_line, api, ExecuteJob::filtered(record), agent_root,
                                  action_config.value("options", json()),
                                  text_of(action_config, "username"), initial_sequence_number);
  return five_values(r);
}

// Writes the script under a fixed name in the work directory, runs it through the same path as a
// plain command line and, if asked, uploads one file afterwards. Missing content or type throws
// before anything is written.
ActionResult process_execute_script(net::TavoApiService& api, const ActionRecord& record,
                                    const fs::path& agent_root) {
  const json& action_config = record.json;
  auto content = text_of(action_config, "script_content");
  if (!content) throw std::runtime_error("script_content is required");
  auto type = text_of(action_config, "script_type");
  if (!type) throw std::runtime_error("script.type is required");
  set_execute_environment(agent_root);

  // A type that no branch below matches is written as "script" and started by that name.
  std::string file = "script";
  std::string command_line = "script";
  if (*type == "cmd") {
    file = "script.bat";
    command_line = "cmd /c script.bat";
  } else if (*type == "powershell" || *type == "powershell_core") {
    file = "script.ps1";
    command_line = "powershell -ExecutionPolicy ByPass -File script.ps1";
    if (*type == "powershell_core") {
      // The search wants a place for its messages; they are dropped here, because this is only a
      // test whether pwsh exists.
      json ignored = json::object();
      ExecutableSearch where{
          fs::current_path(), agent_root,
          split_search_path(std::getenv("PATH") ? std::getenv("PATH") : "", on_windows()),
          on_windows()};
      // Without pwsh the command line set above stays, so the script runs under powershell instead
      // of failing.
      if (search_on_path_orig("pwsh", where, ignored)) {
        command_line = "pwsh -ExecutionPolicy Bypass -File script.ps1";
      }
    }
  } else if (*type == "bash") {
    file = "script.sh";
    command_line = "/bin/bash script.sh";
  }
  // Owner-only from its first byte (scripts may carry credentials), and executable, since the
  // generic type is run directly. A failed write leaves nothing behind. Not flushed to disk: it
  // runs at once, and an action that a crash of the machine cut short writes it anew.
  if (Status written =
          platform::write_file_atomically(fs::current_path() / file, *content, fs::perms::owner_all,
                                          platform::Durability::kReadersOnly);
      !written.ok()) {
    throw std::runtime_error(written.message());
  }
  auto custom = text_of(action_config, "execute_cmdline");
  // Replaces the whole default command line. The script file is already in place, so the custom
  // command can refer to it by its fixed name.
  if (custom && !custom->empty()) command_line = *custom;

  ExecuteJob job = ExecuteJob::filtered(record);
  // Set after the filter, so that the status updates carry both fields whatever the filter kept; a
  // missing one is sent as null.
  job.fields["username"] = action_config.value("username", json());
  job.fields["options"] = action_config.value("options", json());
  auto r = execute_action_cmdline(command_line, api, job, agent_root,
                                  action_config.value("options", json()),
                                  text_of(action_config, "username"));
  // Here ok means that the program started and ended in time. A script that exits with 3 still has
  // ok set, so its file is uploaded; one that timed out uploads nothing.
  if (!r.ok) return five_values(r);

  auto upload = text_of(action_config, "upload_file");
  if (upload && !upload->empty()) {
    // Only the last part of the path counts: "/tmp/a/out.zip" is looked for as "out.zip" in the
    // work directory.
    std::string name = fs::path(*upload).filename().string();
    UploadResult sent;
    {
      // The scope covers the upload alone and ends with the block, before a result is returned.
      GenericStatusScope status(api, record);
      sent = upload_single_file(
          api, action_config, fs::current_path() / name, name,
          requested_content_type(action_config.value("upload_content_type", json())),
          text_of(action_config, "upload_destination_url"));
    }
    if (!sent.ok) {
      // A failed upload turns the action into a failure even though the script ran, and its code
      // takes the place of the script's exit code.
      return five_values({.ok = false,
                          .return_code = kReturnCodeUploadFailed,
                          .msg = sent.msg,
                          .error_code = ACTION_EXECUTE_UPLOAD_FAILED});
    }
  }
  return five_values(r);
}

ActionResult process_execute_limited(net::TavoApiService& api, const ActionRecord& record,
                                     const fs::path& agent_root) {
  const json& action_config = record.json;
  const ExecuteJob job = ExecuteJob::whole(record);
  // The job handler ends the whole action process once the same budget has run out. The
  // program's own time-out comes first, so that the action itself reports it.
  const std::chrono::milliseconds budget = job.timeout();
  // At most half of the budget is held back, so a short budget still leaves time to run: of 10
  // seconds, at least 5 remain. The deadline counts from here, so the directory search and the
  // start use it up too.
  const auto deadline = std::chrono::steady_clock::now() + budget -
                        std::min<std::chrono::milliseconds>(kTimeoutReportReserve, budget / 2);
  auto directories = config::get_secure_execute_directory(agent_root);
  if (directories.empty()) {
    return five_values({.ok = false,
                        .return_code = kReturnCodeNoSecureDirectory,
                        .msg = "No Secure Execute Directories found",
                        .error_code = ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED});
  }
  // Directories in the request are cut off: "../../bin/tool" becomes "tool". A missing field gives
  // an empty name, which ends in the not-found answer below.
  std::string name = fs::path(text_of(action_config, "executeable").value_or("")).filename();
  std::optional<fs::path> program;
  // "." and ".." are path steps, not programs: they would name a secure directory's parent.
  if (!name.empty() && name != "." && name != "..") {
    // The first directory that holds the name wins, so their order matters. With the error code an
    // unreadable directory counts as not holding it, where the other form of exists would throw.
    for (const auto& dir : directories) {
      std::error_code ec;
      if (fs::exists(fs::path(dir) / name, ec)) {
        program = fs::path(dir) / name;
        break;
      }
    }
  }
  if (!program) {
    std::string list = "[";
    for (size_t i = 0; i < directories.size(); ++i) {
      // Builds a list such as ['/opt/a', '/opt/b'] for the message.
      list += (i ? ", '" : "'") + directories[i] + "'";
    }
    list += "]";
    return five_values(
        {.ok = false,
         .return_code = kReturnCodeNotInSecureDirectory,
         .msg = "Executable " + name + " not found in Secure Execute Directories " + list,
         .error_code = ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY});
  }
  // The program is the only argument, so nothing else from the record reaches its command line.
  std::vector<std::string> args = {program->string()};
  // A .ps1 file is no program by itself, so the interpreter is put in front. Its path is built
  // from SYSTEM32 and not searched for, so PATH has no say in which one runs.
  if (on_windows() && program->extension() == ".ps1") {
    const char* system32 = std::getenv("SYSTEM32");
    if (!system32) throw std::runtime_error("SYSTEM32 is not set");
    args = {(fs::path(system32) / "WindowsPowerShell" / "v1.0" / "powershell").string(),
            "-ExecutionPolicy", "ByPass", "-File", program->string()};
  }
  json options = action_config.value("options", json());
  // Only these two options are read here; options about output and input in the record have no
  // effect on a limited run.
  PopenFlags flags{.asynchronous = has_option(options, "START_ASYNC"),
                   .no_kill = has_option(options, "NO_KILL"),
                   .deadline = deadline};
  auto r = execute_action_popen(args, api, job, agent_root, std::nullopt, flags,
                                get_execute_info_basic(args));
  return five_values(r);
}

ExecuteResult execute_action_cmdline(const std::string& command_line, net::TavoApiService& api,
                                     const ExecuteJob& job, const fs::path& agent_root,
                                     const json& options,
                                     const std::optional<std::string>& username,
                                     std::int64_t initial_sequence_number) {
  auto args = split_command_line(command_line);
  // Expansion follows the split, so a variable whose value holds spaces stays within its one
  // argument.
  for (auto& a : args) a = expand_environment(a, on_windows());
  return execute_action_args(std::move(args), api, job, agent_root, options, username, std::nullopt,
                             initial_sequence_number);
}

// Finds the program and settles the flags. A program that is not found is no error at this point:
// flags.found stays false, and execute_action_popen then hands the arguments to the shell.
ExecuteResult execute_action_args(std::vector<std::string> args, net::TavoApiService& api,
                                  const ExecuteJob& job, const fs::path& agent_root,
                                  const json& options, const std::optional<std::string>& username,
                                  const std::optional<std::vector<std::string>>& environment,
                                  std::int64_t initial_sequence_number) {
  if (args.empty()) throw std::runtime_error("execute: empty command line");
  json info = get_execute_info_basic(args);
  const char* path_env = std::getenv("PATH");
  std::string path_value = path_env ? path_env : "";
  ExecutableSearch where{fs::current_path(), agent_root,
                         split_search_path(path_value, on_windows()), on_windows()};
  auto found = search_on_path_orig(args[0], where, info);
  // The second name is tried on every platform, and its messages go into the same info object.
  if (!found) found = search_on_path_orig(args[0] + ".exe", where, info);
  if (found) {
    args[0] = *found;
  } else {
    info["messages"].push_back("not found on path " + path_value);
    info["messages"].push_back(std::string("try to execute via shell (") + shell_name() + ")");
  }
  // Recorded after the search, so the server sees the resolved path as the first argument.
  info["args_splitted"] = args;

  const bool internal_job = job.internal;
  // An internal job sends no output and cannot be killed, whatever its options say. Both are fixed
  // here, so the code further down needs no special case for it.
  PopenFlags flags{.asynchronous = has_option(options, "START_ASYNC"),
                   .no_stdout = internal_job || has_option(options, "NO_STDOUT"),
                   .no_stderr = internal_job || has_option(options, "NO_STDERR"),
                   .enable_stdin = has_option(options, "ENABLE_STDIN"),
                   .no_kill = internal_job || has_option(options, "NO_KILL"),
                   .found = found.has_value()};
  // Nobody stays behind to read or feed a background program, so this overrides the options,
  // ENABLE_STDIN included.
  if (flags.asynchronous) {
    flags.no_stdout = flags.no_stderr = true;
    flags.enable_stdin = false;
  }
  if (username && !username->empty()) {
    // Starting as another user needs the Windows session machinery.
    return {.ok = false,
            .return_code = kReturnCodeExecuteError,
            .msg = std::string("not implemented on ") + platform_family(),
            .error_code = "ACTION_NOT_IMPLEMENTED"};
  }
  return execute_action_popen(args, api, job, agent_root, environment, flags, std::move(info),
                              initial_sequence_number);
}

// Runs one program to its end: start, first status update, readers and sender, wait, then wind-up.
// A failed start returns before any thread or update exists.
ExecuteResult execute_action_popen(const std::vector<std::string>& args, net::TavoApiService& api,
                                   const ExecuteJob& job, const fs::path& agent_root,
                                   const std::optional<std::vector<std::string>>& environment,
                                   const PopenFlags& flags, json execute_info,
                                   std::int64_t initial_sequence_number) {
  const std::vector<std::string> argv = flags.found ? args : shell_argv(args);
  spdlog::info("execute {}", json(argv).dump());
  if (flags.asynchronous) {
    return start_async(argv, api, job, environment, flags, execute_info, initial_sequence_number);
  }
  platform::SubprocessSpec spec{.argv = argv,
                                .environment = environment,
                                .capture_stdout = !flags.no_stdout,
                                .capture_stderr = !flags.no_stderr,
                                .stdin_pipe = flags.enable_stdin,
                                .outside_service = flags.outside_service};
  auto started = platform::Subprocess::start(spec);
  if (!started.ok()) return popen_failed(started.message());
  // Shared, because the sender holds the process as well and both need it until the sender has
  // been joined.
  std::shared_ptr<platform::Subprocess> process = std::move(*started);
  spdlog::info("started process {}", process->pid());

  // Status sender and this function hold the same event. It is read after the wait to tell a kill
  // by the server from an ordinary end.
  auto kill_event = std::make_shared<platform::InterProcessEvent>();
  auto status = std::make_shared<Action_Statusupdate>(&api, kill_event, flags.no_kill,
                                                      initial_sequence_number);
  // Sent before the readers exist, so the server hears of the process before its first output.
  status->send(std::nullopt, std::nullopt, execute_info, job.fields, process.get());

  // A stream that is not captured keeps a null queue and gets no reader, and the sender receives
  // the null as it is.
  std::shared_ptr<LineQueue> out, err;
  std::optional<AsynchronousFileReader> out_reader, err_reader;
  if (!flags.no_stdout) {
    out = std::make_shared<LineQueue>();
    out_reader.emplace(process->take_stdout(), out, "stdout_reader");
  }
  if (!flags.no_stderr) {
    err = std::make_shared<LineQueue>();
    err_reader.emplace(process->take_stderr(), err, "stderr_reader");
  }
  SendStdOut sender(out, err, status, job.fields, process);

  ExecuteResult result{.ok = true};
  // A deadline gives only the time still left: set 50 seconds ahead with 2 already gone, it leaves
  // 48. One that has passed gives 0 and not a negative wait. Without a deadline the job's full
  // time-out starts here.
  const std::chrono::milliseconds limit =
      flags.deadline ? std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    *flags.deadline - std::chrono::steady_clock::now()),
                                std::chrono::milliseconds(0))
                     : std::chrono::milliseconds(job.timeout());
  // An empty value means that the limit passed while the program was still running; a program that
  // ended in time gives its exit code, zero or not.
  result.return_code = process->wait_for(limit);
  if (!result.return_code) {
    spdlog::error("Timeout reached ({} seconds), kill the subprocess {}", limit.count() / 1000.0,
                  process->pid());
    kill_command_tree(process.get(), process->pid(), real_clock(), std::chrono::milliseconds(200));
    // The whole result is replaced, which leaves the return code absent, so five_values reports
    // null for it.
    result = {.ok = false,
              .msg = "Timeout reached, killed the subprocess",
              .error_code = ACTION_EXECUTE_TIMEOUT};
  }

  // A background child of the program may hold its input open; nothing waits for it.
  status->close_stdin();
  if (!kill_event->is_set()) {
    // The readers are joined before sender.finish, so that the last lines are in the queues when
    // the sender is told to end; the other way round the tail of the output could be lost. The
    // join is bounded, since a background child may keep the pipe open and the reader would then
    // see no end of file.
    if (out_reader) {
      if (!out_reader->join_for(kReaderJoinLimit)) spdlog::warn("stdout reader did not finish");
      out_reader->close();
    }
    if (err_reader) {
      if (!err_reader->join_for(kReaderJoinLimit)) spdlog::warn("stderr reader did not finish");
      err_reader->close();
    }
    sender.finish();
    if (!sender.join_for(kSenderJoinLimit)) spdlog::warn("send_stdout did not finish");
  } else {
    spdlog::info("killed by the server, output readers are not waited for");
    // The order is turned round after a kill: the sender is told to end first and the readers are
    // closed without a join, so output not yet read may be dropped.
    sender.finish();
    if (out_reader) out_reader->close();
    if (err_reader) err_reader->close();
    // The sender's last update uses the caller's API client, which must outlive it.
    if (!sender.join_for(kSenderJoinLimit)) spdlog::warn("send_stdout did not finish");
  }
  spdlog::info("process {} ended with {}", process->pid(),
               result.return_code ? std::to_string(*result.return_code) : "None");
  // On this path ok is false only after a time-out. A program that fails by itself returns ok with
  // its own non-zero code, and judging that code is left to the receiver of the result.
  return result;
}

}  // namespace tavo::actions
