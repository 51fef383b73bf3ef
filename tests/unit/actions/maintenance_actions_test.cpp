/*
 * Exercises the actions that remove a job's directory, change the certificate store and read
 * BitLocker protectors. Cleanup works on a real tree with the process standing inside it, since
 * the job's id and the current directory together decide what may be removed. The certificate
 * store tests check the result and also https_config.ini on disk, which a refused value must leave
 * alone. BitLocker output is parsed from text, while the action itself is only checked for its
 * refusal.
 */
#include "actions/maintenance_actions.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tavo::actions {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Goes through the real parser, so the typed fields of the record are derived from the JSON and
// not set by hand.
ActionRecord record_of(json fields) {
  auto record = parse_action_record(std::move(fields));
  EXPECT_TRUE(record.ok()) << record.message();
  return *record;
}

// Job 12 has nested content and is the one to clean up; job 13 and monitoring are neighbours that
// have to survive each test.
class CleanupTest : public ::testing::Test {
 protected:
  CleanupTest() : previous_(fs::current_path()) {
    for (const char* dir : {"work/12/sub", "work/13", "work/monitoring"}) {
      fs::create_directories(root_ / dir);
    }
    write_file(root_ / "work/12/sub/out.txt", "x");
    write_file(root_ / "work/13/keep.txt", "x");
    // A link out of the job's directory: its target must survive.
    fs::create_symlink(root_ / "work/13", root_ / "work/12/link");
  }
  // The current directory belongs to the whole process. This body runs before the members are
  // destroyed, so the process has left the tree by the time root_ ends.
  ~CleanupTest() override { fs::current_path(previous_); }

  TempDir root_;
  fs::path previous_;
};

TEST_F(CleanupTest, RemovesTheJobsOwnDirectoryAndStaysInItsParent) {
  // Cleanup starts inside the directory that it removes, so it has to move to the parent.
  // Otherwise the process would be left in a directory that no longer exists.
  fs::current_path(root_ / "work/12");
  ActionResult r =
      process_cleanup(record_of({{"jobTaskHardwareId", 12}}), root_.path(), fs::current_path());
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(fs::exists(root_ / "work/12"));
  // The system reports the current directory with links resolved, so the expected path has to be
  // resolved too.
  EXPECT_EQ(fs::current_path(), fs::canonical(root_ / "work"));
  // The link in work/12 leads here: removal must take away the link itself and not follow it.
  EXPECT_EQ(read_file(root_ / "work/13/keep.txt"), "x");
}

TEST_F(CleanupTest, RefusesEveryDirectoryButTheJobsOwn) {
  struct Case {
    int id;
    std::string cwd;
  } cases[] = {
      {12, "work"},             // the shared work root
      {12, "work/13"},          // another job's directory
      {12, "work/monitoring"},  // the background directory
      {12, "work/12/sub"},      // below its own
      {0, "work/monitoring"},   // no job of its own
      {12, ""},                 // the agent root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    fs::current_path(root_ / c.cwd);
    ActionResult r =
        process_cleanup(record_of({{"jobTaskHardwareId", c.id}}), root_.path(), fs::current_path());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.msg.value_or("").find("cleanup refused"), std::string::npos);
    EXPECT_TRUE(fs::exists(root_ / c.cwd));
    // A refusal must not fall back to the directory that the id names: work/12 stays as well,
    // although the id is 12 in all rows but one.
    EXPECT_TRUE(fs::exists(root_ / "work/12/sub/out.txt"));
    EXPECT_TRUE(fs::exists(root_ / "work/13/keep.txt"));
  }
}

