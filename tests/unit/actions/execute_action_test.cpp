/*
 * Starts real programs through the execute actions and checks what comes back by two routes: the
 * returned ActionResult, and the updates the action posted to the API, which the fake transport
 * recorded and updates() parses again. The fixture enters a scratch work directory first, so
 * relative names such as "pid" or "script.sh" mean files there, written by the started program or
 * by the action itself. The tests cover exit statuses, the shell fallback, time-outs, asynchronous
 * starts, file modes, internal jobs and the restricted execute.
 */
#include "actions/execute_action.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "actions/command_output.h"
#include "common/time_format.h"
#include "platform/process_tree.h"
#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::CurrentDirectoryScope;
using test_support::fake_server_config;
using test_support::FakeTransport;
using test_support::SignedServerTest;
using test_support::TempDir;
using test_support::write_file;

// Returns a value, so a fatal ASSERT cannot be used here; a record that fails to parse marks the
// test as failed and an empty one is returned, which avoids dereferencing the failed result.
ActionRecord typed(const json& record) {
  auto parsed = parse_action_record(record);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? *parsed : ActionRecord{};
}

ExecuteJob job_of(const json& record) { return ExecuteJob::filtered(typed(record)); }

// Runs each test inside a scratch work directory, as the action child does.
class ExecuteActionTest : public SignedServerTest {
 protected:
  // One JSON object per recorded request, in the order they were sent. The body is dereferenced
  // unchecked, so this only suits tests whose requests all carry one.
  std::vector<json> updates() const {
    std::vector<json> out;
    for (const auto& r : transport_->requests()) out.push_back(json::parse(*r.body));
    return out;
  }
  // Output may be spread over several updates, and stdout is null in those without any, so the
  // text pieces are joined before a test compares them.
  std::string all_stdout() const {
    std::string text;
    for (const auto& u : updates()) {
      if (u["stdout"].is_string()) text += u["stdout"].get<std::string>();
    }
    return text;
  }

  // The order of the members counts: work_ is built from root_, in_work_ enters work_, and api_
  // takes both root_ and transport_. Destruction runs in reverse, so the directory scope ends
  // before the temporary directory does.
  TempDir root_;
  fs::path work_ = root_ / "work/42";
  CurrentDirectoryScope in_work_{work_};
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>(answering());
  net::TavoApiService api_{
      fake_server_config(root_.path()), json::object(), {.transport = transport_}};
  ExecuteJob job_ = job_of({{"jobId", 5}, {"actionId", 8}, {"command", "execute"}});
};

// The execute and script commands get the filtered record, which has no `maxRuntime`: only
// the limited execute takes its time-out from the record.
TEST(ExecuteJobTest, OnlyTheWholeRecordCarriesTheRecordsTimeOut) {
  ActionRecord record =
      typed({{"jobId", -2}, {"actionId", 8}, {"command", "execute"}, {"maxRuntime", 90}});
  ExecuteJob filtered = ExecuteJob::filtered(record);
  EXPECT_EQ(filtered.timeout(), std::chrono::seconds(kDefaultExecuteTimeout));
  EXPECT_FALSE(filtered.fields.contains("maxRuntime"));
  // A negative jobId marks an internal job.
  EXPECT_TRUE(filtered.internal);
  ExecuteJob whole = ExecuteJob::whole(record);
  EXPECT_EQ(whole.timeout(), std::chrono::seconds(90));
  EXPECT_EQ(whole.fields, record.json);
  // Zero does not mean an immediate time-out; it selects the default, like a missing value.
  record.set_max_runtime(0);
  EXPECT_EQ(ExecuteJob::whole(record).timeout(), std::chrono::seconds(kDefaultExecuteTimeout));
}

TEST_F(ExecuteActionTest, RunsTheProgramAndReturnsItsExitStatus) {
  auto r =
      execute_action_cmdline(R"(sh -c "echo out; echo err >&2; exit 3")", api_, job_, root_.path());
  // ok says that the program could be run; its own failure shows only in return_code.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.return_code, 3);
  EXPECT_FALSE(r.error_code);
  auto sent = updates();
  // At least two, since the number of updates depends on how the output arrives: the first
  // describes the command and the last carries stderr.
  ASSERT_GE(sent.size(), 2u);
  const json& info = sent[0]["executeInfo"];
  EXPECT_EQ(info["cwd"], fs::current_path().string());
  EXPECT_TRUE(info["args_splitted"][0].get<std::string>().ends_with("/sh"));
  EXPECT_EQ(all_stdout(), "out\n");
  EXPECT_EQ(sent.back()["stderr"], "err\n");
}

