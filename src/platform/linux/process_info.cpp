#include "platform/process_info.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/posix/executable_path.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

namespace internal {

// An unreadable link gives an empty path, not an exception.
std::filesystem::path read_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace internal

const char* host_os_name() { return "Linux"; }
const char* os_description() { return "posix / Linux"; }
bool has_logon_event_listener() { return true; }

namespace {

struct PageRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};

// The read-only segments (code, constants, symbol tables) of the executable and of the libraries
// it was loaded with, which stay loaded for the life of the process. Filled once, before any
// thread exists; a library opened later may be closed again, and its place reused by memory
// whose contents matter, so it is left out.
std::vector<PageRange>& startup_code() {
  static std::vector<PageRange> ranges;
  return ranges;
}

int note_read_only_segments(dl_phdr_info* info, size_t, void* data) {
  auto& ranges = *static_cast<std::vector<PageRange>*>(data);
  // The executable has no name here; the kernel's vDSO has one that is no path.
  if (info->dlpi_name[0] != '\0' && info->dlpi_name[0] != '/') return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto page_range = [&](const ElfW(Phdr) & ph) {
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    return PageRange{start & ~(page - 1), (start + ph.p_memsz + page - 1) & ~(page - 1)};
  };
  std::vector<PageRange> writable;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) writable.push_back(page_range(ph));
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    PageRange r = page_range(ph);
    // A page shared with a writable segment holds data of its own: it stays, and so does
    // whatever would lie beyond it.
    for (const auto& w : writable) {
      if (w.end <= r.begin || r.end <= w.begin) continue;
      if (w.begin <= r.begin) {
        r.begin = std::min(r.end, w.end);
      } else {
        r.end = w.begin;
      }
    }
    if (r.begin < r.end) ranges.push_back(r);
  }
  return 0;
}

void drop(std::uintptr_t begin, std::uintptr_t end) {
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Drops this process's mappings of the pages of `r` that only mirror their file. A page that
// is the process's own copy (a debugger's breakpoint or a uprobe written into code) would lose
// what was written: it stays, as does every page that the page map cannot tell about.
void drop_file_pages(int pagemap, PageRange r, std::uintptr_t page) {
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFileOrShared = 1ULL << 61;
  std::array<std::uint64_t, 512> entries;
  std::uintptr_t droppable_from = r.begin;
  for (std::uintptr_t chunk = r.begin; chunk < r.end; chunk += entries.size() * page) {
    std::size_t count = std::min<std::size_t>(entries.size(), (r.end - chunk) / page);
    auto bytes = static_cast<ssize_t>(count * sizeof entries[0]);
    if (::pread(pagemap, entries.data(), static_cast<size_t>(bytes),
                static_cast<off_t>(chunk / page * sizeof entries[0])) != bytes) {
      drop(droppable_from, chunk);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((entries[i] & kPresent) != 0 && (entries[i] & kFileOrShared) == 0) {
        std::uintptr_t own = chunk + i * page;
        drop(droppable_from, own);
        droppable_from = own + page;
      }
    }
  }
  drop(droppable_from, r.end);
}

}  // namespace

void release_idle_memory() {
  ::malloc_trim(0);
  // The pages of read-only segments only mirror their file, which stays in the page cache:
  // dropping them from this process costs no disk read, and the next use maps them again.
  // The page map is this process's only while it is opened anew: a descriptor kept across a
  // fork would describe the parent.
  UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap.valid()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const auto& r : startup_code()) drop_file_pages(pagemap.get(), r, page);
}

void set_up_process_memory() {
  ::mallopt(M_ARENA_MAX, 1);
  auto& ranges = startup_code();
  ranges.clear();
  ::dl_iterate_phdr(note_read_only_segments, &ranges);
}

}  // namespace tavo::platform
