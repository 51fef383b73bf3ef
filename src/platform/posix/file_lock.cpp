/*
 * Holds an exclusive flock on a file for as long as an object owning its descriptor lives. One
 * function creates a new file and locks it before filling it, so nobody who goes by the lock sees
 * half the contents. The other tries to lock an existing file and gives null for any failure. Both
 * hand the locked descriptor to a PosixFileLock, and closing that descriptor releases the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace tavo::platform {

namespace {

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads with pread from offset 0 until it returns 0, leaving the descriptor's own position
  // alone, so a second call starts at the beginning again.
  StatusOr<std::string> read() const override {
    std::string out;
    char buf[8192];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Error(std::string("read failed: ") + std::strerror(errno));
      }
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

StatusOr<std::unique_ptr<FileLock>> create_locked_file(const std::filesystem::path& path,
                                                       std::string_view contents) {
  // O_CLOEXEC matters for the lock too: a started program that inherited the descriptor would
  // share the flock and keep it held after this side had closed.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Status::Error("unable to create " + path.string() + ": " + std::strerror(errno));
  }
  // Nobody else can know the name yet, so this lock is never contended.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return Status::Error("unable to lock " + path.string() + ": " + std::strerror(errno));
  }
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before unlink, which may change errno.
      std::string why = std::strerror(errno);
      ::unlink(path.c_str());
      return Status::Error("unable to write " + path.string() + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return Status::Error("unable to sync " + path.string() + ": " + why);
  }
  std::unique_ptr<FileLock> lock = std::make_unique<PosixFileLock>(std::move(fd));
  return lock;
}

std::unique_ptr<FileLock> try_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  // The previous holder may have removed the file after our open: a lock on it is worthless.
  struct stat st {};
  // This check has to follow flock: made earlier, it could still see a link count of 1 and the
  // holder remove the file just before letting go.
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return nullptr;
  return std::make_unique<PosixFileLock>(std::move(fd));
}

}  // namespace tavo::platform
