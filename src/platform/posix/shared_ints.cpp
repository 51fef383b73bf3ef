/*
 * Shares two 32-bit integers between processes through a memory mapping. create makes the shared
 * memory object, sizes it, maps it and sets both integers to 0; attach maps an object that already
 * exists through its descriptor and leaves the values as they are.
 */
#include "platform/shared_ints.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace tavo::platform {

namespace {
constexpr size_t kSize = 2 * sizeof(std::atomic<int32_t>);
// An atomic that is not lock-free may rely on a lock in the memory of one process, which would not
// hold back the others.
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared integers need lock-free atomics");

StatusOr<std::atomic<int32_t>*> map_cells(int fd) {
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Status::Error(std::string("mmap: ") + std::strerror(errno));
  return static_cast<std::atomic<int32_t>*>(p);
}
}  // namespace

StatusOr<std::shared_ptr<SharedInts>> SharedInts::create() {
  // A named object unlinked at once: portable across POSIX systems, and nobody else can
  // open it once the name is gone.
  std::random_device rd;
  std::string name = "/tavo-shm-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(std::string("shm_open: ") + std::strerror(errno));
  ::shm_unlink(name.c_str());
  UniqueFd owned(fd);
  // A new object has size 0, and touching a mapped page beyond its end raises SIGBUS, so it is
  // sized before anything is written.
  if (::ftruncate(fd, kSize) != 0) {
    return Status::Error(std::string("ftruncate: ") + std::strerror(errno));
  }
  auto cells = map_cells(fd);
  if (!cells.ok()) return cells.status();
  new (*cells) std::atomic<int32_t>[2]{0, 0};
  return std::shared_ptr<SharedInts>(new SharedInts(std::move(owned), *cells));
}

StatusOr<std::shared_ptr<SharedInts>> SharedInts::attach(UniqueFd fd) {
  auto cells = map_cells(fd.get());
  if (!cells.ok()) return cells.status();
  return std::shared_ptr<SharedInts>(new SharedInts(std::move(fd), *cells));
}

// Ends only this process's mapping; others that map the object keep their values.
SharedInts::~SharedInts() { ::munmap(cells_, kSize); }

}  // namespace tavo::platform
