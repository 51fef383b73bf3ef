/*
 * Sends the process's spdlog output to two size-limited files, one from info up and one from debug
 * up, and falls back to standard output when they cannot be set up. Several processes may write
 * the same file: for each message the sink takes the lock on a neighbouring file, reopens the log
 * if it was replaced, rotates when the line would not fit, and then appends.
 */
#include "logging/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <string_view>

#include "common/thread_name.h"
#include "platform/files.h"
#include "platform/this_process.h"

namespace tavo::logging {

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kLogDirectoryMode =
    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr fs::perms kLogFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// Pads level names to eight characters so that the columns line up. The table is indexed by
// spdlog's numeric level, so its order must stay.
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

[[noreturn]] void fail(const std::string& what, const fs::path& path, const Status& status) {
  throw spdlog::spdlog_ex(fmt::format("{} {}: {}", what, path.string(), status.message()));
}

template <class File>
File open_or_throw(const fs::path& path) {
  auto file = File::open(path, kLogFileMode);
  if (!file.ok()) fail("cannot open", path, file.status());
  return std::move(*file);
}

// Appends to the whole name instead of replacing the extension: "a.log" gives "a.log.1".
std::filesystem::path with_suffix(const std::filesystem::path& path, const std::string& suffix) {
  return std::filesystem::path(path.string() + suffix);
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(bool with_thread_name) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Flags must be added before `set_pattern`, which compiles the pattern and looks them up.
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
  lock_.emplace(open_or_throw<platform::LockFile>(with_suffix(file_, ".lock")));
  out_.emplace(open_or_throw<platform::AppendFile>(file_));
  owner_pid_ = platform::current_process_id();
}

void LockedRotatingFileSink::reopen_if_replaced() {
  if (!out_->is_at(file_)) out_.emplace(open_or_throw<platform::AppendFile>(file_));
}

// Call with the lock held. Starts at the oldest generation so that none is overwritten before it
// has moved: with 3 backups, .2 becomes .3, .1 becomes .2 and the log becomes .1. With 0 backups
// the log is deleted.
void LockedRotatingFileSink::rotate() {
  std::error_code ignored;
  for (int i = limits_.backups - 1; i >= 1; --i) {
    auto from = with_suffix(file_, "." + std::to_string(i));
    // The rename replaces the older generation; a missing one is simply skipped.
    fs::rename(from, with_suffix(file_, "." + std::to_string(i + 1)), ignored);
  }
  if (limits_.backups > 0) {
    fs::rename(file_, with_suffix(file_, ".1"), ignored);
  } else {
    fs::remove(file_, ignored);
  }
  out_.emplace(open_or_throw<platform::AppendFile>(file_));
}

void LockedRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // In a forked child the process id differs, so it opens its own lock and log before locking.
  if (platform::current_process_id() != owner_pid_) open_files();
  auto held = lock_->lock();
  // Must follow the lock: another process may have rotated during the wait, leaving `out_` on the
  // renamed file.
  reopen_if_replaced();
  auto size = out_->size();
  // With a limit of 1000 and 950 bytes present, a line of 50 fits and one of 51 rotates. An empty
  // file never rotates, so an overlong line is written whole; an unreadable size also skips
  // rotation.
  if (size && *size > 0 && *size + line.size() > limits_.max_bytes) rotate();
  if (Status written = out_->append(std::string_view(line.data(), line.size())); !written.ok()) {
    fail("cannot write", file_, written);
  }
}

void init_logging(const std::string& name, const std::filesystem::path& agent_root,
                  LogFileLimits limits) {
  try {
    fs::path log_dir = agent_root / "log";
    if (Status made = platform::create_directory(log_dir, kLogDirectoryMode); !made.ok()) {
      fail("cannot create", log_dir, made);
    }
    auto info = std::make_shared<LockedRotatingFileSink>(log_dir / (name + "-INFO.log"), limits);
    info->set_formatter(make_log_formatter(false));
    info->set_level(spdlog::level::info);
    auto debug = std::make_shared<LockedRotatingFileSink>(log_dir / (name + "-DEBUG.log"), limits);
    debug->set_formatter(make_log_formatter(true));
    debug->set_level(spdlog::level::debug);
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{info, debug});
    // The logger filters before its sinks do, and spdlog's default level of info would keep debug
    // messages out of the debug file.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception& ex) {
    // A failure with either file ends here, before the default logger was replaced, so output goes
    // to standard output alone.
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(make_log_formatter(true));
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    logger->error("Unable to init logging {}", ex.what());
  }
}

}  // namespace tavo::logging
