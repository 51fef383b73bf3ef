#include "engine/work_directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "core/log_capture.h"
#include "support/test_util.h"

namespace tavo::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using tavo::test_support::read_file;
using tavo::test_support::TempDir;
using tavo::test_support::write_file;
using tavo::testing::LogCapture;

class WorkDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_); }

  void set_age(const fs::path& path, seconds age) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(clock_.now() - age));
  }

  // A work directory whose files (relative path -> age; created unless present) are aged
  // first, then the directory itself, since writing a file touches its directory.
  fs::path make_dir(const std::string& name, seconds dir_age,
                    const std::map<std::string, seconds>& files = {}) {
    fs::path dir = work_ / name;
    fs::create_directories(dir);
    for (const auto& [relative, age] : files) {
      fs::create_directories((dir / relative).parent_path());
      if (!fs::exists(dir / relative)) write_file(dir / relative, "x");
      set_age(dir / relative, age);
    }
    for (const auto& [relative, age] : files) {
      for (fs::path sub = fs::path(relative).parent_path(); !sub.empty(); sub = sub.parent_path()) {
        set_age(dir / sub, dir_age);
      }
    }
    set_age(dir, dir_age);
    return dir;
  }

  void run(const json& running_jobs, bool only_very_old) {
    cleanup_old_work_directories(root_.path(), work_, work_ / "own", running_jobs, only_very_old,
                                 clock_);
  }

  TempDir root_;
  fs::path work_ = root_ / "work";
  FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(WorkDirectoriesTest, RemovesFinishedDirectoriesAndKeepsEveryProtectedOne) {
  const seconds old = hours(2);
  make_dir("101", old, {{"result.bin", old}, {"sub/deep.txt", old}});
  make_dir("102", old, {{"a", old}});
  make_dir("monitoring", old);
  for (const char* name : {"103", "104", "105", "108"}) fs::create_directories(work_ / name);
  ASSERT_TRUE(write_work_directory_ttl(work_ / "103", clock_.now() + hours(4)).ok());
  ASSERT_TRUE(write_work_directory_ttl(work_ / "104", clock_.now() - minutes(1)).ok());
  write_file(work_ / "105" / "ttl.txt", "garbage\n");
  write_file(work_ / "108" / "ttl.txt", "2263-01-01T00:00:00Z\n");  // beyond what a time holds
  for (const char* name : {"103", "104", "105", "108"}) make_dir(name, old, {{"ttl.txt", old}});
  make_dir("106", old, {{"old.txt", old}, {"sub/fresh.txt", minutes(10)}});
  make_dir("107", minutes(5));
  make_dir("own", old);
  write_file(work_ / "plain.txt", "x");
  set_age(work_ / "plain.txt", old);

  LogCapture log;
  const json running = json::parse(R"([
      {"jobId": 1, "jobTaskId": 2, "jobTaskHardwareId": 102},
      {"jobId": 3, "jobTaskId": 4, "jobTaskHardwareId": 0}])");
  run(running, false);

  const std::map<std::string, bool> kept = {
      {"101", false}, {"102", true},       {"monitoring", true}, {"103", true},
      {"104", false}, {"105", false},      {"106", true},        {"107", true},
      {"own", true},  {"plain.txt", true}, {"108", false}};
  for (const auto& [name, expected] : kept) {
    EXPECT_EQ(fs::exists(work_ / name), expected) << name;
  }
  const auto dir = [&](const std::string& name) { return (work_ / name).string(); };
  EXPECT_TRUE(log.contains("recursive delete directory " + dir("101")));
  EXPECT_TRUE(log.contains("Skip Directory " + dir("102") + ", used by other job 102"));
  EXPECT_TRUE(log.contains("Skip Directory " + dir("monitoring") + ", used by other job 0"));
  EXPECT_TRUE(log.contains("Skip Directory " + dir("103") + ", TTL in the future"));
  EXPECT_TRUE(log.contains("Unable to parse TTL File garbage"));
  EXPECT_TRUE(log.contains("Unable to parse TTL File 2263-01-01T00:00:00Z"));
  EXPECT_TRUE(log.contains("Skip Directory " + dir("106") + ", contains file " +
                           (work_ / "106" / "sub" / "fresh.txt").string() +
                           " newer than 60 minutes (age: 600 seconds)"));
  EXPECT_TRUE(log.contains("Skip Directory " + dir("107") + ", modified less than 60 minutes ago"));
  EXPECT_TRUE(log.contains("skip current directory " + dir("own")));
  EXPECT_TRUE(log.contains(dir("plain.txt") + " is not a directory"));
  EXPECT_FALSE(log.contains("cleanup work directory " + dir("own")));
}

// The modes are set explicitly, so even a process whose umask takes nothing away creates
// nothing that other users may read.
class ZeroUmask {
 public:
  ZeroUmask() : previous_(::umask(0)) {}
  ~ZeroUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

TEST_F(WorkDirectoriesTest, WorkDirectoriesAndTtlFilesAreOwnerOnly) {
  ZeroUmask umask0;
  const fs::path root = root_ / "fresh_work";
  ASSERT_TRUE(create_work_directory(root).ok());
  ASSERT_TRUE(create_work_directory(root / "42").ok());
  ASSERT_TRUE(create_work_directory(root / "42").ok());  // an existing one is fine
  EXPECT_EQ(mode_of(root), fs::perms::owner_all);
  EXPECT_EQ(mode_of(root / "42"), fs::perms::owner_all);
  EXPECT_FALSE(create_work_directory(root / "missing" / "43").ok());

  ASSERT_TRUE(write_work_directory_ttl(root / "42", clock_.now() + hours(4)).ok());
  EXPECT_EQ(mode_of(root / "42" / WORK_DIR_TTL_FILE),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "42"), fs::directory_iterator()), 1);
}

