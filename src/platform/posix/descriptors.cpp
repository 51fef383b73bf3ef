#include "platform/descriptors.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

namespace tavo::platform {

std::vector<int> open_descriptors() {
  std::vector<int> out;
  std::error_code ec;
  // /dev/fd lists the descriptors of the process that reads it (on Linux a link to
  // /proc/self/fd). The listing's own descriptor is closed again by the time of the check.
  for (std::filesystem::directory_iterator it("/dev/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    int fd = -1;
    auto [last, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err == std::errc() && last == name.data() + name.size()) out.push_back(fd);
  }
  std::erase_if(out, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  std::sort(out.begin(), out.end());
  return out;
}

bool is_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace tavo::platform
