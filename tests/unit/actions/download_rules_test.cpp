/*
 * Checks the small decisions behind a download one by one: which file name to report and which to
 * accept, which headers resume a partial file, how speed is computed, and how checksums are read,
 * compared and calculated. Most tests walk a table of inputs and expected results through a single
 * function and print the input on failure. Only the digest tests touch the disk, in a temporary
 * directory of their own.
 */
#include "actions/download_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "actions/checksums.h"
#include "support/test_util.h"

namespace tavo::actions {
namespace {

using namespace std::string_literals;

TEST(DownloadNames, ReportedNameFromDispositionOrUrl) {
  struct Case {
    std::optional<std::string> disposition;
    std::string url;
    std::optional<std::string> expected;
  };
  // An unquoted value ends at the semicolon, while a quoted one may hold spaces and escaped
  // quotes. From a URL the last path segment is taken, with its query, and decoded afterwards:
  // "a%2Fb" is one segment and becomes "a/b". Broken escapes stay as they are. The result may
  // therefore hold separators or "..", so it is a name to report and must pass plain_file_name
  // before it is used as a path.
  const Case cases[] = {
      {"attachment; filename=setup.pkg", "https://h/x", "setup.pkg"},
      {"attachment; filename=\"a b.txt\"; size=3", "https://h/x", "a b.txt"},
      {"attachment; filename=plain.bin; size=3", "https://h/x", "plain.bin"},
      {"attachment; FileName = \"q\\\"uote.txt\"", "https://h/x", "q\"uote.txt"},
      {"attachment; filename=../../etc/passwd", "https://h/x", "../../etc/passwd"},
      // Only a filename parameter counts; the URL names the file otherwise.
      {"attachment; xfilename=no.txt", "https://h/d/setup%20x.pkg", "setup x.pkg"},
      {"inline", "https://h/d/file.zip?token=1", "file.zip?token=1"},
      {std::nullopt, "https://h/d/setup%20x.pkg", "setup x.pkg"},
      {std::nullopt, "https://h/d/a%2Fb", "a/b"},
      {std::nullopt, "https://h/d/%zz%4", "%zz%4"},
      {std::nullopt, "https://h/d/", std::nullopt},
      {std::nullopt, "https://h", std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an answer without the header, which differs from a header that
    // names no file, such as "inline".
    const std::string* header = c.disposition ? &*c.disposition : nullptr;
    EXPECT_EQ(reported_file_name(header, c.url), c.expected)
        << c.disposition.value_or("(none)") << " " << c.url;
  }
}

TEST(DownloadNames, OnlyPlainBaseNamesAreUsed) {
  struct Case {
    // A std::string and not a C string, because one name holds a NUL; the s suffix on that literal
    // keeps the bytes after it.
    std::string name;
    const char* refusal;  // nullptr: accepted as it is
  };
  // Only the exact names "." and ".." count as directories, so "..hidden" passes. A backslash is
  // refused like a slash. The limit is inclusive: 255 bytes pass, 256 do not.
  const Case cases[] = {
      {"setup x.pkg", nullptr},
      {"..hidden", nullptr},
      {"file.zip?token=1", nullptr},
      {"", "it is empty"},
      {".", "it names a directory"},
      {"..", "it names a directory"},
      {"../escape", "it holds a path separator"},
      {"/etc/passwd", "it holds a path separator"},
      {"sub/file", "it holds a path separator"},
      {"..\\up.bin", "it holds a path separator"},
      {"a\0b"s, "it holds a NUL character"},
      {std::string(255, 'x'), nullptr},
      {std::string(256, 'x'), "it is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    StatusOr<std::string> result = plain_file_name(c.name);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.message();
      EXPECT_EQ(*result, c.name);
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_NE(result.message().find(c.refusal), std::string::npos) << result.message();
      // The refusal may quote the name, but a raw NUL in it would cut the message short wherever
      // it is handled as a C string.
      EXPECT_EQ(result.message().find('\0'), std::string::npos);
    }
  }
}

TEST(DownloadResume, RangeAndIfRangeFollowTheFileAndThePreviousAnswer) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    ResumeState state;
    Headers expected;
  };
  // The size of the file is the offset of the first missing byte, so 100 bytes on disk ask for
  // "bytes=100-". If-Range prefers the ETag and falls back on the date. Without a file no header
  // is sent, even when an ETag is remembered.
  const Case cases[] = {
      {{.file_exists = false, .accept_ranges = true, .etag = "\"e\""}, {}},
      {{.file_exists = true,
        .file_size = 100,
        .accept_ranges = true,
        .etag = "\"e\"",
        .last_modified = "Wed, 16 Dec 2026 01:00:00 GMT"},
       {{"Range", "bytes=100-"}, {"If-Range", "\"e\""}}},
      {{.file_exists = true,
        .file_size = 100,
        .accept_ranges = true,
        .last_modified = "Wed, 16 Dec 2026 01:00:00 GMT"},
       {{"Range", "bytes=100-"}, {"If-Range", "Wed, 16 Dec 2026 01:00:00 GMT"}}},
      // An empty file or a server without ranges: start over, still with the condition.
      {{.file_exists = true, .file_size = 0, .accept_ranges = true, .etag = "\"e\""},
       {{"If-Range", "\"e\""}}},
      {{.file_exists = true, .file_size = 5, .accept_ranges = false}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resume_headers(c.state), c.expected) << c.state.file_size;
  }
}

// Accept-Ranges is matched without regard to case or surrounding spaces, and an absent header
// (null) means no ranges.
TEST(DownloadResume, AcceptRangesAndContentRange) {
  std::string bytes = " Bytes ", none = "none";
  EXPECT_TRUE(accepts_byte_ranges(&bytes));
  EXPECT_FALSE(accepts_byte_ranges(&none));
  EXPECT_FALSE(accepts_byte_ranges(nullptr));

  struct Case {
    const char* value;
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {
      {"bytes 100-199/200", 100},
      {"bytes 0-9/*", 0},
      {"BYTES  7-9/10", 7},
      {"bytes */200", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"bytes 100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_range_start(c.value), c.start) << c.value;
}

// 10485760 bytes are 83886080 bits, or 80 units of 1048576; over 2 seconds that makes 40. A
// duration of zero yields 0 instead of a division by zero.
TEST(DownloadSpeed, MegabitsAreOfTwoToTheTwentyBits) {
  EXPECT_DOUBLE_EQ(megabits_per_second(10485760, 2.0), 40.0);
  EXPECT_DOUBLE_EQ(megabits_per_second(10485760, 0.0), 0.0);
}

TEST(Checksums, FirstWordOfTheFirstLine) {
  struct Case {
    std::string text;
    std::optional<std::string> checksum;
  };
  // The word ends at a space, tab or line end, including the carriage return of "\r\n", and keeps
  // its case. A text that starts with a newline has an empty first line and gives nothing; later
  // lines are not searched.
  const Case cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e  setup.pkg\nother  line\n",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"ABCDEF\n", "ABCDEF"},
      {"abcdef", "abcdef"},
      {"abc\tname\r\n", "abc"},
      {"abc\r\n", "abc"},
      {"", std::nullopt},
      {"\nabc\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checksum_from_file_text(c.text), c.checksum) << c.text;
}

TEST(Checksums, ComparedOnLettersAndDigitsIgnoringCase) {
  struct Case {
    std::optional<std::string> a, b;
    bool equal;
  };
  // Colons and spaces drop out before the comparison. An absent checksum equals nothing, not even
  // another absent one, whereas two empty strings are equal.
  const Case cases[] = {
      {"AB:CD:EF:01", "abcdef01", true},   {" abcdef01 ", "ABCDEF01", true},
      {"abcdef01", "abcdef02", false},     {"", "", true},
      {std::nullopt, "abc", false},        {"abc", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_checksums(c.a, c.b), c.equal)
        << c.a.value_or("(none)") << " / " << c.b.value_or("(none)");
  }
}

TEST(Checksums, OneDigestPerRecognisedNameOrAbsentWithoutAFile) {
  test_support::TempDir dir;
  test_support::write_file(dir / "abc.txt", "abc");
  auto sums = calculate_multiple_checksums(dir / "abc.txt", {"sha256", "crc32", "MD5"});
  // Unrecognised names leave no gap: "crc32" is dropped and the MD5 digest moves up to index 1.
  // Callers therefore cannot pair results with names by position unless all the names are
  // recognised.
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sums[1], "900150983cd24fb0d6963f7d28e17f72");

  // A missing file still yields one absent entry per recognised name, so three names with "nope"
  // among them give two.
  auto missing = calculate_multiple_checksums(dir / "missing", {"sha1", "nope", "md5"});
  EXPECT_EQ(missing, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  // Without a name the algorithm is SHA-1. Here an unknown name gives an absent value, just as a
  // missing file does.
  EXPECT_EQ(calculate_checksum(dir / "abc.txt"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(calculate_checksum(dir / "abc.txt", "crc32"), std::nullopt);
  EXPECT_EQ(calculate_checksum(dir / "missing", "sha1"), std::nullopt);
}

TEST(Checksums, ALargeFileGetsTheSameDigestsSideBySideAsOneAtATime) {
  test_support::TempDir dir;
  // Past the size from which each digest reads the file on a thread of its own, and not a whole
  // number of blocks.
  std::string data(9 * 1024 * 1024 + 7, '\0');
  // A fixed formula rather than random bytes, so the MD5 digest at the end can be a constant, and
  // varied enough that blocks read in the wrong order would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  test_support::write_file(dir / "large.bin", data);
  const std::vector<std::string> names = {"md5", "sha1", "SHA256", "sha512"};
  auto together = calculate_multiple_checksums(dir / "large.bin", names);
  ASSERT_EQ(together.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(together[i].has_value()) << names[i];
    EXPECT_EQ(together[i], calculate_checksum(dir / "large.bin", names[i])) << names[i];
  }
  // The loop only proves that both functions agree; this known value also catches an error they
  // share.
  EXPECT_EQ(together[0], "7635ff989381dadd960e2324107ca035");
}

}  // namespace
}  // namespace tavo::actions
