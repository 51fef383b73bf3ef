// Captures what the code under test logs, for assertions on the exact lines.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tavo::testing {

// Replaces spdlog's process-wide default logger for its own lifetime, so captures that nest must
// end in reverse order.
class LogCapture {
 public:
  // The ring keeps the newest 4096 messages; older ones drop out and can no longer be found.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    // Stores the message text alone, without time or level.
    sink_->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& line) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(line) != std::string::npos; });
  }
  // Counts lines that contain the text, so two hits within one line count once.
  size_t count(const std::string& line) const {
    auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.find(line) != std::string::npos; });
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tavo::testing
