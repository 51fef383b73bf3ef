/*
 * Tests the actions that wait for files and processes, stop processes, report file details and
 * write a text file, along with the walk over path patterns. The fixture runs in virtual time:
 * when an action sleeps on the fake clock, a hook first fires the events that are due, and the
 * action meets the change at its next poll. ScriptEnv carries the clock, the process lookup and
 * the kill function, so only one test starts a real process. The files are real, and so are their
 * times.
 */
#include "actions/script_actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>

#include "actions/execute_action.h"
#include "actions/file_patterns.h"
#include "platform/process_lookup.h"
#include "platform/subprocess.h"
#include "support/api_test_support.h"
#include "support/test_util.h"

namespace tavo::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using platform::ProcessIdentity;
using platform::SignalOutcome;
using test_support::TempDir;
using test_support::write_file;

// Fills the record by hand and not through the parser, so a test can pass missing or malformed
// keys straight to an action. max_runtime is a field of its own beside the JSON, so it has to be
// copied here.
ActionRecord record_of(json fields) {
  ActionRecord record;
  record.json = std::move(fields);
  if (auto it = record.json.find("maxRuntime"); it != record.json.end()) {
    record.max_runtime = it->get<std::int64_t>();
  }
  return record;
}

// Virtual time, and a process table of names that come and go at given seconds.
class ScriptActionsTest : public ::testing::Test {
 public:
  ScriptActionsTest()
      : transport_(std::make_shared<test_support::FakeTransport>([](const net::HttpRequest&) {
          return test_support::ok_result({.status = 200, .body = "{}"});
        })),
        api_(json{{"serverHost", "https://api.example.org"},
                  {"org_uuid", "o"},
                  {"agent_uuid", "a"},
                  {"agent_root_directory", root_.path().string()}},
             json::object(), {.transport = transport_}) {
    // The hook ignores the length of the advance and looks one second ahead: an event set for 3 s
    // runs in the advance that starts at 2 s, so a poll at 3 s already sees it.
    clock_.on_advance = [this](Millis) {
      // Runs before the clock moves: the events of the second that is about to begin.
      auto now = elapsed() + 1s;
      // An event must not call at() itself, since growing events_ would invalidate this loop.
      for (auto& [at, event] : events_) {
        if (at <= now && event) {
          // The slot is emptied before the call, so an event runs only once. A std::function that
          // was moved from is in an unspecified state, hence the explicit nullptr.
          auto run = std::move(event);
          event = nullptr;
          run();
        }
      }
    };
    env_.clock = &clock_;
    // An empty list counts like an unknown name, because kills and clears leave the key behind in
    // the map.
    env_.find_process = [this](const std::string& name) -> std::optional<ProcessIdentity> {
      auto it = processes_.find(name);
      if (it == processes_.end() || it->second.empty()) return std::nullopt;
      return it->second.front();
    };
    // Takes the process out of the table under each name that lists it, so the next lookup yields
    // the one behind it.
    env_.kill_process = [this](const ProcessIdentity& p) {
      kills_.push_back(p.pid);
      for (auto& [name, list] : processes_) {
        std::erase_if(list, [&](const ProcessIdentity& q) { return q.pid == p.pid; });
      }
      return SignalOutcome::kSent;
    };
  }

  // Counted from start_, which the table tests set anew for each row: the clock itself only moves
  // forward.
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - start_);
  }
  // Runs `event` once virtual time reaches `at` seconds.
  void at(std::chrono::seconds when, std::function<void()> event) {
    events_.emplace_back(when, std::move(event));
  }

  TempDir root_;
  std::shared_ptr<test_support::FakeTransport> transport_;
  net::TavoApiService api_;
  // File times are real, so virtual time starts at the real now.
  FakeClock clock_{std::chrono::system_clock::now()};
  // Read from clock_, so it has to stay declared after it.
  MonoTime start_ = clock_.steady_now();
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> events_;
  // Keyed by process name. The lookup hands out the front entry, so processes are met in the order
  // in which they were added.
  std::map<std::string, std::deque<ProcessIdentity>> processes_;
  std::vector<pid_t> kills_;
  ScriptEnv env_;
};