TEST(ChangeCertStoreTest, SelectsOrTogglesTheKnownStores) {
  struct Case {
    // A null cert_store below means that the key is left out, and the action then toggles between
    // the two stores. A name selects that store, even if it is already set. Without a settings
    // file the previous store counts as certifi, so the toggle gives system.
    std::optional<std::string> file_value;  // absent: no settings file
    json cert_store;
    std::string previous, now;
  } cases[] = {
      {std::nullopt, nullptr, "certifi", "system"}, {"system", nullptr, "system", "certifi"},
      {"system", "system", "system", "system"},     {"certifi", "system", "certifi", "system"},
      {"system", "certifi", "system", "certifi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert_store.dump());
    TempDir root;
    if (c.file_value)
      write_file(root / "https_config.ini", "[DEFAULT]\ncert_store = " + *c.file_value + "\n");
    json fields = {{"command", "change_cert_store"}};
    if (!c.cert_store.is_null()) fields["cert_store"] = c.cert_store;
    ActionResult r = process_change_cert_store(record_of(fields), root.path());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_EQ(r.msg, "Certificate store changed from '" + c.previous + "' to '" + c.now + "'");
    EXPECT_EQ(r.data, json({{"previous_cert_store", c.previous}, {"new_cert_store", c.now}}));
    // Read back from disk, because the result alone does not show that the choice was stored. In
    // the first row the file also has to be created.
    EXPECT_NE(read_file(root / "https_config.ini").find("cert_store = " + c.now),
              std::string::npos);
  }
}

TEST(ChangeCertStoreTest, RefusesAnUnknownStoreAndWritesNothing) {
  // Names are matched exactly, so "System" with a capital is refused like a path, an empty text or
  // a number.
  for (json name : {json("System"), json("/etc/ssl/evil.pem"), json(""), json(1)}) {
    SCOPED_TRACE(name.dump());
    for (bool with_file : {false, true}) {
      TempDir root;
      const std::string original = "[DEFAULT]\ncert_store = certifi\n";
      if (with_file) write_file(root / "https_config.ini", original);
      ActionResult r = process_change_cert_store(
          record_of({{"command", "change_cert_store"}, {"cert_store", name}}), root.path());
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.return_code, 1);
      EXPECT_EQ(r.error_code, "EXCEPTION");
      // Searching backwards from position 0 can only match at the start, so this tests the prefix.
      EXPECT_EQ(r.msg.value_or("").rfind("Error changing certificate store: ", 0), 0u);
      if (with_file) {
        EXPECT_EQ(read_file(root / "https_config.ini"), original);
      } else {
        EXPECT_FALSE(fs::exists(root / "https_config.ini"));
      }
    }
  }
}

TEST(ChangeCertStoreTest, BadValuesGiveAShortErrorAndWriteNothing) {
  const std::string long_text(1 << 20, 'a');
  struct Case {
    json value;
    std::string shown;  // as the message shows it
  };
  // Values are shown as their JSON, but a text appears without its quotes. The long one therefore
  // counts 1048576 bytes, with 64 letters before the cut.
  const std::vector<Case> cases = {
      {true, "true"},
      {1e300, "1e+300"},
      {-1, "-1"},
      {json::array({"system"}), "[\"system\"]"},
      {json::object({{"store", "system"}}), "{\"store\":\"system\"}"},
      {long_text, std::string(64, 'a') + "... (1048576 bytes)"},
  };
  for (const auto& c : cases) {
    TempDir root;
    ActionResult r = process_change_cert_store(
        record_of({{"command", "change_cert_store"}, {"cert_store", c.value}}), root.path());
    EXPECT_FALSE(r.ok) << c.shown;
    const std::string expected = "Error changing certificate store: unknown certificate store '" +
                                 c.shown + "' (known: 'system', 'certifi')";
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(r.msg == expected) << r.msg.value_or("").substr(0, 200);
    EXPECT_FALSE(fs::exists(root / "https_config.ini")) << c.shown;
  }
}

std::string bitlocker_fixture(const std::string& name) {
  return read_file(test_support::fixtures_dir() / "bitlocker" / name);
}

TEST(BitlockerParseTest, FindsTheProtectorsAndTheirRecoveryPasswords) {
  struct Case {
    std::string fixture;
    // In en_password_first.txt the password ends up in an entry with the id "unknown", and the id
    // makes a second entry without a password.
    json protectors;
  } cases[] = {
      // The password announced after the TPM's id lands on the TPM protector.
      {"de_tpm_first.txt",
       json::array(
           {{{"id", "{4E2A3B1C-0D9F-4A7E-8B61-2C5D7E9F0A11}"},
             {"recovery_password", "123456-234567-345678-456789-567890-678901-789012-890123"}}})},
      {"en_password_first.txt",
       json::array(
           {{{"id", "unknown"},
             {"recovery_password", "111111-222222-333333-444444-555555-666666-777777-888888"}},
            {{"id", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"}}})},
      {"no_id.txt", json::array({{{"id", "unknown"},
                                  {"recovery_password",
                                   "999999-888888-777777-666666-555555-444444-333333-222222"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(protectors_json(parse_bitlocker_output(bitlocker_fixture(c.fixture))), c.protectors);
  }
  // Keys that the output does not give are left out: here there is no recovery_password, and in
  // the entries above no type.
  std::string typed = "ID: {X}\nType: Numerical Password\n";
  EXPECT_EQ(protectors_json(parse_bitlocker_output(typed)),
            json::array({{{"id", "{X}"}, {"type", "Numerical Password"}}}));
}

TEST(BitlockerParseTest, ReadFailsCleanlyOffWindows) {
  // The work directory does not exist either, yet the error has to be the one about the platform.
  ActionResult r =
      process_read_bitlocker(record_of({{"command", "readbitlocker"}}), "/nonexistent");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.return_code, 1);
  EXPECT_EQ(r.msg, "BitLocker is only available on Windows");
}

}  // namespace
}  // namespace tavo::actions
