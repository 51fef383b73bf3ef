// File operations whose guarantees differ between systems: permissions from the moment of
// creation, replacing a file as one step, and appending from several processes at once.
//
//   Status s = write_file_atomically(path, text, fs::perms::owner_read | fs::perms::owner_write);
//
//   auto lock = LockFile::open(dir / "app.log.lock", perms);     // each process its own
//   auto log = AppendFile::open(dir / "app.log", perms);
//   { auto held = lock->lock(); if (!log->is_at(path)) ...; log->append(line); }
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

struct FileFacts {
  bool is_directory = false;
  bool is_regular = false;
  std::uintmax_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> modified;
  std::chrono::sys_time<std::chrono::nanoseconds> accessed;
  // The status-change time on POSIX, the creation time on Windows.
  std::chrono::sys_time<std::chrono::nanoseconds> created;
  // POSIX: the numeric user and group id; Windows: the owner's and primary group's SIDs.
  std::string owner;
  std::string group;
};

// What `path` names, through a symbolic link; a link that leads nowhere describes itself.
// std::nullopt with `error` set when there is nothing at `path`.
std::optional<FileFacts> file_facts(const std::filesystem::path& path, std::error_code& error);

// Whether this process may create files in `directory` (its own rights, root's included, as
// the system judges them; not merely the permission bits).
bool is_writable_directory(const std::filesystem::path& directory);

// Creates `directory` (its parent must exist) with `permissions` less the umask. An existing
// directory is fine; an existing file of that name fails with "Not a directory".
Status create_directory(const std::filesystem::path& directory, std::filesystem::perms permissions);

// Whether a replaced file must still hold its new content after a crash of the machine.
enum class Durability { kSurvivesCrash, kReadersOnly };

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so that another process or a crash sees the old or the new content and nothing in
// between. The new file has exactly `permissions` whatever the umask says. Error messages name
// what failed: "cannot write {path}: {system text}". kReadersOnly skips the flushes, which can
// take many milliseconds: other processes still see the old or the new content, but after a
// crash of the machine the file may be empty, so only for files that say nothing then.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             std::filesystem::perms permissions,
                             Durability durability = Durability::kSurvivesCrash);

// A file open for appending, that other processes may append to at the same time: each append
// lands at the end of the file as it is then.
class AppendFile {
 public:
  // Creates the file with `permissions` (less the umask) when it is missing. The error message
  // is the system's text.
  static StatusOr<AppendFile> open(const std::filesystem::path& path,
                                   std::filesystem::perms permissions);

  Status append(std::string_view data);
  // The size of the open file, which may have been renamed away meanwhile.
  std::optional<std::uintmax_t> size() const;
  // True while `path` names this open file, not one that replaced it.
  bool is_at(const std::filesystem::path& path) const;

 private:
  explicit AppendFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// An exclusive lock between processes, held on a lock file of its own. Every process opens the
// file itself: a lock taken through a descriptor inherited from another process would not
// exclude that process.
class LockFile {
 public:
  static StatusOr<LockFile> open(const std::filesystem::path& path,
                                 std::filesystem::perms permissions);

  class [[nodiscard]] Held {
   public:
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class LockFile;
    explicit Held(int fd) : fd_(fd) {}
    int fd_;
  };

  // Blocks until this process holds the lock.
  Held lock();

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tavo::platform
