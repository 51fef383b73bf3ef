// Writing to a pipe from a thread that must be able to give up: the pipe is non-blocking, a
// write waits until the reader makes room or `stop` is called from any other thread, so a
// writer never hangs on a program that does not read.
//
//   StreamWriter writer(std::move(fd));
//   while (!text.empty()) {
//     ssize_t n = writer.write_some(text.data(), text.size());
//     if (n <= 0) break;              // stopped, or the reader is gone
//     text.remove_prefix(n);
//   }
//   // elsewhere: writer.stop();
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/unique_fd.h"

namespace tavo::platform {

class StreamWriter {
 public:
  explicit StreamWriter(UniqueFd fd);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Bytes written (> 0); 0 once stopped; -1 on an error, with errno set (EPIPE when nobody
  // reads any more; never a SIGPIPE).
  ssize_t write_some(const char* data, size_t size);
  void stop();

 private:
  UniqueFd fd_;
  UniqueFd wake_read_, wake_write_;
};

}  // namespace tavo::platform
