/*
 * Implements file queries, directory creation, whole-file replacement, appending and advisory
 * locking on plain POSIX calls. Replacement writes a temporary file beside the target and renames
 * it into place, so readers find either the old content or the new. AppendFile and LockFile both
 * open their descriptor through open_append and keep it for later calls. Errors carry the text of
 * errno, which has to be read before another call changes it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::platform {

namespace {

std::string system_text() { return std::strerror(errno); }

// Creates the file if it is missing, with the umask taken off the permissions. O_APPEND makes the
// system move to the current end for each write, so writers with separate descriptors do not
// overwrite each other's data.
StatusOr<UniqueFd> open_append(const std::filesystem::path& path,
                               std::filesystem::perms permissions) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                     static_cast<mode_t>(permissions)));
  if (!fd.valid()) return Status::Error(system_text());
  return fd;
}

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

NanoTime nano_time(time_t seconds, long nanoseconds) {
  return NanoTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

// POSIX.1-2008 names the nanosecond times st_mtim, st_atim and st_ctim; macOS st_mtimespec,
// st_atimespec and st_ctimespec.
template <class Stat>
NanoTime modification_time(const Stat& st) {
  // The requires test picks the field by what this system's struct stat has; as the function is a
  // template, the branch not taken need not compile.
  if constexpr (requires { st.st_mtim.tv_nsec; }) {
    return nano_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  } else {
    return nano_time(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
  }
}

template <class Stat>
NanoTime access_time(const Stat& st) {
  if constexpr (requires { st.st_atim.tv_nsec; }) {
    return nano_time(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  } else {
    return nano_time(st.st_atimespec.tv_sec, st.st_atimespec.tv_nsec);
  }
}

template <class Stat>
NanoTime change_time(const Stat& st) {
  if constexpr (requires { st.st_ctim.tv_nsec; }) {
    return nano_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  } else {
    return nano_time(st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec);
  }
}

}  // namespace

// Creating an entry in a directory needs both write and search permission, hence the two bits.
// access checks them for the real user id, not the effective one.
bool is_writable_directory(const std::filesystem::path& directory) {
  return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path, std::error_code& error) {
  struct stat st {};
  // stat follows links and fails on one whose target is missing; lstat then describes the link
  // itself. Only when both fail is there an error, and it is lstat's.
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  error.clear();
  return FileFacts{.is_directory = S_ISDIR(st.st_mode),
                   .is_regular = S_ISREG(st.st_mode),
                   .size = static_cast<std::uintmax_t>(st.st_size),
                   .modified = modification_time(st),
                   .accessed = access_time(st),
                   .created = change_time(st),
                   .owner = std::to_string(st.st_uid),
                   .group = std::to_string(st.st_gid)};
}

// A directory that is already there counts as success and keeps its permissions. If something else
// has the name, the error is ENOTDIR's text instead of "file exists".
Status create_directory(const std::filesystem::path& directory,
                        std::filesystem::perms permissions) {
  if (::mkdir(directory.c_str(), static_cast<mode_t>(permissions)) == 0) return Status::Ok();
  int error = errno;
  std::error_code ec;
  if (error == EEXIST && std::filesystem::is_directory(directory, ec)) return Status::Ok();
  return Status::Error(std::strerror(error == EEXIST ? ENOTDIR : error));
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             std::filesystem::perms permissions, Durability durability) {
  const bool flush = durability == Durability::kSurvivesCrash;
  std::filesystem::path directory =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // The file has to be in the target's directory, because rename cannot cross file systems. For
  // "conf/a.json" the pattern is "conf/.a.json.XXXXXX"; mkostemp overwrites the X's in place, so
  // pattern holds the real name from then on.
  std::string pattern = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return Status::Error(
        fmt::format("cannot create a temporary file beside {}: {}", path.string(), system_text()));
  }
  auto fail = [&](std::string_view what) {
    // The message is built before unlink, which could change the errno it reports.
    std::string message = fmt::format("cannot {} {}: {}", what, path.string(), system_text());
    ::unlink(pattern.c_str());
    return Status::Error(message);
  };
  // mkostemp creates the file for its owner alone. fchmod sets the exact permissions, without the
  // umask, before the file gets its final name.
  if (::fchmod(fd.get(), static_cast<mode_t>(permissions)) != 0) return fail("set the mode of");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  // The data has to be on disk before the rename, or a crash could leave the new name on a file
  // whose content never arrived.
  if (flush && ::fsync(fd.get()) != 0) return fail("flush");
  fd.reset();
  if (::rename(pattern.c_str(), path.c_str()) != 0) return fail("replace");
  if (!flush) return Status::Ok();
  // The rename itself survives a crash only once the directory entry is on disk.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return Status::Ok();
}

StatusOr<AppendFile> AppendFile::open(const std::filesystem::path& path,
                                      std::filesystem::perms permissions) {
  auto fd = open_append(path, permissions);
  if (!fd.ok()) return fd.status();
  return AppendFile(std::move(*fd));
}

// Goes on after a short write: if 4 of 10 bytes are taken, the last 6 follow in another write. On
// an error, part of the data may already be in the file.
Status AppendFile::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::Error(system_text());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

std::optional<std::uintmax_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

// Tells whether the path still names the open file, which stops being so once it is renamed or
// replaced. Inode numbers are unique only within one file system, so the device is compared too.
bool AppendFile::is_at(const std::filesystem::path& path) const {
  struct stat on_disk {};
  struct stat open_file {};
  return ::stat(path.c_str(), &on_disk) == 0 && ::fstat(fd_.get(), &open_file) == 0 &&
         on_disk.st_ino == open_file.st_ino && on_disk.st_dev == open_file.st_dev;
}

StatusOr<LockFile> LockFile::open(const std::filesystem::path& path,
                                  std::filesystem::perms permissions) {
  auto fd = open_append(path, permissions);
  if (!fd.ok()) return fd.status();
  return LockFile(std::move(*fd));
}

// Waits until no other open of the file holds the lock. The Held borrows the descriptor, so it
// must end before this LockFile does.
LockFile::Held LockFile::lock() {
  while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return Held(fd_.get());
}

// Unlocks explicitly, as the descriptor stays open for the next lock().
LockFile::Held::~Held() { ::flock(fd_, LOCK_UN); }

}  // namespace tavo::platform
