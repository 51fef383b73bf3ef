/*
 * Runs the zip, unzip, gzip and gunzip actions on small files in a scratch work directory, then
 * compares the result's ok, its message and what lies on disk afterwards. Hand-made inputs come
 * straight from libzip and zlib, so damaged, hostile-looking or multi-part files need no help from
 * the actions themselves. Records go through parse_action_record first and carry relative paths,
 * which resolve against the current directory; the fixture points that at work/42 below a
 * temporary root. Table-driven tests share one directory across their rows, so files left by one
 * row are still there for the next unless the loop removes them.
 */
#include "actions/archive_action.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "actions/generic_status_scope.h"
#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::CurrentDirectoryScope;
using test_support::fake_server_config;
using test_support::FakeTransport;
using test_support::read_file;
using test_support::SignedServerTest;
using test_support::TempDir;
using test_support::write_file;

// For a symlink entry, content is the link's target, which is how a zip archive stores links.
struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// A small archive made here with libzip; names are written exactly as given.
void make_zip(const fs::path& path, const std::vector<Entry>& entries,
              const char* password = nullptr) {
  // The ASSERT macros return from this function only, so after a failure here the calling test
  // still goes on, with a failure recorded.
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& e : entries) {
    // The final 0 leaves ownership of the buffer with the caller. libzip reads it only in
    // zip_close, so the entries must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << e.name;
    if (e.symlink) {
      // The upper 16 bits of the external attributes hold the Unix mode: 0120000 marks a symbolic
      // link and 0777 its permissions. ZIP_OPSYS_UNIX tells a reader to take them that way;
      // without both, the entry would be an ordinary file.
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
    if (password) {
      ASSERT_EQ(zip_file_set_encryption(archive, index, ZIP_EM_AES_256, password), 0);
    }
  }
  // The archive reaches the disk only here; the calls above merely queue changes, so errors in
  // writing or encrypting surface at this point.
  ASSERT_EQ(zip_close(archive), 0);
}

// The record as the action child hands it over.
ActionRecord typed(json record) {
  // EXPECT is used because ASSERT cannot return from a function with a value. A record that does
  // not parse becomes an empty one, and the test continues already marked as failed.
  auto parsed = parse_action_record(std::move(record));
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? *parsed : ActionRecord{};
}

// Gives the names as a set, so entry order and repeated names do not show in comparisons. A file
// that cannot be opened yields a marker name instead of an empty set, because some tests expect an
// archive with no entries and must tell the two apart.
std::set<std::string> entry_names(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  std::set<std::string> names;
  if (archive == nullptr) return {"<not an archive>"};
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.insert(zip_get_name(archive, i, 0));
  }
  // Closes without writing anything back, which suits an archive opened for reading.
  zip_discard(archive);
  return names;
}

// Packs the content as one complete gzip member in a single deflate call. Window bits of 15 + 16
// ask zlib for the largest window with a gzip header and trailer. The 64 spare bytes cover those
// 18 bytes and the block overhead of the short texts used here; a much larger incompressible text
// would need a bigger buffer.
std::string gzip_member(const std::string& content) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(content.size() + 64, '\0');
  // zlib declares next_in without const by default, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // avail_out is the space left unused, so the subtraction leaves exactly the bytes written.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Runs each test in a scratch work directory with the status sender talking to a fake server.
class ArchiveTest : public SignedServerTest {
 protected:
  // The order of these members matters: each is built from ones above it, and destruction runs in
  // reverse, so api_ goes before the transport and in_work_ ends before root_ does.
  TempDir root_;
  fs::path work_ = root_ / "work/42";
  CurrentDirectoryScope in_work_{work_};
  // Held here as well as by api_, so that a test can read back the requests that were sent.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>(answering());
  net::TavoApiService api_{
      fake_server_config(root_.path()), json::object(), {.transport = transport_}};
};

