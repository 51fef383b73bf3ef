#include "logging/logging.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/thread_name.h"

namespace tavo::logging {

namespace {

constexpr mode_t kLogDirectoryMode = 0750;
constexpr mode_t kLogFileMode = 0640;

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // spdlog's trace level does not exist for the agent; it reads as DEBUG.
    static constexpr std::array<std::string_view, 7> kNames = {
        "DEBUG   ", "DEBUG   ", "INFO    ", "WARNING ", "ERROR   ", "CRITICAL", "        "};
    auto name = kNames[static_cast<size_t>(msg.level) % kNames.size()];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

class ThreadNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string& name = tavo::thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadNameFlag>();
  }
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw spdlog::spdlog_ex(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

platform::UniqueFd open_append(const std::filesystem::path& path) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode));
  if (!fd.valid()) fail("cannot open", path);
  return fd;
}

// Holds an exclusive flock for one write or rotation.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

std::filesystem::path with_suffix(const std::filesystem::path& path, const std::string& suffix) {
  return std::filesystem::path(path.string() + suffix);
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(bool with_thread_name) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*');
  formatter->add_flag<ThreadNameFlag>('&');
  formatter->set_pattern(with_thread_name ? "%Y-%m-%d %H:%M:%S,%e %* %& %v"
                                          : "%Y-%m-%d %H:%M:%S,%e %* %v");
  return formatter;
}

LockedRotatingFileSink::LockedRotatingFileSink(std::filesystem::path file, LogFileLimits limits)
    : file_(std::move(file)), limits_(limits) {
  open_files();
}

void LockedRotatingFileSink::open_files() {
  // Opened per process: a forked child must not share its parent's lock description, or the
  // two would not exclude each other.
  lock_fd_ = open_append(with_suffix(file_, ".lock"));
  fd_ = open_append(file_);
  owner_pid_ = ::getpid();
}

void LockedRotatingFileSink::reopen_if_replaced() {
  struct stat on_disk {};
  struct stat open_file {};
  if (::stat(file_.c_str(), &on_disk) != 0 || ::fstat(fd_.get(), &open_file) != 0 ||
      on_disk.st_ino != open_file.st_ino || on_disk.st_dev != open_file.st_dev) {
    fd_ = open_append(file_);
  }
}

void LockedRotatingFileSink::rotate() {
  for (int i = limits_.backups - 1; i >= 1; --i) {
    auto from = with_suffix(file_, "." + std::to_string(i));
    // rename() replaces the older generation; a missing one is simply skipped.
    ::rename(from.c_str(), with_suffix(file_, "." + std::to_string(i + 1)).c_str());
  }
  if (limits_.backups > 0) {
    ::rename(file_.c_str(), with_suffix(file_, ".1").c_str());
  } else {
    ::unlink(file_.c_str());
  }
  fd_ = open_append(file_);
}

void LockedRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (::getpid() != owner_pid_) open_files();
  FileLock lock(lock_fd_.get());
  reopen_if_replaced();
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) + line.size() > limits_.max_bytes) {
    rotate();
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", file_);
    done += static_cast<size_t>(n);
  }
}

void init_logging(const std::string& name, const std::filesystem::path& agent_root,
                  LogFileLimits limits) {
  try {
    std::filesystem::path log_dir = agent_root / "log";
    if (::mkdir(log_dir.c_str(), kLogDirectoryMode) != 0) {
      std::error_code ec;
      if (errno != EEXIST || !std::filesystem::is_directory(log_dir, ec)) {
        if (errno == EEXIST) errno = ENOTDIR;
        fail("cannot create", log_dir);
      }
    }
    auto info = std::make_shared<LockedRotatingFileSink>(log_dir / (name + "-INFO.log"), limits);
    info->set_formatter(make_log_formatter(false));
    info->set_level(spdlog::level::info);
    auto debug = std::make_shared<LockedRotatingFileSink>(log_dir / (name + "-DEBUG.log"), limits);
    debug->set_formatter(make_log_formatter(true));
    debug->set_level(spdlog::level::debug);
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{info, debug});
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception& ex) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(make_log_formatter(true));
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    logger->error("Unable to init logging {}", ex.what());
  }
}

}  // namespace tavo::logging
