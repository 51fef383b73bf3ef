/*
 * Pins down the helpers that take a command from raw text to a described run: splitting it into
 * arguments, expanding environment references, finding the executable and recording the working
 * directory. The text tests are tables of input and exact result, run against a fixed set of
 * variables so that the machine's own environment plays no part. The search and record tests work
 * on real files instead, in a directory that the shared fixture makes anew for each test. Messages
 * and JSON keys are compared literally, so a change of wording or key order fails here.
 */
#include "actions/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>

#include "common/time_format.h"

namespace tavo::actions {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(SplitCommandLineTest, CutsQuotesAndBlanks) {
  struct Case {
    std::string text;
    Args args;
  };
  // Rows show which quotes survive. A pair goes only when it encloses the whole token, so --opt="a
  // b" keeps its quotes while its blank still does not split it. A quote without a partner becomes
  // a token of its own, together with the surplus blanks before it. The last row shows sysnative
  // becoming system32 in quoted and unquoted tokens alike.
  const std::vector<Case> cases = {
      {R"(echo " abc)", {"echo", R"( ")", "abc"}},  // unmatched quote keeps the blank before it
      {"it's", {"it", "'", "s"}},
      {R"(cp "C:\Program Files\x y.txt" /tmp)", {"cp", R"(C:\Program Files\x y.txt)", "/tmp"}},
      {R"(prog --opt="a b" x)", {"prog", R"(--opt="a b")", "x"}},
      {"echo 'a b'", {"echo", "'a b'"}},
      {R"(x ""  y)", {"x", "", "y"}},
      {"x\ty z", {"x\ty", "z"}},  // a tab does not separate
      {R"(a  "b)", {"a", R"(  ")", "b"}},
      {R"(a b"  c)", {"a", "b", R"(")", "c"}},  // blanks directly before a token only separate
      {R"(echo ")", {"echo", R"( ")"}},
      {"'a b", {"'", "a", "b"}},
      {R"("a"b"c")", {R"(a"b"c)"}},  // only the outer pair goes
      {"a \t b", {"a", "b"}},        // a white-space-only token is dropped too
      {"   a    b   ", {"a", "b"}},
      {"", {}},
      {R"(C:\Windows\sysnative\cmd.exe /c "\sysnative\x")",
       {R"(C:\Windows\system32\cmd.exe)", "/c", R"(\system32\x)"}},
  };
  // The streamed text names the failing row, since EXPECT_EQ lets the loop run on.
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Tells an unset name (nullopt) from one set to nothing: "$EMPTY." becomes ".", while "$UNSET"
// stays as written. A-B is in the map to show where a name ends, because the two modes disagree
// about the dash.
std::optional<std::string> fake_environment(const std::string& name) {
  static const std::map<std::string, std::string> kValues = {
      {"HOME", "/home/u"}, {"A_1", "x"}, {"EMPTY", ""}, {"REF", "$HOME"}, {"A-B", "dash"}};
  auto it = kValues.find(name);
  if (it == kValues.end()) return std::nullopt;
  return it->second;
}

TEST(ExpandEnvironmentTest, PosixFormsAsPosixpath) {
  // In "$A-B" the name stops at the dash, and since A is unset the whole text stays, although the
  // map has A-B. Percent signs and single quotes mean nothing in this mode, so '$HOME' is expanded
  // inside its quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$HOME/bin", "/home/u/bin"},
      {"${HOME}x", "/home/ux"},
      {"$A_1$A_1", "xx"},
      {"$EMPTY.", "."},
      {"$UNSET/x ${UNSET} ${}", "$UNSET/x ${UNSET} ${}"},
      {"$REF", "$HOME"},  // a value is not expanded again
      {"a$ $-x ${HOME", "a$ $-x ${HOME"},
      {"%HOME% '$HOME'", "%HOME% '/home/u'"},
      {"$A-B", "$A-B"},
  };
  for (const auto& [text, expanded] : cases)
    EXPECT_EQ(expand_environment(text, false, fake_environment), expanded) << text;
}