TEST_F(ScriptActionsTest, FileWaitsFollowPollTimeoutAndSizeRules) {
  fs::path first = root_ / "first", second = root_ / "second";
  struct Case {
    const char* name;
    json record;
    std::function<void(ScriptActionsTest&)> setup;
    bool ok;
    std::string msg;  // on failure
  };
  const Case cases[] = {
      {"second file 11 s late against a time-out of 10",
       {{"files", {first.string(), second.string()}}, {"timeout", 10}},
       [&](ScriptActionsTest& t) {
         write_file(first, "x");
         // Comes just as the wait gives up: with polls of one second a time-out of 10 ends at 11
         // s, as the 60 s one below ends at 61, so this file is too late.
         t.at(11s, [&] { write_file(second, "x"); });
       },
       false,
       "Timeout waiting for " + second.string() + " to exists, return False"},
      {"second file in time",
       {{"files", {first.string(), second.string()}}, {"timeout", 10}},
       [&](ScriptActionsTest& t) {
         write_file(first, "x");
         t.at(5s, [&] { write_file(second, "x"); });
       },
       true,
       ""},
      {"minSize reached only after the file appeared",
       {{"files", {first.string()}}, {"minSize", 100}, {"timeout", 0}, {"maxRuntime", 120}},
       [&](ScriptActionsTest& t) {
         // At 3 s the file exists but has only 50 of the 100 bytes, so the wait must go on until
         // 30 s. The time-out of 0 does not end it at once, and the maxRuntime of 120 leaves
         // enough room.
         t.at(3s, [&] { write_file(first, std::string(50, 'x')); });
         t.at(30s, [&] { write_file(first, std::string(100, 'x')); });
       },
       true,
       ""},
      {"minSize never reached, default time-out of 60",
       {{"files", {first.string()}}, {"minSize", 100}},
       [&](ScriptActionsTest&) { write_file(first, std::string(99, 'x')); },
       false,
       "Timeout waiting for " + first.string() + " to exists, return False"},
  };
  for (const auto& c : cases) {
    // Each row starts without files or pending events and with a new zero point. An event left
    // over from the row before could otherwise create a file in the middle of this one.
    fs::remove(first);
    fs::remove(second);
    events_.clear();
    start_ = clock_.steady_now();
    c.setup(*this);
    ActionResult r = wait_for_file_to_exists(api_, record_of(c.record), root_.path(), env_);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.msg, c.msg) << c.name;
      EXPECT_EQ(r.error_code, ACTION_EXECUTE_TIMEOUT) << c.name;
    }
  }
  // The default time-out (60 s) ran out after one more poll of one second.
  EXPECT_EQ(elapsed(), 61s);
}

TEST_F(ScriptActionsTest, WaitWhileAFileExistsEndsWhenItGoesOrGrowsOld) {
  fs::path lock = root_ / "lock";
  write_file(lock, "");
  // One hour is 3600 s, far above the limit of 300 given below.
  fs::last_write_time(lock, fs::file_time_type::clock::now() - 1h);
  // Stale by its age: no poll at all.
  ActionResult stale = wait_as_long_as_file_exists(
      api_, record_of({{"files", {lock.string()}}, {"maxFileAgeSec", 300}}), root_.path(), env_);
  EXPECT_TRUE(stale.ok);
  EXPECT_EQ(elapsed(), 0s);

  // No time has passed yet, so this is 7 s from the start. With an interval of 2 the polls fall on
  // 0, 2, 4, 6 and 8, and the removal is noticed at 8.
  at(7s, [&] { fs::remove(lock); });
  // Writing the file makes its time current again. The maxFileAgeSec of 0 below sets no limit;
  // taken literally, it would end the wait before the file is removed.
  write_file(lock, "");
  ActionResult gone = wait_as_long_as_file_exists(
      api_, record_of({{"files", {lock.string()}}, {"maxFileAgeSec", 0}, {"interval", 2}}),
      root_.path(), env_);
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(elapsed(), 8s);

  // The only event has already run, so nothing removes the lock now and the wait has to reach its
  // time-out.
  write_file(lock, "");
  ActionResult kept = wait_as_long_as_file_exists(
      api_, record_of({{"files", {lock.string()}}, {"timeout", 5}}), root_.path(), env_);
  EXPECT_FALSE(kept.ok);
  EXPECT_EQ(kept.msg, "Timeout waiting for " + lock.string() + " to be deleted, return False");
  EXPECT_EQ(kept.error_code, ACTION_EXECUTE_TIMEOUT);
}

