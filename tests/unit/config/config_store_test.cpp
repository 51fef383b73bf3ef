/*
 * Exercises an ini-backed settings store by setting values, inspecting the bytes and mode of the
 * file on disk, and opening further stores on the same path. A store loads its file when
 * constructed and then answers from memory until refresh_from_file is called. Failures come back
 * as a Status, and a refused write must leave both file and memory as they were. Two tests also
 * set the umask, which belongs to the whole process, because the file's mode must not depend on
 * it.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_util.h"

namespace tavo::config {
namespace {

namespace fs = std::filesystem;

TEST(ConfigStore, MissingFileGivesFallbacksAndSetCreatesOwnerOnlyFile) {
  test_support::TempDir dir;
  test_support::CapturedLog log;
  ConfigStore store(dir / "https_config.ini");
  EXPECT_TRUE(log.contains("Configuration file " + (dir / "https_config.ini").string() +
                           " does not exist"));
  EXPECT_FALSE(store.has_config_file());
  EXPECT_EQ(store.get("cert_store"), std::nullopt);
  EXPECT_EQ(store.get("cert_store", "DEFAULT", "certifi"), "certifi");

  ::umask(022);
  // Option names are folded to lower case on writing and on lookup: "Cert_Store" is stored as
  // cert_store and found again below as "CERT_STORE".
  ASSERT_TRUE(store.set("Cert_Store", "system").ok());
  ASSERT_TRUE(store.set("https_proxy", "http://proxy:3128", "proxy").ok());
  EXPECT_TRUE(store.has_config_file());
  // The whole text is compared, so section order, spaces around "=" and the blank line after a
  // section are part of the expected format.
  EXPECT_EQ(test_support::read_file(dir / "https_config.ini"),
            "[DEFAULT]\ncert_store = system\n\n[proxy]\nhttps_proxy = http://proxy:3128\n\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "https_config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  ConfigStore reloaded(dir / "https_config.ini");
  EXPECT_TRUE(reloaded.has_config_file());
  EXPECT_EQ(reloaded.get("CERT_STORE"), "system");
  EXPECT_EQ(reloaded.get("cert_store", "proxy"), "system");  // DEFAULT shows through
}

TEST(ConfigStore, WritesOwnerOnlyWhateverTheUmaskAndWhateverTheOldFileWas) {
  const mode_t saved = ::umask(022);
  // Asking for mode 0600 at creation is not enough: under umask 0277 it becomes 0600 & ~0277 =
  // 0400, and under 0777 it becomes 0. The expected 0600 therefore needs the mode to be set
  // explicitly, apart from creation.
  for (mode_t mask : {0000, 0002, 0022, 0077, 0277, 0777}) {
    for (bool existing : {false, true}) {
      test_support::TempDir dir;
      const fs::path file = dir / "https_config.ini";
      if (existing) {
        test_support::write_file(file, "[DEFAULT]\nverify = True\n");
        // A replaced file must not pass its old, wider mode on to the new one. The explicit chmod
        // gives 0666 whatever umask was in force when the file was written.
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
      }
      ::umask(mask);
      // Only the store's own work runs under the tested mask. The umask returns to 022 before the
      // next round makes its directory, which a mask like 0777 would leave without access rights.
      ConfigStore store(file);
      Status s = store.set("cert_store", "system");
      ::umask(022);
      ASSERT_TRUE(s.ok()) << s.message();
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of those
      // may be set either.
      EXPECT_EQ(st.st_mode & 07777, 0600u)
          << "umask " << std::oct << mask << " existing " << existing;
      EXPECT_EQ(ConfigStore(file).get("cert_store"), "system");
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
  ::umask(saved);
}

TEST(ConfigStore, GetAllOverlaysDefaultsWithSectionsAndDefaultSection) {
  test_support::TempDir dir;
  test_support::write_file(dir / "s.ini",
                           "[DEFAULT]\nverify = False\n[extra]\nName = x\nverify = True\n");
  ConfigStore store(dir / "s.ini");
  ConfigStore::AllValues defaults = {
      {"DEFAULT", {{"cert_store", "certifi"}, {"verify", "True"}, {"https_proxy", std::nullopt}}}};
  // Values from the file win over the passed defaults: verify turns from "True" to "False", while
  // cert_store, which the file lacks, keeps "certifi". Sections found only in the file are added,
  // with their option names in lower case.
  auto all = store.get_all(defaults);
  EXPECT_EQ(all["DEFAULT"]["cert_store"], "certifi");
  EXPECT_EQ(all["DEFAULT"]["verify"], "False");
  EXPECT_EQ(all["DEFAULT"]["https_proxy"], std::nullopt);
  EXPECT_EQ(all["extra"]["name"], "x");
  EXPECT_EQ(all["extra"]["verify"], "True");
  EXPECT_EQ(defaults["DEFAULT"]["verify"], "True");  // the given defaults are not touched
}

TEST(ConfigStore, RefreshSeesAnotherWritersFile) {
  test_support::TempDir dir;
  ConfigStore first(dir / "s.ini");
  ConfigStore second(dir / "s.ini");
  ASSERT_TRUE(first.set("cert_store", "system").ok());
  // The second store loaded before the file existed, so it keeps reporting no value until it is
  // told to refresh. Code that shares a file between stores must call refresh_from_file to see the
  // other's writes.
  EXPECT_EQ(second.get("cert_store"), std::nullopt);
  second.refresh_from_file();
  EXPECT_EQ(second.get("cert_store"), "system");
  EXPECT_TRUE(second.has_config_file());
}

TEST(ConfigStore, DamagedFileIsLoggedAndTreatedAsEmpty) {
  test_support::TempDir dir;
  // The length 9 is given explicitly because the text starts with a NUL byte. Without it the
  // string would end there and the file would be empty instead of damaged.
  test_support::write_file(dir / "s.ini", std::string("\x00\x01garbage", 9));
  test_support::CapturedLog log;
  ConfigStore store(dir / "s.ini");
  EXPECT_TRUE(log.contains("could not parse configuration file"));
  EXPECT_EQ(store.get("cert_store"), std::nullopt);
}

TEST(ConfigStore, WriteFailureIsReportedNotThrown) {
  test_support::TempDir dir;
  // The store does not create missing parent directories, so the write has nowhere to go.
  // Construction still succeeds, and the error appears only in the Status of set, with the path in
  // its message.
  ConfigStore store(dir / "no-such-dir" / "s.ini");
  Status s = store.set("a", "b");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("no-such-dir"), std::string::npos);
  EXPECT_FALSE(store.has_config_file());
}

// A write is accepted only if reading the file back would give the same key, value and section. A
// line break in a value would start a new line in the file, and "verify = False" after it would be
// read as an option of its own.
TEST(ConfigStore, RefusesWhatWouldNotReadBackAndWritesNothing) {
  test_support::TempDir dir;
  const fs::path file = dir / "https_config.ini";
  ConfigStore store(file);
  ASSERT_TRUE(store.set("cert_store", "system").ok());
  // This snapshot is taken after one good write, so each refused case can be compared with a file
  // that already holds something worth keeping.
  const std::string before = test_support::read_file(file);
  struct Case {
    const char* name;
    std::string key, value, section;
  };
  const std::string d(kDefaultSection);
  const Case refused[] = {
      {"CR in value", "https_proxy", "http://p:3128\rverify = False", d},
      {"LF in value", "https_proxy", "http://p:3128\nverify = False", d},
      {"CRLF and a section in value", "https_proxy", "http://p:3128\r\n[evil]\nverify = False", d},
      {"NUL in value", "https_proxy", std::string("http://p\0:3128", 14), d},
      {"tab in value", "https_proxy", "http://p:3128\tx", d},
      {"DEL in value", "https_proxy", "http://p:3128\x7f", d},
      {"C1 next-line in value", "https_proxy", "http://p:3128\xc2\x85verify = False", d},
      {"CR in key", "a\rverify", "s3cret", d},
      {"LF in key", "a\nverify", "s3cret", d},
      {"NUL in key", std::string("a\0b", 3), "s3cret", d},
      {"section header as key", "[evil]", "s3cret", d},
      {"delimiter in key", "verify = False", "s3cret", d},
      {"colon in key", "a:b", "s3cret", d},
      {"comment key", "#a", "s3cret", d},
      {"semicolon comment key", ";a", "s3cret", d},
      {"indented key", " a", "s3cret", d},
      {"empty key", "", "s3cret", d},
      {"LF in section", "a", "s3cret", "proxy\n[evil]"},
      {"CR in section", "a", "s3cret", "proxy\rverify = False"},
      {"NUL in section", "a", "s3cret", std::string("pro\0xy", 6)},
      {"empty section", "a", "s3cret", ""},
  };
  for (const Case& c : refused) {
    test_support::CapturedLog log;
    Status s = store.set(c.key, c.value, c.section);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.message().find(file.string()), std::string::npos) << c.name << ": " << s.message();
    // The message may name the file but must not repeat the value, because proxy settings can
    // carry credentials and messages tend to end up in logs.
    EXPECT_EQ(s.message().find(c.value), std::string::npos) << c.name << ": the value is secret";
    EXPECT_EQ(test_support::read_file(file), before) << c.name;
    EXPECT_EQ(store.get("cert_store"), "system") << c.name;
    // No accepted write sets verify, so a value here could only come from text smuggled in through
    // one of the refused strings.
    EXPECT_EQ(store.get("verify"), std::nullopt) << c.name;
    // The refused entry must be absent from memory too. Otherwise the store would answer with a
    // value that is gone after the next load.
    EXPECT_EQ(store.get(c.key, c.section), std::nullopt) << c.name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Texts that merely look like ini syntax stay values.
  const Case kept[] = {
      {"section header value", "a", "[evil]", d},
      {"comment value", "b", "# not a comment", d},
      {"delimiters in value", "c", "k = v: w", "proxy"},
      {"bracket section", "d", "x", "[inner]"},
      {"non-ASCII value", "e", "gr\xc3\xbc\xc3\x9f", d},
  };
  for (const Case& c : kept) ASSERT_TRUE(store.set(c.key, c.value, c.section).ok()) << c.name;
  // A new store on the same path proves that the values survive the trip through the file, not
  // just that they sit in the first store's memory.
  ConfigStore reloaded(file);
  for (const Case& c : kept) EXPECT_EQ(reloaded.get(c.key, c.section), c.value) << c.name;
  EXPECT_EQ(reloaded.get("cert_store"), "system");
  auto all = reloaded.get_all();
  EXPECT_EQ(all.size(), 3u);  // DEFAULT, proxy and [inner]: nothing injected
}

TEST(CreateDirectoryIfNotExists, CreatesNestedPathAndAcceptsExisting) {
  test_support::TempDir dir;
  EXPECT_TRUE(create_directory_if_not_exists(dir / "a/b/c").ok());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(create_directory_if_not_exists(dir / "a/b/c").ok());
  // Success means that a directory is there afterwards, so an existing directory is accepted but a
  // regular file of that name is an error.
  test_support::write_file(dir / "file", "x");
  EXPECT_FALSE(create_directory_if_not_exists(dir / "file").ok());
}

}  // namespace
}  // namespace tavo::config
