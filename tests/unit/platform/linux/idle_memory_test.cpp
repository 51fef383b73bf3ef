#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "platform/process_info.h"
#include "platform/unique_fd.h"

namespace tavo::platform {
namespace {

// Tells whether the page holding an address is mapped into this process (/proc/self/pagemap).
// Everything but the read itself is done ahead: the kernel may map a whole large folio of the
// executable's file at one fault, so even a string constant read after a release could map
// the probed page again.
class PageProbe {
 public:
  explicit PageProbe(const void* address)
      : pagemap_(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)),
        offset_(static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) /
                                   static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) * 8)) {}
  // -1 when pagemap cannot be read.
  int mapped() const {
    std::uint64_t entry = 0;
    if (::pread(pagemap_.get(), &entry, sizeof entry, offset_) !=
        static_cast<ssize_t>(sizeof entry)) {
      return -1;
    }
    return static_cast<int>(entry >> 63);
  }

 private:
  UniqueFd pagemap_;
  off_t offset_;
};

// Constants far larger than the 64 kB the kernel maps around a fault: a page in the middle is
// mapped only through reads of the array itself.
constexpr std::size_t kBlobSize = 256 * 1024;
constexpr auto kBlob = [] {
  std::array<unsigned char, kBlobSize> blob{};
  for (std::size_t i = 0; i < kBlobSize; ++i) blob[i] = static_cast<unsigned char>(i * 7 + 1);
  return blob;
}();

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};
struct Triangle : Shape {
  int sides() const override { return 3; }
};

int twice(int x) { return 2 * x; }
int thrice(int x) { return 3 * x; }

// Relocated at load, so it sits in the read-only-after-relocation pages, which hold the
// process's own copy and must survive; the counter is plain writable data.
constexpr std::array<int (*)(int), 2> kRelocatedTable = {twice, thrice};
int g_counter = 0;

TEST(IdleMemoryTest, DropsMappedConstantsAndKeepsRelocatedAndWritableData) {
  set_up_process_memory();
  g_counter = 41;
  std::unique_ptr<Shape> shapes[] = {std::make_unique<Square>(), std::make_unique<Triangle>()};
  volatile std::size_t middle = kBlobSize / 2;  // read at run time, from the array's pages
  PageProbe probe(&kBlob[middle]);
  ASSERT_EQ(kBlob[middle], static_cast<unsigned char>(middle * 7 + 1));
  ASSERT_EQ(probe.mapped(), 1);

  release_idle_memory();
  int mapped_after_release = probe.mapped();

  EXPECT_EQ(mapped_after_release, 0);
  // Everything still works: constants and code come back from the file, while vtables,
  // relocated pointers and written data keep their contents.
  EXPECT_EQ(kBlob[middle], static_cast<unsigned char>(middle * 7 + 1));
  EXPECT_EQ(probe.mapped(), 1);
  volatile int first = 0;  // read at run time, so the calls go through the table
  EXPECT_EQ(kRelocatedTable[first](5) + kRelocatedTable[first + 1](5), 25);
  EXPECT_EQ(shapes[0]->sides() + shapes[1]->sides(), 7);
  EXPECT_EQ(++g_counter, 42);
  std::ostringstream text;
  text << "sides " << shapes[0]->sides();
  EXPECT_EQ(text.str(), "sides 4");

  // Again, once the process has used its code since: the release is not a one-off.
  release_idle_memory();
  mapped_after_release = probe.mapped();
  EXPECT_EQ(mapped_after_release, 0);
  EXPECT_EQ(kRelocatedTable[first + 1](2), 6);
  EXPECT_EQ(shapes[1]->sides(), 3);
}

// A debugger or a uprobe writes into read-only code the same way: the process gets a copy of
// its own of that page, which must not fall back to the file's contents.
TEST(IdleMemoryTest, KeepsPagesThatHoldWhatWasWrittenIntoThem) {
  set_up_process_memory();
  volatile std::size_t quarter = kBlobSize / 4;
  const unsigned char original = kBlob[quarter];
  const unsigned char patched = original ^ 0xff;
  UniqueFd mem(::open("/proc/self/mem", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(mem.valid());
  auto written = ::pwrite(mem.get(), &patched, 1,
                          static_cast<off_t>(reinterpret_cast<std::uintptr_t>(&kBlob[quarter])));
  if (written != 1) GTEST_SKIP() << "this kernel refuses writes through /proc/self/mem";
  ASSERT_EQ(kBlob[quarter], patched);

  release_idle_memory();

  EXPECT_EQ(kBlob[quarter], patched);
  EXPECT_EQ(kBlob[quarter + 1], static_cast<unsigned char>((quarter + 1) * 7 + 1));
}

}  // namespace
}  // namespace tavo::platform