// The zip action lets libzip write the archive: a temporary file beside it, renamed at the end.
// A program another thread of the agent starts meanwhile must not inherit that descriptor, so
// libzip has to open it close-on-exec itself; checked while it writes, from its progress report.
TEST(LibzipWriting, TheTemporaryArchiveIsOpenedCloseOnExec) {
  TempDir dir;
  // libzip takes a plain function pointer, so the lambda below cannot capture; what it needs and
  // what it finds travel through this struct.
  struct Seen {
    fs::path dir;
    int found = 0;
    int inheritable = 0;
  } seen{dir.path()};
  int error = 0;
  zip_t* archive = zip_open((dir / "out.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  const std::string content(1 << 20, 'x');
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  ASSERT_GE(zip_file_add(archive, "a.txt", source, ZIP_FL_ENC_UTF_8), 0);
  auto look = [](zip_t*, double, void* state) {
    auto& seen = *static_cast<Seen*>(state);
    // One sighting is enough; later progress reports skip the scan.
    if (seen.found > 0) return;
    // Each entry is a link named after a descriptor number and pointing to the open file. The
    // scan's own descriptor is listed too, but its target lies outside the test directory and is
    // passed over. The prefix match accepts a temporary name made of out.zip plus a suffix.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      fs::path target = fs::read_symlink(fd.path(), ec);
      if (ec || target.parent_path() != seen.dir ||
          !target.filename().string().starts_with("out.zip")) {
        continue;
      }
      ++seen.found;
      // A descriptor whose flags cannot be read counts as inheritable, so the test fails instead
      // of passing unnoticed.
      int flags = ::fcntl(std::stoi(fd.path().filename().string()), F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) == 0) ++seen.inheritable;
    }
  };
  ASSERT_EQ(zip_register_progress_callback_with_state(archive, 0.0, look, nullptr, &seen), 0);
  // The callback runs inside this call, as libzip writes only on close. The check on found keeps
  // the test from passing merely because no descriptor was ever seen.
  ASSERT_EQ(zip_close(archive), 0);
  EXPECT_GT(seen.found, 0) << "no descriptor of the archive was open while libzip wrote it";
  EXPECT_EQ(seen.inheritable, 0);
}

// Dots inside a longer name, as in "a..b/c..", are no step upwards. "a/.." is refused although it
// only leads back to the target itself, backslashes count as separators, and "c:x.txt" is treated
// as absolute even without a slash after the drive.
TEST(UnsafeEntryReason, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", nullptr},
      {"dir/sub/a.txt", nullptr},
      {"dir/", nullptr},
      {"./a.txt", nullptr},
      {"a..b/c..", nullptr},
      {"", "empty name"},
      {"/etc/passwd", "absolute path"},
      {"\\windows\\x", "absolute path"},
      {"C:/x.txt", "absolute path"},
      {"c:x.txt", "absolute path"},
      {"../x", "climbs out of the target directory"},
      {"a/../../x", "climbs out of the target directory"},
      {"a/..", "climbs out of the target directory"},
      {"a\\..\\..\\x", "climbs out of the target directory"},
  };
  for (const auto& [name, reason] : cases) {
    auto got = unsafe_entry_reason(name);
    if (reason == nullptr) {
      EXPECT_FALSE(got.has_value()) << name << ": " << got.value_or("");
    } else {
      // The fallback text makes a row that was wrongly accepted readable in the failure output.
      EXPECT_EQ(got.value_or("<safe>"), reason) << name;
    }
  }
}

