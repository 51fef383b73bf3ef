// Logging of one agent process: "log/{name}-INFO.log" (info and above) and
// "log/{name}-DEBUG.log" (debug and above, with the thread name) under the agent root, each
// rotated at 20 MiB with three older generations "{file}.1" .. "{file}.3".
//
// Several processes may log under the same name at once (every action child is
// "subprocess_actions"), so each line is written, and each rotation done, under an advisory
// lock on "{file}.lock"; a process whose file was rotated away by another reopens it before
// writing. After init_logging all code logs through spdlog's default logger:
//
//   init_logging("core_service", agent_root);
//   spdlog::info("TAVO Agent starting");      // critical() is the fatal level
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files.h"

namespace tavo::logging {

inline constexpr std::uintmax_t kLogFileMaxBytes = 20971520;
inline constexpr int kLogFileBackups = 3;

struct LogFileLimits {
  std::uintmax_t max_bytes = kLogFileMaxBytes;
  int backups = kLogFileBackups;
};

// Never fails: when the files cannot be set up, logging goes to standard output at debug level
// and "Unable to init logging {ex}" is logged there.
void init_logging(const std::string& name, const std::filesystem::path& agent_root,
                  LogFileLimits limits = {});

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL    [thread ]message", local time, level names DEBUG, INFO,
// WARNING, ERROR, CRITICAL left-aligned in 8 characters.
std::unique_ptr<spdlog::formatter> make_log_formatter(bool with_thread_name);

// A size-rotating file that several processes append to safely (see above). Throws
// spdlog::spdlog_ex when the file or its lock cannot be opened.
class LockedRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LockedRotatingFileSink(std::filesystem::path file, LogFileLimits limits);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open_files();
  void reopen_if_replaced();
  void rotate();

  const std::filesystem::path file_;
  const LogFileLimits limits_;
  std::optional<platform::AppendFile> out_;
  std::optional<platform::LockFile> lock_;
  int owner_pid_ = 0;
};

}  // namespace tavo::logging
