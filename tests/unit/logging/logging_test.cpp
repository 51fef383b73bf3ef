#include "logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

#include "common/thread_name.h"
#include "support/test_util.h"

namespace tavo::logging {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(test_support::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = spdlog::default_logger(); }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  test_support::TempDir root_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(LoggingTest, TwoFilesWithTheirLevelsAndLayouts) {
  ::umask(022);
  init_logging("core_service", root_.path());
  spdlog::debug("debug line");
  spdlog::info("info line");
  spdlog::warn("warning line");
  std::thread([] {
    set_thread_name("JobHandler-1");
    spdlog::error("error line");
    spdlog::critical("fatal line");
  }).join();

  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";
  auto info = lines_of(root_ / "log/core_service-INFO.log");
  ASSERT_EQ(info.size(), 4u);
  const char* info_tails[] = {"INFO     info line", "WARNING  warning line", "ERROR    error line",
                              "CRITICAL fatal line"};
  for (size_t i = 0; i < info.size(); ++i) {
    EXPECT_TRUE(std::regex_match(info[i], std::regex(stamp + info_tails[i]))) << info[i];
  }
  auto debug = lines_of(root_ / "log/core_service-DEBUG.log");
  ASSERT_EQ(debug.size(), 5u);
  std::string main_name = thread_name();
  EXPECT_TRUE(
      std::regex_match(debug[0], std::regex(stamp + "DEBUG    " + main_name + " debug line")))
      << debug[0];
  EXPECT_TRUE(std::regex_match(debug[3], std::regex(stamp + "ERROR    JobHandler-1 error line")))
      << debug[3];

  struct stat st {};
  ASSERT_EQ(::stat((root_ / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(LoggingTest, TimeStampIsLocalTime) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "XYZ-14", 1);  // UTC+14: no machine's zone, so local time shows
  ::tzset();
  init_logging("tz", root_.path());
  // time() reads a coarse clock that can lag the one the logger stamps with,
  // so both ends come from the same clock as the log line.
  auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  std::time_t before = now();
  spdlog::info("now");
  std::time_t after = now();
  old_tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();

  std::string line = lines_of(root_ / "log/tz-INFO.log").at(0);
  auto shown = [](std::time_t t) {
    t += 14 * 3600;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return std::string(text);
  };
  std::string stamp = line.substr(0, 19);
  EXPECT_TRUE(stamp == shown(before) || stamp == shown(after)) << line;
}

TEST_F(LoggingTest, RotatesIntoThreeGenerationsAndSurvivesRemovedFile) {
  init_logging("rot", root_.path(), {1000, 3});
  for (int i = 0; i < 100; ++i) spdlog::info("line {:03} {}", i, std::string(40, 'x'));
  fs::path file = root_ / "log/rot-INFO.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LE(fs::file_size(file), 1000u);
  for (const char* suffix : {".1", ".2", ".3"}) {
    fs::path part = file.string() + suffix;
    ASSERT_TRUE(fs::exists(part)) << part;
    EXPECT_LE(fs::file_size(part), 1000u) << part;
    EXPECT_GT(fs::file_size(part) + 80, 1000u) << part;  // filled before rotating
  }
  EXPECT_FALSE(fs::exists(file.string() + ".4"));
  EXPECT_NE(lines_of(file).back().find("line 099"), std::string::npos);
  // Generations are in order: .1 holds the lines just before the current file.
  auto older = lines_of(file.string() + ".1");
  auto newer = lines_of(file);
  EXPECT_LT(older.back().substr(older.back().find("line ")),
            newer.front().substr(newer.front().find("line ")));

  fs::remove(file);  // e.g. removed by hand
  spdlog::info("after removal");
  EXPECT_NE(test_support::read_file(file).find("after removal"), std::string::npos);
}

// Several processes append to the same files across many rotations: every line arrives once,
// whole, in each writer's order, and no generation grows past the limit. Enough generations
// are kept that nothing is rotated away, so any line that a racing rotation drops shows.
TEST_F(LoggingTest, ConcurrentProcessesLoseAndInterleaveNothing) {
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  constexpr LogFileLimits kLimits{8 * 1024, 40};  // ~4 x 300 x 110 bytes: some 16 rotations
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      init_logging("subprocess_actions", root_.path(), kLimits);
      for (int i = 0; i < kLines; ++i) {
        spdlog::info("writer {} line {:04} {}", w, i, std::string(40 + (i * 7) % 23, 'p'));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::regex layout(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO     (\S+ )?writer (\d) line (\d{4}) p+)");
  for (const char* kind : {"INFO", "DEBUG"}) {
    fs::path file = root_ / (std::string("log/subprocess_actions-") + kind + ".log");
    ASSERT_TRUE(fs::exists(file.string() + ".10")) << "the test must cross many rotations";
    std::map<int, int> next_line;
    for (int generation = kLimits.backups; generation >= 0; --generation) {
      fs::path part = file.string() + (generation ? "." + std::to_string(generation) : "");
      if (!fs::exists(part)) continue;
      EXPECT_LE(fs::file_size(part), kLimits.max_bytes) << part;
      for (const auto& line : lines_of(part)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, layout)) << part << ": " << line;
        int writer = std::stoi(m[2]);
        ASSERT_EQ(std::stoi(m[3]), next_line[writer]) << part << ": " << line;
        next_line[writer] = std::stoi(m[3]) + 1;
      }
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next_line[w], kLines) << kind << " writer " << w;
  }
}

TEST_F(LoggingTest, FallsBackToStandardOutput) {
  test_support::write_file(root_ / "log", "a file where the directory should be");
  ::testing::internal::CaptureStdout();
  init_logging("core_service", root_.path());
  spdlog::debug("still logged");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR    " + thread_name() + " Unable to init logging cannot create"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("DEBUG    "), std::string::npos) << out;
  EXPECT_NE(out.find("still logged"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavo::logging
