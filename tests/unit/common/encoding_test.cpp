/*
 * Checks the text codecs, line splitting, UTF-8 repair and time conversion with fixed inputs and
 * exact results. Codecs are run in both directions, and the decoders must answer malformed text
 * with an empty optional instead of a partial result.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "common/time_format.h"

namespace tavo {
namespace {

TEST(EncodingTest, Base64RoundTripsEveryLength) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Lengths 0 to 39 cover all remainders of a division by 3, and so endings with no, one and two
  // padding signs.
  for (size_t len = 0; len < 40; ++len) {
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), bytes) << len;
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
}

TEST(EncodingTest, Base64RefusesMalformedText) {
  for (const char* bad : {"Zm9vYg=", "Zm9vY", "Zm9v!g==", "Zm9vYg==Zm9v", "Z===", "Zm9=vYg="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // Whitespace is skipped before, inside and after the text.
  EXPECT_EQ(base64_decode(" Zm9v\nYg==\n"), "foob");
}

TEST(EncodingTest, Base32MatchesTheStandardVectors) {
  // RFC 4648 section 10.
  struct Case {
    const char* plain;
    const char* encoded;
  };
  for (auto c :
       {Case{"", ""}, Case{"f", "MY======"}, Case{"fo", "MZXQ===="}, Case{"foo", "MZXW6==="},
        Case{"foob", "MZXW6YQ="}, Case{"fooba", "MZXW6YTB"}, Case{"foobar", "MZXW6YTBOI======"}}) {
    EXPECT_EQ(base32_encode(c.plain), c.encoded);
    EXPECT_EQ(base32_decode(c.encoded), std::string(c.plain));
  }
  // In order: padding missing, lower case, a digit outside the alphabet, a letter after padding,
  // and a single letter, whose 5 bits cannot fill a byte.
  for (const char* bad : {"MZXW6YQ", "mzxw6yq=", "MZXW6Y1=", "MY=====A", "M======="}) {
    EXPECT_FALSE(base32_decode(bad).has_value()) << bad;
  }
}

TEST(EncodingTest, HexAndDigests) {
  // The length is passed because the literal starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex_decode("0g").has_value());
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(EncodingTest, LinesOfToolOutputDropTheCarriageReturnOfCrlfOnly) {
  using Lines = std::vector<std::string_view>;
  // A newline ends a line and opens no further one, so "one\ntwo\n" has two lines. Only the one
  // carriage return directly before a newline is dropped.
  struct Case {
    std::string_view text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\n\r\ntwo", {"one", "", "two"}},
      {"a\rb\r\r\n", {"a\rb\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << c.text;
}

TEST(Utf8Test, ReplacesWhatIsNotUtf8AndCutsOnlyBetweenCharacters) {
  const std::string bad = "\xef\xbf\xbd";
  struct Case {
    // Each bad byte gets its own replacement character, so a sequence cut after two bytes yields
    // two.
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"a\xff"
       "b",
       "a" + bad + "b", false},
      {"\xe2\x82", bad + bad, false},  // truncated sequence
      {"\xc0\xaf", bad + bad, false},  // overlong form
      {"\xed\x9f\xbf", "\xed\x9f\xbf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_with_replacement(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
  // Two letters and a three-byte character. Limits 3 and 4 fall inside that character and go back
  // to 2; a limit beyond the end gives the full length, 5.
  std::string euro = "ab\xe2\x82\xac";
  EXPECT_EQ(utf8_prefix_length(euro, 3), 2u);
  EXPECT_EQ(utf8_prefix_length(euro, 4), 2u);
  EXPECT_EQ(utf8_prefix_length(euro, 5), 5u);
  EXPECT_EQ(utf8_prefix_length(euro, 9), 5u);
}

TEST(TimeFormatTest, UtcWritesSixDigitsAndReadsEveryForm) {
  auto t = WallTime(std::chrono::seconds(1765800000)) + std::chrono::microseconds(42);
  EXPECT_EQ(utc_iso(t), "2025-12-15T12:00:00.000042+00:00");
  EXPECT_EQ(parse_iso("2025-12-15T12:00:00.000042+00:00"), t);
  // The offset is subtracted: 13:30 at +01:30 is 12:00 UTC.
  EXPECT_EQ(parse_iso("2025-12-15T13:30:00.000042+01:30"), t);
  EXPECT_EQ(parse_iso("2025-12-15T12:00:00Z"), t - std::chrono::microseconds(42));
  EXPECT_EQ(parse_iso("2025-12-15T12:00:00.5Z"),
            WallTime(std::chrono::seconds(1765800000)) + std::chrono::milliseconds(500));
  // Must hold in whatever time zone the test machine uses.
  EXPECT_EQ(parse_iso(local_iso(t)), t);
  EXPECT_FALSE(parse_iso("yesterday").has_value());
  EXPECT_EQ(parse_iso("2025-12-15 13:30:00.000042+0130"), t);
  for (const char* refused :
       {"2025-12-15T12:00:00.", "2025-12-15T12:00:00.1234567Z", "2025-12-15T12:00:00+01",
        "2025-12-15T12:00:00Zx", "2025-12-15T12:00", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "2025-12-15T12:00:00+24:00", "2025-12-15T12:00:60Z", "+025-12-15T12:00:00Z", ""}) {
    EXPECT_FALSE(parse_iso(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace tavo