// Four refused entries stand beside one good one. The message must name each of the four, while
// ok.txt is neither named nor written, which shows that the whole list is judged before extraction
// begins.
TEST_F(ArchiveTest, UnzipRefusesClimbingAbsoluteAndLinkEntriesBeforeWritingAnything) {
  make_zip(work_ / "bad.zip", {{"ok.txt", "fine"},
                               {"../up.txt", "escaped"},
                               {"in/../../up2.txt", "escaped"},
                               {"/tmp/tavo-abs-entry.txt", "escaped"},
                               {"link", "/etc/passwd", true}});
  auto r = process_unzip(api_, typed({{"sourceFile", "bad.zip"}, {"destinationDirectory", "out"}}),
                         root_.path());
  EXPECT_FALSE(r.ok);
  for (const char* named : {"'../up.txt' (climbs", "'in/../../up2.txt' (climbs",
                            "'/tmp/tavo-abs-entry.txt' (absolute", "'link' (symbolic link)"}) {
    EXPECT_NE(r.msg.value_or("").find(named), std::string::npos) << *r.msg;
  }
  EXPECT_EQ(r.msg->find("ok.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(work_ / "out/ok.txt"));
  // Seen from work_/out, "../up.txt" and "in/../../up2.txt" both land directly in work_, hence
  // these two places.
  EXPECT_FALSE(fs::exists(work_ / "up.txt"));
  EXPECT_FALSE(fs::exists(work_ / "up2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/tavo-abs-entry.txt"));
  // symlink_status examines the link itself; fs::exists would follow it to its target.
  EXPECT_EQ(fs::symlink_status(work_ / "out/link").type(), fs::file_type::not_found);
}

// Both entry names are harmless as text, so the refusal has to come from what is on disk.
// "inside/x.txt" passes through a linked directory, while "keep.txt" is itself a link to a file
// outside.
TEST_F(ArchiveTest, UnzipNeverWritesThroughALinkThatIsAlreadyThere) {
  fs::create_directories(root_ / "outside");
  write_file(root_ / "outside/keep.txt", "untouched");
  fs::create_directories(work_ / "out");
  fs::create_directory_symlink(root_ / "outside", work_ / "out/inside");
  fs::create_symlink(root_ / "outside/keep.txt", work_ / "out/keep.txt");
  for (const char* name : {"inside/x.txt", "keep.txt"}) {
    make_zip(work_ / "a.zip", {{name, "payload"}});
    auto r = process_unzip(api_, typed({{"sourceFile", "a.zip"}, {"destinationDirectory", "out"}}),
                           root_.path());
    EXPECT_FALSE(r.ok) << name;
    EXPECT_NE(r.msg.value_or("").find(std::string("'") + name + "' (would be written through"),
              std::string::npos)
        << r.msg.value_or("");
  }
  EXPECT_FALSE(fs::exists(root_ / "outside/x.txt"));
  EXPECT_EQ(read_file(root_ / "outside/keep.txt"), "untouched");
}

TEST_F(ArchiveTest, UnzipChecksInOrder) {
  write_file(work_ / "archive.ZIP", "x");
  write_file(work_ / "plain.zip", "x");
  write_file(work_ / "a_file", "x");
  fs::create_directories(work_ / "dir.zip");
  struct Case {
    json record;
    std::string msg;
  };
  // Each row passes the checks of the rows before it and stops at the next. plain.zip holds no
  // archive either, yet its row reports the destination, so the destination is checked before the
  // contents. The upper-case extension shows that archive.ZIP fails for its contents.
  const Case cases[] = {
      {json::object(), "sourceFile is required"},
      {{{"sourceFile", "missing.zip"}, {"destinationDirectory", "never"}},
       "sourceFile does not exist"},
      {{{"sourceFile", "dir.zip"}}, "sourceFile is not a file"},
      {{{"sourceFile", "plain.zip"}, {"destinationDirectory", "a_file"}},
       "destinationDirectory is not a directory"},
      {{{"sourceFile", "archive.ZIP"}, {"destinationDirectory", "made"}},
       "sourceFile is not a zip file"},
  };
  for (const auto& c : cases) {
    auto r = process_unzip(api_, typed(c.record), root_.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg.value_or(""), c.msg) << c.record.dump();
  }
  EXPECT_FALSE(fs::exists(work_ / "never"));  // a missing archive fails before
  // The destination is created before the archive is opened, so it remains after the failure.
  EXPECT_TRUE(fs::is_directory(work_ / "made"));
}

// AES depends on how libzip was built, so the test is skipped where encryption is unavailable.
TEST_F(ArchiveTest, UnzipWithPassword) {
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "no AES in libzip";
  make_zip(work_ / "secret.zip", {{"dir/a.txt", "top secret content"}}, "pa55 word");
  auto wrong = process_unzip(api_, typed({{"sourceFile", "secret.zip"}, {"password", "nope"}}),
                             root_.path());
  EXPECT_FALSE(wrong.ok);
  // Only the presence of a message is checked, not its wording.
  EXPECT_FALSE(wrong.msg.value_or("").empty());
  auto right = process_unzip(
      api_,
      typed(
          {{"sourceFile", "secret.zip"}, {"destinationDirectory", "o"}, {"password", "pa55 word"}}),
      root_.path());
  ASSERT_TRUE(right.ok) << right.msg.value_or("");
  EXPECT_EQ(read_file(work_ / "o/dir/a.txt"), "top secret content");
  // The status reports (if the action lasted long enough to send one) carry the record, but
  // not the password.
  for (const auto& request : transport_->requests()) {
    EXPECT_EQ(request.body.value_or("").find("pa55 word"), std::string::npos);
  }
}

// The mask has eight characters and the password nine, so the length is not given away. A null
// password, a missing one and an array that merely contains the word "password" come back
// unchanged.
TEST(StatusJobDataTest, MasksOnlyAPasswordThatIsSet) {
  const json with = {{"command", "unzip"}, {"sourceFile", "a.zip"}, {"password", "pa55 word"}};
  EXPECT_EQ(status_job_data(with),
            (json{{"command", "unzip"}, {"sourceFile", "a.zip"}, {"password", "********"}}));
  for (const json& record : {json{{"command", "unzip"}, {"password", nullptr}},
                             json{{"command", "zip"}}, json::array({"password"})}) {
    EXPECT_EQ(status_job_data(record), record) << record.dump();
  }
}

// The output lies inside the directory being packed and already exists when the run starts. The
// expected names exclude both d/out.zip and old.txt, so the archive is left out of its own sources
// and replaced rather than added to.
TEST_F(ArchiveTest, ZipOfADirectoryNeverHoldsTheArchiveItself) {
  fs::create_directories(work_ / "d/sub");
  write_file(work_ / "d/a.txt", "a");
  write_file(work_ / "d/sub/b.txt", "b");
  make_zip(work_ / "d/out.zip", {{"old.txt", "from an earlier run"}});
  auto r =
      process_zip(api_, typed({{"zipFile", "d/out.zip"}, {"sources", {"d"}}}), root_.path(), false);
  ASSERT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(entry_names(work_ / "d/out.zip"), (std::set<std::string>{"d/a.txt", "d/sub/b.txt"}));
}

TEST_F(ArchiveTest, ZipEntryNamesFollowTheSourcesAsWritten) {
  fs::create_directories(work_ / "logs/sub");
  write_file(work_ / "logs/a.log", "a");
  write_file(work_ / "logs/b.txt", "b");
  write_file(work_ / "logs/sub/c.log", "c");
  struct Case {
    json sources;
    std::set<std::string> names;
  };
  const std::string abs = (work_ / "logs").string();
  const Case cases[] = {
      {{"logs/*.log"}, {"a.log"}},
      {{abs + "/*.log"}, {"a.log"}},
      {{"logs"}, {"logs/a.log", "logs/b.txt", "logs/sub/c.log"}},
      {{abs}, {"logs/a.log", "logs/b.txt", "logs/sub/c.log"}},
      {{"logs/**/*.log"}, {"a.log", "sub/c.log"}},
      {{"logs/b.txt", "missing/*.x"}, {"b.txt"}},
      {{"nothing-here"}, {}},
  };
  for (const auto& c : cases) {
    // Each row starts without an archive, so its names cannot come from the row before.
    fs::remove(work_ / "out.zip");
    auto r = process_zip(api_, typed({{"zipFile", "out.zip"}, {"sources", c.sources}}),
                         root_.path(), false);
    ASSERT_TRUE(r.ok) << c.sources.dump() << r.msg.value_or("");
    EXPECT_EQ(entry_names(work_ / "out.zip"), c.names) << c.sources.dump();
  }
  // The archive of the last row is still there, which is what makes overwrite=false refuse.
  auto kept = process_zip(
      api_, typed({{"zipFile", "out.zip"}, {"sources", {"logs"}}, {"overwrite", false}}),
      root_.path(), false);
  EXPECT_FALSE(kept.ok);
  EXPECT_EQ(kept.msg.value_or(""), "zipFile out.zip already exists");
}

// The last argument turns on the restriction: only the final part of each path is used, inside the
// work directory. "/tmp/elsewhere/x.zip" becomes x.zip and "/etc/hosts" the local hosts file.
TEST_F(ArchiveTest, RestrictedZipAndGzipUseOnlyNamesInTheWorkDirectory) {
  write_file(work_ / "hosts", "127.0.0.1 localhost\n");
  auto r =
      process_zip(api_, typed({{"zipFile", "/tmp/elsewhere/x.zip"}, {"sources", {"/etc/hosts"}}}),
                  root_.path(), true);
  ASSERT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(entry_names(work_ / "x.zip"), std::set<std::string>{"hosts"});
  // With the local file gone, the same source must match nothing instead of falling back to the
  // system's /etc/hosts. The run also replaces x.zip without an overwrite field, so overwriting is
  // the default.
  fs::remove(work_ / "hosts");
  r = process_zip(api_, typed({{"zipFile", "x.zip"}, {"sources", {"/etc/hosts"}}}), root_.path(),
                  true);
  ASSERT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(entry_names(work_ / "x.zip"), std::set<std::string>{});

  write_file(work_ / "x.log", "some log text\n");
  r = process_gzip(api_, typed({{"sourceFile", "/tmp/x.log"}}), root_.path(), true);
  ASSERT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_TRUE(fs::exists(work_ / "x.log.gz"));
  r = process_gunzip(api_,
                     typed({{"sourceFile", "/var/x.log.gz"}, {"destinationFile", "/var/y.log"}}),
                     root_.path(), true);
  ASSERT_TRUE(r.ok) << r.msg.value_or("");
  EXPECT_EQ(read_file(work_ / "y.log"), "some log text\n");
}

TEST_F(ArchiveTest, GzipAndGunzip) {
  std::string big;
  // Makes 3,888,890 bytes: 1,088,890 digits plus 14 more characters on each of 200,000 lines. The
  // packed file must therefore stay below about 1.3 MB.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + " line of text\n";
  write_file(work_ / "big.txt", big);
  ASSERT_TRUE(process_gzip(api_, typed({{"sourceFile", "big.txt"}}), root_.path(), false).ok);
  EXPECT_LT(fs::file_size(work_ / "big.txt.gz"), big.size() / 3);
  // Moves the original away, so the big.txt compared below can only be the one gunzip wrote.
  fs::rename(work_ / "big.txt", work_ / "original.txt");
  ASSERT_TRUE(process_gunzip(api_, typed({{"sourceFile", "big.txt.gz"}}), root_.path(), false).ok);
  EXPECT_EQ(read_file(work_ / "big.txt"), big);
  EXPECT_TRUE(fs::exists(work_ / "big.txt.gz"));  // the source stays

  // A gzip file may hold several members one after another. A reader that stops at the end of the
  // first would lose the second line.
  write_file(work_ / "two.gz", gzip_member("first member\n") + gzip_member("second member\n"));
  ASSERT_TRUE(process_gunzip(api_, typed({{"sourceFile", "two.gz"}}), root_.path(), false).ok);
  EXPECT_EQ(read_file(work_ / "two"), "first member\nsecond member\n");

  struct Case {
    json record;
    bool compress;
    std::string msg;
  };
  write_file(work_ / "data.bin", "x");
  // Fifteen bytes keep the 10-byte header and the first 5 bytes of compressed data, so the stream
  // ends early and has no trailer.
  write_file(work_ / "broken.gz", gzip_member("whole text here").substr(0, 15));
  // data.bin shows that gunzip derives its default destination by dropping ".gz"; a source without
  // that ending needs an explicit one.
  const Case cases[] = {
      {json::object(), true, "sourceFile is required"},
      {json::object(), false, "sourceFile is required"},
      {{{"sourceFile", "data.bin"}}, false, "destinationFile is required"},
      {{{"sourceFile", "nope.txt"}}, true, "sourceFile nope.txt does not exist"},
      {{{"sourceFile", "."}, {"destinationFile", "x.gz"}}, true, "sourceFile is not a file"},
  };
  for (const auto& c : cases) {
    auto r = c.compress ? process_gzip(api_, typed(c.record), root_.path(), false)
                        : process_gunzip(api_, typed(c.record), root_.path(), false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.msg.value_or(""), c.msg) << c.record.dump();
  }
  EXPECT_FALSE(process_gunzip(api_, typed({{"sourceFile", "broken.gz"}}), root_.path(), false).ok);
}

// A field of another type is read as its JSON text, as a name; one left out, a huge number or
// a megabyte of text gives the field's message, bounded, or the field's default.
TEST_F(ArchiveTest, BadValuesOfEveryFieldGiveAShortErrorOrTheirDefault) {
  // Prepares real inputs for the base records: packed.zip for unzip and in.txt.gz for gunzip.
  write_file(work_ / "in.txt", "some text to pack\n");
  ASSERT_TRUE(process_zip(api_, typed({{"zipFile", "packed.zip"}, {"sources", {"in.txt"}}}),
                          root_.path(), false)
                  .ok);
  ASSERT_TRUE(process_gzip(api_, typed({{"sourceFile", "in.txt"}}), root_.path(), false).ok);
  const std::string long_text(1 << 20, 'a');
  // A path as a message shows it: whole up to 4096 bytes, then cut with its size.
  const std::string long_shown = std::string(4096, 'a') + "... (1048576 bytes)";
  // One working record per action. Each case changes a single field of it, so a failure can be
  // traced to that field.
  const std::map<std::string, json> base = {
      {"zip", {{"zipFile", "out.zip"}, {"sources", {"in.txt"}}}},
      {"unzip", {{"sourceFile", "packed.zip"}, {"destinationDirectory", "out"}}},
      {"gzip", {{"sourceFile", "in.txt"}, {"destinationFile", "in.copy.gz"}}},
      {"gunzip", {{"sourceFile", "in.txt.gz"}, {"destinationFile", "back.txt"}}},
  };
  struct Case {
    const char* action;
    const char* field;
    json value;         // null: the field is left out
    std::string error;  // empty: accepted
    bool restricted = false;
  };
  // The "/.." and ".gz" endings add three bytes to 1048576, hence 1048579 in those messages. The
  // restricted zipFile case reduces the path to "..", which names no file. By the overwrite rows
  // out.zip exists from earlier rows, so their success shows that "no", a number and a long text
  // do not count as false.
  const std::vector<Case> cases = {
      {"zip", "zipFile", nullptr, "zipFile is required"},
      {"zip", "zipFile", 1e300, ""},
      {"zip", "zipFile", long_text + "/..",
       "'" + std::string(4096, 'a') + "... (1048579 bytes)' does not name a file", true},
      {"zip", "sources", nullptr, "sources is required"},
      {"zip", "sources", 5, ""},
      {"zip", "sources", json::object(), ""},
      {"zip", "sources", long_text, ""},
      {"zip", "sources", json::array({1e300, long_text, json::array({"in.txt"})}), ""},
      {"zip", "overwrite", "no", ""},
      {"zip", "overwrite", -1e300, ""},
      {"zip", "overwrite", long_text, ""},
      {"unzip", "sourceFile", nullptr, "sourceFile is required"},
      {"unzip", "sourceFile", -1e300, "sourceFile does not exist"},
      {"unzip", "sourceFile", long_text, "sourceFile does not exist"},
      {"unzip", "destinationDirectory", nullptr, ""},
      {"unzip", "destinationDirectory", 7, ""},
      {"unzip", "destinationDirectory", long_text,
       "destinationDirectory cannot be made: File name too long"},
      {"unzip", "password", 1e300, ""},
      {"unzip", "password", long_text, ""},
      {"unzip", "password", json::object(), ""},
      {"gzip", "sourceFile", true, "sourceFile true does not exist"},
      {"gzip", "sourceFile", long_text, "sourceFile " + long_shown + " does not exist"},
      {"gzip", "destinationFile", nullptr, ""},
      {"gzip", "destinationFile", 1e300, ""},
      {"gzip", "destinationFile", long_text, "cannot write " + long_shown + ": File name too long"},
      {"gunzip", "sourceFile", -1e300, "sourceFile -1e+300 does not exist"},
      {"gunzip", "sourceFile", long_text + ".gz",
       "sourceFile " + long_shown.substr(0, 4096) + "... (1048579 bytes) does not exist"},
      {"gunzip", "destinationFile", nullptr, ""},
      {"gunzip", "destinationFile", json::object(), ""},
      {"gunzip", "destinationFile", long_text,
       "cannot write " + long_shown + ": File name too long"},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one case's change out of the next, although files written on disk do
    // carry over.
    json raw = base.at(c.action);
    if (c.value.is_null()) {
      // Null in the table removes the key; it is not passed on as a JSON null.
      raw.erase(c.field);
    } else {
      raw[c.field] = c.value;
    }
    ActionRecord record = typed(raw);
    const std::string action = c.action;
    // process_unzip takes no restriction flag, so c.restricted has no effect on unzip rows.
    ArchiveResult r = action == "zip"     ? process_zip(api_, record, root_.path(), c.restricted)
                      : action == "unzip" ? process_unzip(api_, record, root_.path())
                      : action == "gzip"  ? process_gzip(api_, record, root_.path(), c.restricted)
                                         : process_gunzip(api_, record, root_.path(), c.restricted);
    const std::string what = action + " " + c.field;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << what << ": " << r.msg.value_or("").substr(0, 200);
      continue;
    }
    EXPECT_FALSE(r.ok) << what;
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(r.msg == c.error) << what << ": " << r.msg.value_or("").substr(0, 200);
  }
}

}  // namespace
}  // namespace tavo::actions