TEST_F(WorkDirectoriesTest, OnlyVeryOldDecision) {
  struct Case {
    json id;
    std::int64_t uptime;
    bool only_very_old;
    std::string line;
  };
  const Case cases[] = {
      {5, 7200, false, ""},
      {5, 600, true, "Uptime is only 600 seconds, skip cleanup of working directory"},
      {0, 7200, true, "Skip cleanup of working directory because jobTaskHardwareId is 0"},
      {-3, 7200, true, "Skip cleanup of working directory because jobTaskHardwareId is -3"},
      {nullptr, 7200, true, "Skip cleanup of working directory because jobTaskHardwareId is None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.dump() + " " + std::to_string(c.uptime));
    LogCapture log;
    json record = {{"jobId", 1}};
    if (!c.id.is_null()) record["jobTaskHardwareId"] = c.id;
    EXPECT_EQ(skip_cleanup_working_directory(root_.path(), record, [&] { return c.uptime; }),
              c.only_very_old);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST_F(WorkDirectoriesTest, ShortlyAfterBootOnlyDirectoriesOlderThanADayGo) {
  make_dir("201", hours(2), {{"f", hours(2)}});
  make_dir("202", hours(25), {{"f", hours(25)}});
  LogCapture log;
  const bool only_very_old =
      skip_cleanup_working_directory(root_.path(), {{"jobTaskHardwareId", 9}}, [] { return 60; });
  ASSERT_TRUE(only_very_old);
  run(json::array(), only_very_old);
  EXPECT_TRUE(fs::exists(work_ / "201"));
  EXPECT_FALSE(fs::exists(work_ / "202"));
  EXPECT_TRUE(log.contains("Skip Directory " + (work_ / "201").string() +
                           ", modified less than 24 hours ago"));
}

TEST_F(WorkDirectoriesTest, NeverFollowsSymbolicLinks) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "precious.txt", "keep me");  // fresh: following a link would keep 301
  fs::path dir = make_dir("301", hours(2), {{"f", hours(2)}});
  fs::create_directory_symlink(outside, dir / "link_to_dir");
  fs::create_symlink(outside / "precious.txt", dir / "link_to_file");
  set_age(dir, hours(2));
  fs::create_directory_symlink(outside, work_ / "302");

  LogCapture log;
  run(json::array(), false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(work_ / "302"));
  EXPECT_TRUE(log.contains((work_ / "302").string() + " is not a directory"));
}

class CleanupTasksTest : public WorkDirectoriesTest {
 protected:
  void TearDown() override { register_tavo_remote_cleanup(nullptr); }
  fs::path tasks_file(const std::string& id, const std::string& content) {
    fs::path path = root_ / (std::string(CLEANUP_TASKS_FILE_PREFIX) + id + ".json");
    write_file(path, content);
    return path;
  }
};

TEST_F(CleanupTasksTest, UnknownTasksAndTasksWithoutAHandlerLeaveTheFile) {
  const fs::path path = tasks_file("s1", R"({"tasks": [
      {"name": "reset_dns", "parameters": {}},
      {"name": "tavo_remote", "parameters": {"session_id": "s1"}}]})");
  const fs::path ignored = root_ / "cleanup_tasks_s2.txt";
  write_file(ignored, "not json");
  LogCapture log;
  run(json::array(), false);
  EXPECT_TRUE(log.contains("Found pending cleanup tasks file: " + path.string()));
  EXPECT_TRUE(log.contains("_process_cleanup_tasks_file: unknown task name 'reset_dns', skipping"));
  EXPECT_TRUE(log.contains("no cleanup available for task 'tavo_remote'"));
  EXPECT_FALSE(log.contains(ignored.string()));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(CleanupTasksTest, RemoteTasksGoToTheRegisteredCleanupAndFailuresDoNotStopTheRest) {
  const fs::path path = tasks_file("s3", R"({"tasks": [
      {"name": "tavo_remote", "parameters": {"session_id": "bad"}},
      {"name": "tavo_remote", "parameters": {"session_id": "s3", "port": 3389}}]})");
  std::vector<json> seen;
  register_tavo_remote_cleanup([&](const json& parameters, const fs::path& file) -> Status {
    seen.push_back(parameters);
    if (parameters["session_id"] == "bad") return Status::Error("boom");
    fs::remove(file);
    return Status::Ok();
  });
  LogCapture log;
  EXPECT_TRUE(process_cleanup_tasks_file(path));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["port"], 3389);
  EXPECT_TRUE(log.contains("Error processing cleanup task 'tavo_remote': boom"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CleanupTasksTest, MissingOrUnreadableFilesGiveFalse) {
  LogCapture log;
  EXPECT_FALSE(process_cleanup_tasks_file(root_ / "cleanup_tasks_none.json"));
  const fs::path broken = tasks_file("broken", "{not json");
  EXPECT_FALSE(process_cleanup_tasks_file(broken));
  EXPECT_TRUE(log.contains("Failed to read cleanup tasks file " + broken.string() + ": "));
  EXPECT_TRUE(fs::exists(broken));
}

TEST(WorkDirectoryFor, NamesTheJobOrMonitoring) {
  EXPECT_EQ(work_directory_for("work", 42), fs::path("work/42"));
  EXPECT_EQ(work_directory_for("work", 0), fs::path("work/monitoring"));
  EXPECT_EQ(work_directory_for("work", nullptr), fs::path("work/monitoring"));
}

}  // namespace
}  // namespace tavo::engine