TEST_F(ScriptActionsTest, ProcessWaitsSeeTheNameComeAndGo) {
  struct Case {
    const char* name;
    bool finish;  // else start
    json record;
    // In virtual seconds. A process that appears at 0 is there before the call, and an absent
    // value means that the event never happens.
    std::optional<std::chrono::seconds> appears, ends;
    bool ok;
    std::chrono::seconds took;
    std::string msg;
  };
  // With waitToStartFirst the finish action makes two waits in a row. In the fifth row the process
  // appears at 8 and ends at 17: that is later than 10 s after the call, but only 9 s after the
  // start, so it is within the fresh time-out. In the last row the first wait of 20 s runs out at
  // 21, and a process that never started counts as finished.
  const Case cases[] = {
      {"start, appears at 3", false, {{"timeout", 10}}, 3s, std::nullopt, true, 3s, ""},
      {"start, never",
       false,
       {{"timeout", 10}},
       std::nullopt,
       std::nullopt,
       false,
       11s,
       "Timeout waiting for job-tool to start, return False"},
      {"finish, ends at 4", true, {{"timeout", 10}}, 0s, 4s, true, 4s, ""},
      {"finish, never ends",
       true,
       {{"timeout", 10}},
       0s,
       std::nullopt,
       false,
       11s,
       "Timeout waiting for job-tool to finish, return False"},
      {"finish, waits for the start first, then a fresh time-out",
       true,
       {{"timeout", 10}, {"waitToStartFirst", true}, {"waitToStartFirstTimeout", 30}},
       8s,
       17s,
       true,
       17s,
       ""},
      {"finish, never starts: done after the first wait",
       true,
       {{"timeout", 10}, {"waitToStartFirst", true}, {"waitToStartFirstTimeout", 20}},
       std::nullopt,
       std::nullopt,
       true,
       21s,
       ""},
  };
  for (const auto& c : cases) {
    processes_.clear();
    events_.clear();
    start_ = clock_.steady_now();
    ProcessIdentity p{4242, 99};
    // The hook first runs when the clock advances, which is too late for the first poll, so this
    // process goes into the table directly.
    if (c.appears == 0s) processes_["job-tool"].push_back(p);
    if (c.appears && *c.appears > 0s) at(*c.appears, [&] { processes_["job-tool"].push_back(p); });
    if (c.ends) at(*c.ends, [&] { processes_["job-tool"].clear(); });
    json record = c.record;
    record["processName"] = "job-tool";
    ActionResult r = c.finish ? wait_for_process_to_finish(api_, record_of(record), {}, env_)
                              : wait_for_process_to_start(api_, record_of(record), {}, env_);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // A wait that succeeds ends in the very second of the event. One that runs out takes a second
    // longer than its time-out, 11 s for 10.
    EXPECT_EQ(elapsed(), c.took) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.msg, c.msg) << c.name;
    }
  }
}