TEST(ExpandEnvironmentTest, WindowsFormsAsNtpath) {
  // Here the dash belongs to the name, so "$A-B." finds A-B and only the dot ends it. A doubled
  // sign stands for one literal sign: "$$HOME" gives "$HOME", not "$/home/u".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(%HOME%\x)", R"(/home/u\x)"},
      {"$HOME ${HOME}", "/home/u /home/u"},
      {"%UNSET% $UNSET ${UNSET}", "%UNSET% $UNSET ${UNSET}"},
      {"100%% $$HOME", "100% $HOME"},
      {"'%HOME%' %HOME%", "'%HOME%' /home/u"},  // nothing inside single quotes
      {"50% off %HOME", "50% off %HOME"},       // unclosed: the rest stays
      {"'open %HOME%", "'open %HOME%"},
      {"$A-B.", "dash."},
  };
  for (const auto& [text, expanded] : cases)
    EXPECT_EQ(expand_environment(text, true, fake_environment), expanded) << text;
}

// Megabytes of openings without their closing sign: each must be settled without searching
// the rest of the text again (a search per opening takes minutes here, and the test's time
// limit ends it).
TEST(ExpandEnvironmentTest, LongTextsOfUnclosedReferencesStayAsWritten) {
  // Each piece is 8 characters long, with the first "${" at index 6. That is why the Windows
  // result below is one expanded value and a blank, followed by substr(6) of the input unchanged,
  // whereas the POSIX result expands each of the 500,000 $HOME references.
  const std::string home_then_open = repeated("$HOME ${", 500'000);
  struct Case {
    std::string text, posix, windows;
  };
  const std::vector<Case> cases = {
      {repeated("${", 4'000'000), repeated("${", 4'000'000), repeated("${", 4'000'000)},
      {repeated("${HOME", 500'000), repeated("${HOME", 500'000), repeated("${HOME", 500'000)},
      // ntpath keeps all the rest after the first unclosed form.
      {home_then_open, repeated("/home/u ${", 500'000), "/home/u " + home_then_open.substr(6)},
      {repeated("'%", 1'000'000), repeated("'%", 1'000'000), repeated("'%", 1'000'000)},
  };
  for (const auto& c : cases) {
    // Only the first 8 characters label a failure, because the texts run to megabytes.
    EXPECT_EQ(expand_environment(c.text, false, fake_environment), c.posix) << c.text.substr(0, 8);
    EXPECT_EQ(expand_environment(c.text, true, fake_environment), c.windows) << c.text.substr(0, 8);
  }
}

TEST(SplitCommandLineTest, LongCommandLinesAreRewrittenWhole) {
  // The replacement is one byte shorter than what it replaces, so each match shifts all the text
  // after it. Without blanks the million pieces remain a single argument of 11 million bytes.
  const std::string rewritten = repeated("\\system32\\x", 1'000'000);
  EXPECT_EQ(split_command_line(repeated("\\sysnative\\x", 1'000'000)), Args{rewritten});
  // Quoted stretches and a last quote without its partner.
  auto args = split_command_line(repeated("\"a b\" ", 500'000) + "'");
  // 500,000 quoted pieces plus the lone quote. A wrong count must stop the test here, before
  // args[499'999] is read. The last token is " '" because the blank behind the final quoted piece
  // stays with the unmatched quote.
  ASSERT_EQ(args.size(), 500'001u);
  EXPECT_EQ(args.front(), "a b");
  EXPECT_EQ(args[499'999], "a b");
  EXPECT_EQ(args.back(), " '");
}

TEST(ExpandEnvironmentTest, DefaultLookupReadsTheProcessEnvironment) {
  // Building the expected string from a null pointer would be undefined, so an unset PATH ends the
  // test first.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(expand_environment("${PATH}"), std::getenv("PATH"));
}

TEST(SplitSearchPathTest, DropsEmptyEntries) {
  // The flag picks the separator. With true it is the semicolon, so the colon of C:\a stays in its
  // entry; with false "C:/x" falls apart into "C" and "/x". Blanks inside an entry are kept.
  EXPECT_EQ(split_search_path("/a::/b:"), (Args{"/a", "/b"}));
  EXPECT_EQ(split_search_path(R"(C:\a;;D:\b c)", true), (Args{R"(C:\a)", R"(D:\b c)"}));
  EXPECT_EQ(split_search_path("C:/x", false), (Args{"C", "/x"}));
  EXPECT_TRUE(split_search_path("").empty());
}

// A unique directory under the system's temporary directory, removed at the end.
class TempTree : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart, the counter keeps apart the tests within
  // one process. Results are compared as strings, so root_ is normalised first; otherwise a dot or
  // doubled separator in the temporary path could make equal paths differ.
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = (fs::temp_directory_path() /
             ("tavo-command-line-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                .lexically_normal();
    fs::create_directories(root_);
  }
  // The overload with an error code does not throw, so a failed removal leaves the test's result
  // alone.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The stream is a temporary and closes at the end of its statement, so the content is on file
  // before the path is returned and a modification time set afterwards is not overwritten. No
  // execute permission is set, and the search tests still expect these files to be found.
  fs::path file(const fs::path& relative, std::string_view content = "#!/bin/sh\n") {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path root_;
};

class SearchOnPathTest : public TempTree {
 protected:
  // The base SetUp has to run first, as it sets root_. Duplicates make the order of the search
  // visible: both.sh lies in the working directory and the agent root, p1 in both search path
  // entries, and p2 only in the second.
  void SetUp() override {
    TempTree::SetUp();
    file("work/tool.sh");
    file("work/both.sh");
    fs::create_directories(root_ / "work/sub");
    file("agent/agent_tool");
    file("agent/both.sh");
    file("bin1/p1");
    file("bin2/p1");
    file("bin2/p2");
    where_ = {
        root_ / "work", root_ / "agent", {(root_ / "bin1").string(), (root_ / "bin2").string()}};
    // TOOLS is the one variable that is set, and it holds an absolute path. The lambda reads root_
    // through the fixture, so where_ must not be used after the test ends.
    where_.environment = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "TOOLS") return (root_ / "bin2").string();
      return std::nullopt;
    };
    info_["messages"] = nlohmann::ordered_json::array();
  }
  // Reading a missing key of a const JSON object is undefined, so "messages" has to exist before
  // this is called; SetUp and the resets in the tests see to that.
  std::vector<std::string> messages() const {
    return info_["messages"].get<std::vector<std::string>>();
  }

  ExecutableSearch where_;
  nlohmann::ordered_json info_;
};

TEST_F(SearchOnPathTest, TriesWorkDirAgentRootAndPathInOrder) {
  const std::string work = (root_ / "work").string();
  const std::string agent = (root_ / "agent").string();
  const std::string bin1 = (root_ / "bin1").string();
  const std::string bin2 = (root_ / "bin2").string();
  struct Case {
    std::string candidate;
    std::string found;
    std::string message;
  };
  // "sub" is a directory and still counts as found. "sub/../tool.sh" comes back without the
  // detour, and the %folvane_work% prefix is removed along with its backslash.
  const std::vector<Case> cases = {
      {"tool.sh", work + "/tool.sh", "found executable in current working directory " + work},
      {"both.sh", work + "/both.sh", "found executable in current working directory " + work},
      {"sub", work + "/sub", "found executable in current working directory " + work},
      {"sub/../tool.sh", work + "/tool.sh",
       "found executable in current working directory " + work},
      {"%folvane_work%\\tool.sh", work + "/tool.sh",
       "found executable in current working directory " + work},
      {"agent_tool", agent + "/agent_tool", "found executable in agent root directory " + agent},
      {"p1", bin1 + "/p1", "found executable in " + bin1},
      {"p2", bin2 + "/p2", "found executable in " + bin2},
  };
  for (const auto& c : cases) {
    // Messages pile up in the same array, so it is emptied for each candidate to leave exactly one
    // to compare.
    info_["messages"] = nlohmann::ordered_json::array();
    EXPECT_EQ(search_on_path_orig(c.candidate, where_, info_), c.found) << c.candidate;
    EXPECT_EQ(messages(), Args{c.message}) << c.candidate;
  }
  // A candidate that was not absolute leaves the key out altogether; it is not set to false.
  EXPECT_FALSE(info_.contains("execute_absolut_path"));
}

TEST_F(SearchOnPathTest, NothingFoundAddsNoMessage) {
  EXPECT_EQ(search_on_path_orig("missing", where_, info_), std::nullopt);
  EXPECT_TRUE(messages().empty());
}

TEST_F(SearchOnPathTest, AbsolutePathIsOnlyCheckedWhereItStands) {
  const std::string p1 = (root_ / "bin1/p1").string();
  EXPECT_EQ(search_on_path_orig(p1, where_, info_), p1);
  // The notice about the absolute path comes before the check, so it also appears below for a file
  // that does not exist. Only the last message tells the outcome.
  EXPECT_EQ(messages(), (Args{p1, "executable found on absolute path", "File exists " + p1}));
  EXPECT_EQ(info_["execute_absolut_path"], true);

  info_["messages"] = nlohmann::ordered_json::array();
  const std::string missing = (root_ / "p2").string();  // p2 lies on the search path
  EXPECT_EQ(search_on_path_orig(missing, where_, info_), std::nullopt);
  EXPECT_EQ(messages(), (Args{missing, "executable found on absolute path",
                              "File does not exists " + missing}));
}

TEST_F(SearchOnPathTest, ExpandsReferencesUnlessTheMarkerIsThere) {
  const std::string p2 = (root_ / "bin2/p2").string();
  // The value of TOOLS makes the candidate absolute only once it is expanded, so expansion has to
  // come before the check for an absolute path.
  EXPECT_EQ(search_on_path_orig("$TOOLS/p2", where_, info_), p2);
  EXPECT_EQ(info_["execute_absolut_path"], true);
  // With the marker the rest is taken as it stands.
  EXPECT_EQ(search_on_path_orig("%folvane_work%\\$TOOLS/p2", where_, info_), std::nullopt);
}

TEST_F(SearchOnPathTest, WindowsDrivePathsAreAbsolute) {
  // On a POSIX system C:\missing\x.exe is an ordinary relative name; the flag alone makes it count
  // as absolute.
  where_.windows = true;
  EXPECT_EQ(search_on_path_orig(R"(C:\missing\x.exe)", where_, info_), std::nullopt);
  EXPECT_EQ(messages(), (Args{R"(C:\missing\x.exe)", "executable found on absolute path",
                              R"(File does not exists C:\missing\x.exe)"}));
  EXPECT_EQ(info_["execute_absolut_path"], true);
}

class ExecuteInfoTest : public TempTree {};

// What the record shows for a local modification time.
std::string shown(WallTime t) {
  std::string text = local_iso(t);
  return text.ends_with(".000000") ? text.substr(0, text.size() - 7) : text;
}

// File times use their own clock, hence the conversion. Call this after the last write to a file,
// or after the last entry made in a directory, since either would set the time anew.
void set_mtime(const fs::path& path, WallTime t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

TEST_F(ExecuteInfoTest, DescribesEveryEntrySortedByName) {
  const WallTime whole = WallTime(std::chrono::seconds(1765800000));
  set_mtime(file("b.txt", "hello"), whole + std::chrono::microseconds(123456));
  set_mtime(file("Z.txt", ""), whole);
  // 999,999.7 microseconds round to 1,000,000, which carries into the seconds: the entry is
  // expected at whole + 1 s, without a fraction.
  set_mtime(file("c.txt", "x"), whole + std::chrono::nanoseconds(999999700));  // rounds up
  fs::create_directory(root_ / "a_dir");
  set_mtime(root_ / "a_dir", whole);
  // The targets are relative to the directory of the link, so they resolve inside root_ whatever
  // the working directory of the test is.
  fs::create_symlink("b.txt", root_ / "link_to_b");
  fs::create_directory_symlink("a_dir", root_ / "dir_link");
  fs::create_symlink("no/such/target", root_ / "dangling");

  auto info = get_execute_info_basic({"echo", "hi"}, root_);

  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Args{"cwd", "args_splitted", "messages", "files_in_cwd"}));
  EXPECT_EQ(info["cwd"], root_.string());
  EXPECT_EQ(info["args_splitted"], (Args{"echo", "hi"}));
  EXPECT_EQ(info["messages"], nlohmann::ordered_json::array());

  // The size of a directory depends on the file system, so the expected number is asked for
  // instead of written down.
  struct stat dir_stat {};
  ASSERT_EQ(::stat((root_ / "a_dir").c_str(), &dir_stat), 0);
  const std::int64_t dir_size = dir_stat.st_size;
  using J = nlohmann::ordered_json;
  // Names sort by byte value, which puts the capital Z before a.
  const J expected = J::array({
      J{{"name", "Z.txt"}, {"is_dir", false}, {"size", 0}, {"mtime_iso", shown(whole)}},
      J{{"name", "a_dir"}, {"is_dir", true}, {"size", dir_size}, {"mtime_iso", shown(whole)}},
      J{{"name", "b.txt"},
        {"is_dir", false},
        {"size", 5},
        {"mtime_iso", local_iso(whole + std::chrono::microseconds(123456))}},
      J{{"name", "c.txt"},
        {"is_dir", false},
        {"size", 1},
        {"mtime_iso", shown(whole + std::chrono::seconds(1))}},
  });
  const auto& files = info["files_in_cwd"];
  // Three files, one directory and three links; a wrong count stops the test before the indexing
  // below.
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0], expected[0]);
  EXPECT_EQ(files[1], expected[1]);
  EXPECT_EQ(files[2], expected[2]);
  EXPECT_EQ(files[3], expected[3]);
  std::vector<std::string> entry_keys;
  for (const auto& item : files[0].items()) entry_keys.push_back(item.key());
  EXPECT_EQ(entry_keys, (Args{"name", "is_dir", "size", "mtime_iso"}));

  // Links are followed; a dangling one is described by lstat (its size is the target's length).
  EXPECT_EQ(files[4]["name"], "dangling");
  EXPECT_EQ(files[4]["is_dir"], false);
  EXPECT_EQ(files[4]["size"], std::string("no/such/target").size());
  // The link's own time is the moment it was created, so only its form can be checked.
  EXPECT_TRUE(parse_iso(files[4]["mtime_iso"].get<std::string>()).has_value());
  EXPECT_EQ(
      files[5],
      (J{{"name", "dir_link"}, {"is_dir", true}, {"size", dir_size}, {"mtime_iso", shown(whole)}}));
  EXPECT_EQ(files[6], (J{{"name", "link_to_b"},
                         {"is_dir", false},
                         {"size", 5},
                         {"mtime_iso", local_iso(whole + std::chrono::microseconds(123456))}}));
}

TEST_F(ExecuteInfoTest, EmptyDirectoryAndUnreadableDirectory) {
  auto info = get_execute_info_basic({}, root_);
  // Nothing to list gives an empty array, not null, while a directory that cannot be read throws,
  // so a caller can tell the two apart.
  EXPECT_EQ(info["files_in_cwd"], nlohmann::ordered_json::array());
  EXPECT_EQ(info["args_splitted"], nlohmann::ordered_json::array());
  EXPECT_THROW(get_execute_info_basic({}, root_ / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace tavo::actions
