// Exclusive advisory locks on whole files, held by an open handle: the lock ends with the
// handle, also when the process dies, so a crashed holder never leaves a stale claim.
//
//   auto held = create_locked_file(dir / ".tmp-1", bytes);   // owner-only, written, locked
//   std::filesystem::create_hard_link(dir / ".tmp-1", dir / "1.json");
//   ...
//   if (auto other = try_lock_file(dir / "1.json")) { ... }   // empty while `held` lives
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavo::platform {

class FileLock {
 public:
  virtual ~FileLock() = default;
  // The file's contents, read through the locked handle.
  virtual StatusOr<std::string> read() const = 0;
};

// Creates `path` with owner-only permissions (it must not exist), writes `contents` to disk
// and returns it locked.
StatusOr<std::unique_ptr<FileLock>> create_locked_file(const std::filesystem::path& path,
                                                       std::string_view contents);

// Locks `path` without waiting; empty when another handle holds it or when the file is gone
// (also when it was removed between opening and locking).
std::unique_ptr<FileLock> try_lock_file(const std::filesystem::path& path);

}  // namespace tavo::platform
