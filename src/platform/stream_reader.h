// Reading a pipe from a thread that must be able to give up: `stop` wakes a blocked read
// from any other thread, so a reader never hangs on a pipe that a background program keeps
// open.
//
//   StreamReader reader(std::move(fd));
//   char buf[65536];
//   while (auto n = reader.read_some(buf, sizeof buf)) { if (n < 0) break; ... }
//   // elsewhere: reader.stop();
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/unique_fd.h"

namespace tavo::platform {

class StreamReader {
 public:
  explicit StreamReader(UniqueFd fd);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Bytes read (> 0); 0 at the end of the stream or once stopped; -1 on an error.
  ssize_t read_some(char* buffer, size_t size);
  void stop();

 private:
  UniqueFd fd_;
  UniqueFd wake_read_, wake_write_;
};

}  // namespace tavo::platform