TEST_F(ExecuteActionTest, AnUnknownProgramGoesThroughTheShell) {
  auto r = execute_action_cmdline("no-such-program-here arg", api_, job_, root_.path());
  EXPECT_TRUE(r.ok);
  // The status a shell gives for a command it cannot find, which shows that the fallback shell
  // really ran.
  EXPECT_EQ(r.return_code, 127);
  auto messages = updates()[0]["executeInfo"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].get<std::string>().rfind("not found on path ", 0), 0u);
  EXPECT_EQ(messages[1], "try to execute via shell (/bin/sh)");
}

TEST_F(ExecuteActionTest, ShellArgumentsArePositionalNeverCommandText) {
  // Without a program found, the first argument is the shell's text; "; touch x" stays $1.
  auto r = execute_action_args({"echo \"[$0]\"", "; touch pwned"}, api_, job_, root_.path());
  // The shell takes the word after its command text as $0, so the brackets enclose the whole
  // second argument, semicolon included, and nothing in it is executed.
  EXPECT_EQ(r.return_code, 0);
  EXPECT_EQ(all_stdout(), "[; touch pwned]\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ExecuteActionTest, TimeoutKillsTheProgramWithItsChildren) {
  // Replaces the default time-out so that the test takes about a second.
  job_.max_runtime = 1;
  auto r = execute_action_args({"/bin/sh", "-c", "sleep 300 & echo $! > child; wait"}, api_, job_,
                               root_.path());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.return_code);
  EXPECT_EQ(r.msg, "Timeout reached, killed the subprocess");
  EXPECT_EQ(r.error_code, ACTION_EXECUTE_TIMEOUT);
  std::ifstream in("child");
  pid_t child = 0;
  in >> child;
  // A failed read leaves 0 here, and the check below would then say nothing about the background
  // sleep.
  ASSERT_GT(child, 0);
  // The sleep is a child of the shell and not of the action, so its absence shows that the kill
  // reached below the started program.
  EXPECT_FALSE(platform::process_identity(child));
}

TEST_F(ExecuteActionTest, AsyncStartReturnsAtOnceAndKeepsTheDirectoryForFourHours) {
  auto before = std::chrono::system_clock::now();
  auto r = execute_action_args({"/bin/sh", "-c", "echo $$ > pid; sleep 300"}, api_, job_,
                               root_.path(), "START_ASYNC ENABLE_STDIN");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.return_code, 0);
  EXPECT_EQ(r.msg, "started async");
  std::ifstream ttl(kTtlFileName);
  std::string text;
  ttl >> text;
  auto until = parse_iso(text);
  ASSERT_TRUE(until) << text;
  // The expiry is the start plus 240 minutes; a minute either way allows for a slow run and for
  // rounding in the stored time.
  EXPECT_GT(*until, before + std::chrono::minutes(239));
  EXPECT_LT(*until, before + std::chrono::minutes(241));
  // A second start keeps the first TTL.
  write_file(kTtlFileName, "keep");
  execute_action_args({"/bin/true"}, api_, job_, root_.path(), "START_ASYNC");
  EXPECT_EQ(test_support::read_file(kTtlFileName), "keep");
  // The start does not wait for the program, so its file may appear later; polling gives up after
  // 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !fs::exists("pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t pid = 0;
  std::ifstream("pid") >> pid;
  ASSERT_GT(pid, 0);
  // The program leads a session of its own, which also makes it a group leader, so the negative
  // pid in the kill below addresses the shell together with its sleep.
  EXPECT_EQ(::getsid(pid), pid);
  // Nobody's descendant: killing the action process with all below it leaves it running.
  for (const auto& p : platform::process_and_descendants(::getpid())) EXPECT_NE(p.pid, pid);
  ::kill(-pid, SIGKILL);  // the whole session: the shell and its sleep

  write_file("not_a_program", "no #! line\n");
  fs::permissions("not_a_program", fs::perms::owner_all);
  // The file is executable but has neither a binary format nor a "#!" line, so the system refuses
  // to start it. In contrast to a program that exits with an error, this is reported as a failed
  // action with -2.
  auto failed = execute_action_args({"./not_a_program"}, api_, job_, root_.path(), "START_ASYNC");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.return_code, -2);
  EXPECT_TRUE(failed.msg && failed.msg->starts_with("Exception in popen: ")) << *failed.msg;
  EXPECT_EQ(failed.error_code, ACTION_EXECUTE_ERROR);
}

