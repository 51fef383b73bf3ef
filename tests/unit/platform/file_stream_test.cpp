/*
 * Exercises the file streams against real files in a temporary directory, and against /dev/full
 * for writes that cannot succeed. Output is buffered, so an error may surface only at close(); the
 * tests therefore check the result of close(), the state of the stream and the text of error().
 * Descriptor flags and permissions are read back from the system rather than from the stream
 * objects.
 */
#include "platform/file_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/descriptors.h"

namespace tavo::platform {
namespace {

namespace fs = std::filesystem;

// Each test declares it before its streams, so they are destroyed, and their files closed, before
// the directory is removed.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/tavo-files-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// set_difference needs both lists in ascending order, so this relies on open_descriptors()
// returning them sorted.
std::vector<int> opened_since(const std::vector<int>& before) {
  std::vector<int> now = open_descriptors(), out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(out));
  return out;
}

// An empty file gives an empty string, and so does one that cannot be read, so compare against
// known content.
std::string read_all(const fs::path& path) {
  InputFile in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileStreamTest, OpenFilesAreCloseOnExecFromTheStart) {
  TempDir dir;
  auto before = open_descriptors();
  // The output file comes first because it creates the file that the next line opens for reading.
  OutputFile out(dir.path / "a");
  InputFile in(dir.path / "a");
  ASSERT_TRUE(out.is_open() && in.is_open());
  auto opened = opened_since(before);
  ASSERT_EQ(opened.size(), 2u);
  for (int fd : opened) EXPECT_TRUE(is_close_on_exec(fd)) << fd;
}

TEST(FileStreamTest, WritesAppendsAndReadsBackMoreThanOneBuffer) {
  TempDir dir;
  fs::path file = dir.path / "data";
  std::string big(200 * 1024 + 7, 'x');
  // A changing letter at every 97th byte (index 0 gives 'a', index 97 gives 't') makes lost or
  // swapped blocks show, which a run of equal bytes would hide.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  {
    OutputFile out(file);
    out << big;
    ASSERT_TRUE(out.close());
  }
  {
    OutputFile out(file, OutputFile::kAppend);
    out << "tail";
  }  // the destructor writes what is buffered
  EXPECT_EQ(read_all(file), big + "tail");
  {
    OutputFile out(file);  // truncates
    out << "short";
  }
  EXPECT_EQ(read_all(file), "short");
}

TEST(FileStreamTest, NewFilesGetTheGivenPermissions) {
  TempDir dir;
  // A umask of 022 leaves the read bits of group and others alone, so their absence below must
  // come from the permissions passed in. The mask belongs to the whole process and is put back
  // afterwards.
  mode_t old = ::umask(022);
  OutputFile out(dir.path / "secret", OutputFile::kTruncate,
                 fs::perms::owner_read | fs::perms::owner_write);
  ::umask(old);
  EXPECT_EQ(fs::status(dir.path / "secret").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FileStreamTest, FailuresShowOnTheStream) {
  TempDir dir;
  InputFile missing(dir.path / "missing");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.is_open());
  OutputFile into_directory(dir.path);
  EXPECT_FALSE(into_directory);
  EXPECT_FALSE(into_directory.close());
  OutputFile full("/dev/full");  // every write fails with ENOSPC
  ASSERT_TRUE(full.is_open());
  full << "data";
  EXPECT_FALSE(full.close());
  EXPECT_FALSE(full);
}

TEST(FileStreamTest, AFailureSaysWhy) {
  TempDir dir;
  struct Case {
    fs::path path;
    int error;  // 0: nothing fails
  };
  // /dev/full opens and fails on writing, while the directory and the path under a missing parent
  // fail on opening; the later write and close() must not replace that first reason.
  for (const Case& c : {Case{"/dev/full", ENOSPC}, Case{dir.path, EISDIR},
                        Case{dir.path / "no" / "such", ENOENT}, Case{dir.path / "fine", 0}}) {
    OutputFile out(c.path);
    out << std::string(100 * 1024, 'x');  // more than one buffer, so a write happens here
    out.close();
    EXPECT_EQ(out.error(), c.error == 0 ? "" : std::strerror(c.error)) << c.path;
  }
}

}  // namespace
}  // namespace tavo::platform
