/*
 * Checks the wildcard matcher, the split of a pattern into its fixed directory and the rest, and
 * the expansion of a pattern into existing paths. The first two run over tables of plain strings.
 * The third builds a real tree in a temporary directory and compares the finds in order, so their
 * order is part of what is tested.
 */
#include "actions/file_patterns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace tavo::actions {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool case_sensitive;
    bool expected;
  };
  // A star may match nothing, as "*" against the empty name shows, while "?" takes exactly one
  // character and so refuses "ab.txt".
  const Case cases[] = {
      {"*.log", "agent.log", true, true},
      {"*.log", "agent.log.1", true, false},  // rotated logs stay out
      {"*.log", "AGENT.LOG", true, false},
      {"*.log", "AGENT.LOG", false, true},
      {"*", "", true, true},
      {"a*b*c", "aXXbYYc", true, true},
      {"a*b*c", "aXXbYY", true, false},
      {"?.txt", "a.txt", true, true},
      {"?.txt", "ab.txt", true, false},
      {"[ab].txt", "b.txt", true, true},
      {"[!ab].txt", "b.txt", true, false},
      {"[a-c]x", "cx", true, true},
      {"[a-c]x", "dx", true, false},
      {"[A-C]x", "bx", false, true},
      {"[x", "[x", true, true},  // an unclosed set is the character itself
      {"**", "deep", true, true},
      {"report.txt", "report.txt", true, true},
      {"report.txt", "report.txt2", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name, c.case_sensitive), c.expected)
        << c.pattern << " vs " << c.name << (c.case_sensitive ? "" : " (any case)");
  }
}

TEST(PatternBase, IsTheDirectoryBeforeTheFirstWildcard) {
  // A trailing slash ends the base: "/var/log/" gives "/var/log", but "/var/log" gives its parent
  // "/var". A bare name has an empty base.
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/*.log", "/var/log"}, {"/var/log", "/var"},       {"/var/log/", "/var/log"},
      {"/data/**/*.txt", "/data"},    {"/data/*/x.txt", "/data"}, {"x.txt", ""},
  };
  for (const auto& [pattern, base] : cases) {
    EXPECT_EQ(pattern_base(pattern), fs::path(base)) << pattern;
  }
}

TEST(ExpandPathPattern, FindsFilesAtAnyDepthWithDoubleStar) {
  TempDir dir;
  fs::create_directories(dir / "d/sub/deeper");
  fs::create_directories(dir / "d/.hidden");
  for (const char* f : {"d/a.log", "d/b.txt", "d/sub/c.log", "d/sub/deeper/e.log",
                        "d/.hidden/h.log", "d/.dot.log"}) {
    write_file(dir / f, "x");
  }
  // Gives d/sub/c.log a second path, d/loop/c.log, which "**" must leave out and a single "*" must
  // find.
  fs::create_directory_symlink(dir / "d/sub", dir / "d/loop");
  auto rel = [&](const std::vector<fs::path>& found) {
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.lexically_relative(dir.path()).generic_string());
    return out;
  };
  const fs::path d = dir / "d";
  EXPECT_EQ(rel(expand_path_pattern(d / "*.log")), std::vector<std::string>{"d/a.log"});
  // A leading dot has to be written in the pattern, which is why "*.log" above skips .dot.log.
  EXPECT_EQ(rel(expand_path_pattern(d / ".*.log")), std::vector<std::string>{"d/.dot.log"});
  // Hidden directories and links to directories are not entered by "**".
  EXPECT_EQ(rel(expand_path_pattern(d / "**/*.log")),
            (std::vector<std::string>{"d/a.log", "d/sub/c.log", "d/sub/deeper/e.log"}));
  EXPECT_EQ(rel(expand_path_pattern(d / "*/c.log")),
            (std::vector<std::string>{"d/loop/c.log", "d/sub/c.log"}));
  EXPECT_EQ(rel(expand_path_pattern(d / "b.txt")), std::vector<std::string>{"d/b.txt"});
  // A pattern without a wildcard yields its path only if that exists, and a missing base gives an
  // empty list, not an exception.
  EXPECT_TRUE(expand_path_pattern(d / "missing.txt").empty());
  EXPECT_TRUE(expand_path_pattern(d / "nowhere/*.log").empty());
}

}  // namespace
}  // namespace tavo::actions