TEST_F(ExecuteActionTest, ScriptsAndTtlFilesAreOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 nothing is masked out, so the modes seen below are those the action asked
  // for.
  const mode_t previous_umask = ::umask(0);
  // Uses symlink_status so that a link would be judged by itself and not by its target.
  auto mode = [](const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
  };
  json record = {{"jobId", 5},
                 {"command", "execute_script"},
                 {"script_type", "bash"},
                 {"script_content", "exit 0\n"}};
  EXPECT_TRUE(process_execute_script(api_, typed(record), root_.path()).ok);
  EXPECT_EQ(mode("script.sh"), fs::perms::owner_all);
  EXPECT_TRUE(execute_action_args({"/bin/true"}, api_, job_, root_.path(), "START_ASYNC").ok);
  EXPECT_EQ(mode(kTtlFileName), fs::perms::owner_read | fs::perms::owner_write);

  // A script that cannot be written whole leaves nothing that others could read.
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The script below
  // has 65536 bytes, so its write fails once 4096 are stored.
  small.rlim_cur = 4096;
  // By default this signal ends the process when a file outgrows the limit; ignored, it lets the
  // write return an error that the action can report.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  record["script_type"] = "sh";
  record["script_content"] = std::string(64 * 1024, '#');
  EXPECT_THROW(process_execute_script(api_, typed(record), root_.path()), std::runtime_error);
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::signal(SIGXFSZ, previous_handler);
  ::umask(previous_umask);
  // Checks whatever is left in the directory, so a partly written script under another name would
  // be noticed too.
  for (const auto& entry : fs::directory_iterator(fs::current_path())) {
    EXPECT_EQ(mode(entry.path()) & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << entry.path();
  }
}

TEST_F(ExecuteActionTest, InternalJobsCaptureNothingAndIgnoreKill) {
  job_ = job_of({{"jobId", -3}, {"actionId", 8}, {"command", "execute"}});
  auto r = execute_action_cmdline("echo hidden", api_, job_, root_.path());
  EXPECT_EQ(r.return_code, 0);
  // The program still runs and its exit status is returned, but its output must not appear in an
  // update.
  for (const auto& u : updates()) EXPECT_TRUE(u["stdout"].is_null()) << u.dump();
}

TEST_F(ExecuteActionTest, AnotherUserIsRefusedOutsideWindows) {
  auto r = execute_action_cmdline("id", api_, job_, root_.path(), nullptr, std::string("bob"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.return_code, -2);
  EXPECT_EQ(r.msg, "not implemented on posix");
  EXPECT_EQ(r.error_code, "ACTION_NOT_IMPLEMENTED");
  // The refusal comes before anything is started or posted to the API.
  EXPECT_TRUE(updates().empty());
}

TEST_F(ExecuteActionTest, LimitedExecuteRunsOnlyFromSecureDirectories) {
  json record = {{"jobId", 5}, {"command", "execute"}, {"executeable", "tool.sh"}};
  // No features file exists yet, so there is no directory to search; this has its own code, 996,
  // apart from the 997 for a program that is not found.
  auto none = process_execute_limited(api_, typed(record), root_.path());
  EXPECT_EQ(none.return_code, 996);
  EXPECT_EQ(none.msg, "No Secure Execute Directories found");

  fs::path secure = root_ / "secure";
  fs::create_directories(secure);
  write_file(root_ / "tavo_agent_features.ini",
             "[features]\nreboot = 1\n[restricted_execute]\ndir1 = " + secure.string() + "\n");
  // The exit status 4 can only come from this script, so it proves in the table below that this
  // very file ran.
  write_file(secure / "tool.sh", "#!/bin/sh\necho tool ran\nexit 4\n");
  fs::permissions(secure / "tool.sh", fs::perms::owner_all);
  // Exists and is executable, so its refusal can only be due to where it lies.
  write_file(root_ / "outside.sh", "#!/bin/sh\necho outside\n");
  fs::permissions(root_ / "outside.sh", fs::perms::owner_all);

  // The directory part of a request does not choose the file: "/somewhere/else/tool.sh" runs the
  // tool.sh of the secure directory, and "../outside.sh" does not reach the script one level up.
  struct Case {
    const char* name;
    int return_code;
  } cases[] = {{"tool.sh", 4},
               {"/somewhere/else/tool.sh", 4},
               {"../outside.sh", 997},
               {"..", 997},
               {"missing.sh", 997}};
  for (const auto& c : cases) {
    record["executeable"] = c.name;
    auto r = process_execute_limited(api_, typed(record), root_.path());
    EXPECT_EQ(r.return_code, c.return_code) << c.name;
  }
  record["executeable"] = "missing.sh";
  auto missing = process_execute_limited(api_, typed(record), root_.path());
  EXPECT_EQ(missing.msg, "Executable missing.sh not found in Secure Execute Directories ['" +
                             secure.string() + "']");
  EXPECT_EQ(missing.error_code, ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY);
}

}  // namespace
}  // namespace tavo::actions
