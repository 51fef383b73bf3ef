#include "config/ini.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tavo::config {
namespace {

TEST(IniDocument, ReadsConfigparserDialect) {
  const char* text =
      "# leading comment\n"
      "[DEFAULT]\n"
      "shared = from default\n"
      "[Server]\n"
      "api_server = api.example.com\n"
      "ws_server: ws.example.com\n"
      "  ; indented comment line\n"
      "note = a; b # not a comment\n"
      "Mixed_Case = kept\n"
      "empty =\n"
      "url = https://x.example.com/a=b\n"
      "multi = first\n"
      "   second\n"
      "\n"
      "\tthird\n"
      "\n"
      "[other]\r\n"
      "shared = overridden\r\n";
  auto doc = IniDocument::parse(text, IniDocument::kKeepCase);
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->sections(), (std::vector<std::string>{"Server", "other"}));
  EXPECT_EQ(doc->get("Server", "api_server"), "api.example.com");
  EXPECT_EQ(doc->get("Server", "ws_server"), "ws.example.com");
  EXPECT_EQ(doc->get("Server", "note"), "a; b # not a comment");
  EXPECT_EQ(doc->get("Server", "Mixed_Case"), "kept");
  EXPECT_EQ(doc->get("Server", "mixed_case"), std::nullopt);
  EXPECT_EQ(doc->get("Server", "empty"), "");
  EXPECT_EQ(doc->get("Server", "url"), "https://x.example.com/a=b");
  EXPECT_EQ(doc->get("Server", "multi"), "first\nsecond\n\nthird");
  EXPECT_EQ(doc->get("Server", "shared"), "from default");
  EXPECT_EQ(doc->get("other", "shared"), "overridden");
  EXPECT_EQ(doc->get("DEFAULT", "shared"), "from default");
  EXPECT_EQ(doc->get("missing", "shared"), std::nullopt);
  EXPECT_FALSE(doc->has_section("DEFAULT"));
}

TEST(IniDocument, FoldsOptionNamesWhenAsked) {
  auto doc = IniDocument::parse("[S]\nCert_Store = system\n", IniDocument::kFoldToLower);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->get("S", "cert_store"), "system");
  EXPECT_EQ(doc->get("S", "CERT_STORE"), "system");
  EXPECT_EQ(doc->items("S").front().first, "cert_store");
}

TEST(IniDocument, RejectsWhatConfigparserRejects) {
  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c : {
           Case{"no header", "key = value\n[S]\n"},
           Case{"packed text", "EJZTK4TWMVZF2CTBOBUV643FOJ3GK4R5MFYGSLTFPBQW24DMMUXGG33N\n"},
           Case{"line without delimiter", "[S]\njust words\n"},
           Case{"empty option name", "[S]\n= value\n"},
           Case{"duplicate section", "[S]\na = 1\n[S]\nb = 2\n"},
           Case{"duplicate option", "[S]\na = 1\nA = 2\n"},
       }) {
    auto folded = IniDocument::parse(c.text, IniDocument::kFoldToLower);
    EXPECT_FALSE(folded.ok()) << c.name;
  }
  // Case-keeping documents see "a" and "A" as two options.
  EXPECT_TRUE(IniDocument::parse("[S]\na = 1\nA = 2\n", IniDocument::kKeepCase).ok());
  // Empty text is a valid document without sections.
  auto empty = IniDocument::parse("", IniDocument::kKeepCase);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->sections().empty());
}

TEST(IniDocument, WritesWhatItReadsBack) {
  // Multi-line values come from files only; the writer keeps them as continuation lines.
  auto read =
      IniDocument::parse("[proxy]\nnotes = line one\n  line two\n", IniDocument::kFoldToLower);
  ASSERT_TRUE(read.ok()) << read.message();
  IniDocument doc = *read;
  ASSERT_TRUE(doc.set("DEFAULT", "Cert_Store", "system").ok());
  ASSERT_TRUE(doc.set("proxy", "https_proxy", "http://user:p;w@proxy:3128").ok());
  ASSERT_TRUE(doc.set("DEFAULT", "cert_store", "certifi").ok());  // replaces, keeps position
  EXPECT_EQ(doc.to_string(),
            "[DEFAULT]\ncert_store = certifi\n\n"
            "[proxy]\nnotes = line one\n\tline two\nhttps_proxy = http://user:p;w@proxy:3128\n\n");
  auto again = IniDocument::parse(doc.to_string(), IniDocument::kFoldToLower);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->to_string(), doc.to_string());
  EXPECT_EQ(again->items("proxy"),
            (IniDocument::Options{{"cert_store", "certifi"},
                                  {"notes", "line one\nline two"},
                                  {"https_proxy", "http://user:p;w@proxy:3128"}}));

  // A line break given to the writer is refused rather than written as a continuation.
  Status refused = doc.set("proxy", "notes", "line one\nline two");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(doc.to_string(), again->to_string());
}

// The reader drops the blanks around a value, so a value with blanks at either end would come
// back as another one: the writer refuses it, as it refuses a line break. (Found by the ini fuzz
// target: " gF" was written and read back as "gF".)
TEST(IniDocument, ValuesWithBlanksAroundThemAreRefusedNotChanged) {
  for (std::string value : {" gF", "gF ", "\tgF", " ", "gF\t"}) {
    IniDocument doc(IniDocument::kFoldToLower);
    Status set = doc.set("fuzz", "key", value);
    if (set.ok()) {
      auto again = IniDocument::parse(doc.to_string(), IniDocument::kFoldToLower);
      ASSERT_TRUE(again.ok()) << again.message();
      EXPECT_EQ(again->get("fuzz", "key"), value) << "written as set";
    } else {
      EXPECT_FALSE(doc.has_section("fuzz")) << "a refused value leaves the document as it was";
    }
    EXPECT_FALSE(set.ok()) << "[" << value << "]";
  }
  IniDocument doc(IniDocument::kFoldToLower);
  // The fuzzer's input "\xff\xff\xff}\xff\xff= gF", split at "=" into option and value.
  EXPECT_FALSE(doc.set("fuzz", "\xff\xff\xff}\xff\xff", " gF").ok());
  EXPECT_TRUE(doc.set("fuzz", "key", "g F").ok());
  EXPECT_TRUE(doc.set("fuzz", "empty", "").ok());
}

TEST(ReadSmallFile, RefusesMissingDirectoriesAndOversizedFiles) {
  test_support::TempDir dir;
  test_support::write_file(dir / "small", "abc");
  test_support::write_file(dir / "big", std::string(2000, 'x'));
  EXPECT_EQ(*read_small_file(dir / "small", 3), "abc");
  EXPECT_FALSE(read_small_file(dir / "big", 1999).ok());
  // Larger than one read: read whole up to the limit, refused one byte over it.
  std::string several_reads(40000, 'y');
  several_reads[20000] = 'z';
  test_support::write_file(dir / "several", several_reads);
  EXPECT_EQ(*read_small_file(dir / "several", 40000), several_reads);
  EXPECT_FALSE(read_small_file(dir / "several", 39999).ok());
  EXPECT_FALSE(read_small_file(dir / "missing").ok());
  EXPECT_FALSE(read_small_file(dir.path()).ok());
}

}  // namespace
}  // namespace tavo::config