TEST_F(ScriptActionsTest, StopProcessKillsOnePerSecondAndCountsAProcessGoneMeanwhileAsStopped) {
  for (pid_t pid : {101, 102, 103}) processes_["worker"].push_back({pid, 7});
  ActionResult r = stop_process(api_, record_of({{"processName", "worker"}}), {}, env_);
  EXPECT_TRUE(r.ok);
  // The kills follow the order of the table. Each one is followed by a second of waiting, the last
  // one too, which makes 3 s for three processes.
  EXPECT_EQ(kills_, (std::vector<pid_t>{101, 102, 103}));
  EXPECT_EQ(elapsed(), 3s);

  // Listed, then ended on its own before the kill reached it.
  processes_["worker"].push_back({104, 7});
  env_.kill_process = [this](const ProcessIdentity&) {
    processes_["worker"].clear();
    return SignalOutcome::kGone;
  };
  EXPECT_TRUE(stop_process(api_, record_of({{"processName", "worker"}}), {}, env_).ok);

  // One that cannot be killed is an unexpected error; one that keeps coming back times out.
  processes_["worker"].push_back({105, 7});
  // Leaves the table as it is, so 105 is still listed for the next call as well.
  env_.kill_process = [](const ProcessIdentity&) { return SignalOutcome::kFailed; };
  ActionResult failed = stop_process(api_, record_of({{"processName", "worker"}}), {}, env_);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error_code, ACTION_UNKNOWN_EXCEPTION);
  // The signal is reported as sent, but the process stays listed, just as if it were started again
  // at once. The time-out of 3 has to end this long before the maxRuntime of 100.
  env_.kill_process = [](const ProcessIdentity&) { return SignalOutcome::kSent; };
  ActionResult stuck = stop_process(
      api_, record_of({{"processName", "worker"}, {"timeout", 3}, {"maxRuntime", 100}}), {}, env_);
  EXPECT_EQ(stuck.msg, "Timeout waiting for worker to exists");
  EXPECT_EQ(stuck.error_code, ACTION_EXECUTE_TIMEOUT);
}

// The listing names a process by id and start time; when the id has since gone to another
// process (here: the same id with another start time), that process is left alone.
TEST_F(ScriptActionsTest, StopProcessNeverHitsAProcessThatReusedTheListedId) {
  auto started = platform::Subprocess::start({.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(started.ok()) << started.message();
  auto& child = *started;
  auto real = platform::process_identity(child->pid());
  ASSERT_TRUE(real);
  // Keeps the real kill function, which is what this test is about. Only the clock and the lookup
  // are replaced.
  ScriptEnv env = ScriptEnv::system();
  env.clock = &clock_;
  int listings = 0;
  env.find_process = [&](const std::string&) -> std::optional<ProcessIdentity> {
    // Listed once and then gone, so the action can finish with success and does not run into its
    // time-out.
    if (listings++ > 0) return std::nullopt;
    // One off is enough: the start time has to match exactly for the process to be the listed one.
    return ProcessIdentity{real->pid, real->start_time + 1};
  };
  ActionResult r = stop_process(api_, record_of({{"processName", "sleep"}}), {}, env);
  EXPECT_TRUE(r.ok);
  // poll() gives no value while the child is still running.
  EXPECT_FALSE(child->poll().has_value()) << "the process of the reused id was killed";
  // The child would sleep on for a minute, so it is ended here.
  child->kill();
  child->wait_for(10s);
}

TEST_F(ScriptActionsTest, MissingOrUnreadableKeysAreUnexpectedErrors) {
  using Action = ActionResult (*)(net::TavoApiService&, const ActionRecord&, const fs::path&,
                                  const ScriptEnv&);
  struct Case {
    Action action;
    json record;
    std::string msg;
  };
  // An empty processName is treated like an absent one, and numbers in the list of files are
  // refused and not turned into texts.
  const Case cases[] = {
      {wait_for_file_to_exists, json::object(), "files is required"},
      {wait_as_long_as_file_exists, {{"files", {1, 2}}}, "files must be a list of texts"},
      {wait_for_process_to_start, json::object(), "processName is required"},
      {wait_for_process_to_finish, {{"processName", ""}}, "processName is required"},
      {stop_process, {{"timeout", 1}}, "processName is required"},
      {wait_for_file_to_exists, {{"files", {"x"}}, {"timeout", "soon"}}, "timeout: "},
  };
  for (const auto& c : cases) {
    ActionResult r = c.action(api_, record_of(c.record), {}, env_);
    EXPECT_FALSE(r.ok) << c.record;
    EXPECT_EQ(r.error_code, ACTION_UNKNOWN_EXCEPTION) << c.record;
    // Compares only the start of the message, since the text after "timeout: " is left open by the
    // last row.
    EXPECT_EQ(r.msg->rfind(c.msg, 0), 0u) << *r.msg;
  }
  // Each error has to be found before the first sleep, so no virtual time may have passed.
  EXPECT_EQ(elapsed(), 0s);
}

// --- get_file_info

json file_info(net::TavoApiService& api, json record) {
  ActionResult r = get_file_info(api, record_of(std::move(record)), {});
  // Holds for patterns without a match too: they are reported as entries and do not fail the
  // action.
  EXPECT_TRUE(r.ok);
  return r.data["file_info"];
}

TEST_F(ScriptActionsTest, FileInfoReportsEachMatchWithTheAskedDigests) {
  fs::create_directories(root_ / "data/sub");
  write_file(root_ / "data/sub/a.txt", "abc");
  // Digest names are accepted in capitals, and the result key is in small letters. An unknown name
  // such as crc64 is passed over without an error.
  auto info = file_info(
      api_, {{"files", {(root_ / "data/**/*.txt").string(), (root_ / "data/*.none").string()}},
             {"checksums", {"SHA512", "crc64"}}});
  // One entry for the single match and one for the pattern that matched nothing, in the order of
  // the patterns.
  ASSERT_EQ(info.size(), 2u);
  const json& a = info[0];
  EXPECT_EQ(a["found"], true);
  EXPECT_EQ(a["is_file"], true);
  EXPECT_EQ(a["is_dir"], false);
  EXPECT_EQ(a["filename"], "a.txt");
  EXPECT_EQ(a["fullPath"], (root_ / "data/sub/a.txt").string());
  EXPECT_EQ(a["path"], (root_ / "data/sub").string());
  EXPECT_EQ(a["size"], 3);
  // Owner and group are given as numeric ids in text form, not as names.
  EXPECT_EQ(a["owner"], std::to_string(::getuid()));
  EXPECT_EQ(a["group"], std::to_string(::getgid()));
  // Taken over the content "abc" written above and given as small hexadecimal digits.
  EXPECT_EQ(
      a["sha512"],
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
      "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_FALSE(a.contains("md5"));
  EXPECT_FALSE(a.contains("crc64"));
  for (const char* key : {"lastModified", "lastAccessed", "created"}) {
    // The times differ from run to run, so only their type and a least length are checked.
    EXPECT_TRUE(a[key].is_string() && a[key].get<std::string>().size() >= 19) << key;
  }
  EXPECT_EQ(info[1], json({{"found", false}, {"pattern", (root_ / "data/*.none").string()}}));
}

TEST_F(ScriptActionsTest, FileInfoReportsAtMostTheCapPerPattern) {
  fs::create_directories(root_ / "many");
  for (int i = 0; i < 80; ++i) write_file(root_ / "many" / ("f" + std::to_string(i)), "");
  json many = (root_ / "many/f*").string();
  // Without maxFilesPerPattern the cap is 50, so 30 of the 80 files are left out. It applies to
  // each pattern separately: the same pattern given twice with a cap of 3 yields 6 entries,
  // repeats included.
  EXPECT_EQ(file_info(api_, {{"files", {many}}, {"checksums", json::array()}}).size(), 50u);
  EXPECT_EQ(file_info(api_, {{"files", {many, many}}, {"maxFilesPerPattern", 3}}).size(), 6u);
}

// The walk lists no further than the visitor wants: what lies beyond is never listed, so a
// pattern over a huge tree costs no more than the entries it reports.
TEST(PatternWalkTest, ListsNoFurtherThanTheVisitorWants) {
  TempDir dir;
  for (const char* d : {"d1", "d2", "d3", "d4", "d5"}) {
    fs::create_directories(dir / d);
    write_file(dir / d / "f.txt", "");
  }
  std::vector<fs::path> seen;
  visit_path_pattern(dir / "*/f.txt", [&](const fs::path& path) {
    // On the first hit all directories but the current one are deleted. A walk that had gathered
    // its matches beforehand would still report all five.
    if (seen.empty()) {
      // Whatever is not listed yet disappears now.
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path() != path.parent_path()) fs::remove_all(entry.path());
      }
    }
    seen.push_back(path);
    // True asks for more, so the walk ends because nothing is left and not because the visitor
    // stopped it.
    return true;
  });
  EXPECT_EQ(seen.size(), 1u);
}

TEST(PatternWalkTest, LinksAreFollowedOnlyInsideTheBase) {
  TempDir dir;
  fs::path base = dir / "base", outside = dir / "outside";
  fs::create_directories(base / "in");
  fs::create_directories(outside);
  write_file(base / "in/f.txt", "");
  write_file(base / "g.txt", "");
  write_file(outside / "f.txt", "");
  write_file(outside / "secret.txt", "");
  // Two links lead out of the base, the directory `out` and the file secret.txt. The other two,
  // in/loop and alias.txt, stay inside it.
  fs::create_directory_symlink(outside, base / "out");
  fs::create_directory_symlink(base, base / "in/loop");
  fs::create_symlink(outside / "secret.txt", base / "secret.txt");
  fs::create_symlink(base / "g.txt", base / "alias.txt");
  struct Case {
    std::string pattern;
    std::set<fs::path> expected;
  } cases[] = {
      {"*/f.txt", {base / "in/f.txt"}},
      {"*.txt", {base / "g.txt", base / "alias.txt"}},
      {"*/loop/*/f.txt", {base / "in/loop/in/f.txt"}},
      // The base itself is named outright, so it is taken where its link leads.
      {"in/loop/*/f.txt", {base / "in/loop/in/f.txt"}},
      {"**/f.txt", {base / "in/f.txt"}},
      {"out/f.txt", {base / "out/f.txt"}},  // named outright
  };
  for (const auto& c : cases) {
    // A set, because the order of the hits is not tested here.
    std::set<fs::path> seen;
    visit_path_pattern(base / c.pattern, [&](const fs::path& path) {
      seen.insert(path);
      return true;
    });
    EXPECT_EQ(seen, c.expected) << c.pattern;
  }
  // Named outright, a path is what it names.
  std::set<fs::path> named;
  visit_path_pattern(base / "secret.txt",
                     [&](const fs::path& p) { return named.insert(p).second; });
  EXPECT_EQ(named, std::set<fs::path>{base / "secret.txt"});
}

// --- download_textfile_from_tavo

class InWorkDirectory {
 public:
  // The download action resolves its file names against the current directory, so the process has
  // to stand in the work directory meanwhile. The old directory is noted before the change, and
  // `dir` must already exist, as current_path throws otherwise.
  explicit InWorkDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InWorkDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST_F(ScriptActionsTest, TextFileIsWrittenOnlyInsideTheWorkDirectory) {
  fs::path work = root_ / "work", outside = root_ / "outside";
  fs::create_directories(work / "sub");
  fs::create_directories(outside);
  // The name link/escaped.sh looks harmless as text and contains no "..", so only resolving the
  // link shows that it leads outside.
  fs::create_directory_symlink(outside, work / "link");
  // Ends with the test's body, before the fixture's root_ is destroyed, so the process is out of
  // the tree by then.
  InWorkDirectory in(work);
  // What counts is where a name ends up, not whether it contains "..": sub/../again.sh stays
  // inside and is written, while sub/../../escaped.sh lands one level above and is refused. An
  // absolute path and an empty name are refused too.
  struct Case {
    std::string filename;
    bool ok;
  } cases[] = {
      {"run.sh", true},
      {"sub/run.sh", true},
      {"sub/../again.sh", true},
      {"../escaped.sh", false},
      {"sub/../../escaped.sh", false},
      {(outside / "abs.sh").string(), false},
      {"link/escaped.sh", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ActionResult r = download_text_file_from_tavo(
        api_, record_of({{"filename", c.filename}, {"script_content", "echo hi\n"}}), {});
    EXPECT_EQ(r.ok, c.ok) << c.filename;
    if (c.ok) {
      EXPECT_EQ(test_support::read_file(work / c.filename), "echo hi\n") << c.filename;
    }
  }
  // The result alone would not show a file written before the refusal, so both places that the
  // refused names lead to are looked at as well.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root_ / "escaped.sh"));
  // Here the key is absent altogether, unlike the empty name in the table.
  ActionResult unnamed =
      download_text_file_from_tavo(api_, record_of({{"script_content", "x"}}), {});
  EXPECT_EQ(unnamed.msg, "filename is required");
}

}  // namespace
}  // namespace tavo::actions
