/*
 * Drives the Linux and macOS update functions against a fake environment whose download, announce
 * and run hooks append to one event list, so a test can tell how far an update got and in which
 * order. The download hook writes the served bytes into the work directory and hands their file
 * name back in its result; the run hook only keeps the argument vector, so no package tool starts.
 * Refusals are read from the record, which the update functions fill in place. The signature check
 * is also called directly on the fixture files, without the fixture class.
 */
#include "actions/self_update.h"

#include <gtest/gtest.h>

#include "actions/pgp_signature.h"
#include "support/api_test_support.h"
#include "support/test_util.h"

namespace tavo::actions {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

fs::path fixture(const std::string& name) { return test_support::fixtures_dir() / "pgp" / name; }

// Records what the update reached: the download it asked for, the announcement and the
// installer start, in order.
class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest()
      : transport_(std::make_shared<test_support::FakeTransport>([](const net::HttpRequest&) {
          return test_support::ok_result({.status = 200, .body = "{}"});
        })),
        api_(json{{"serverHost", "https://api.example.org"},
                  {"org_uuid", "o"},
                  {"agent_uuid", "a"},
                  {"agent_root_directory", root_.path().string()}},
             json::object(), {.transport = transport_}) {
    fs::create_directories(work());
    env_.work_directory = work();
    env_.linux_package_tool = "dpkg";
    env_.dpkg = "/usr/bin/dpkg";
    env_.rpm = "/usr/bin/rpm";
    env_.installer = "/usr/sbin/installer";
    // The hooks capture this and read served_, served_name_ and download_msg_ when they are
    // called, so a test can change those members after construction and even between two updates.
    env_.download = [this](const ActionRecord& record) {
      events_.push_back("download");
      downloads_.push_back(record.json);
      // An empty served_ stands for a failed download. With download_msg_ empty too the result
      // carries no message, and the update has to supply its own text.
      if (!served_) return ActionResult{.ok = false, .msg = download_msg_};
      write_file(work() / served_name_, *served_);
      // The result reports the name the file got on disk. The request does not name one, so this
      // is where the served name comes back to the update.
      json result = {{"filename_after_download", served_name_}, {"download_ok", true}};
      return ActionResult{.ok = true, .data = {{"download_results", json::array({result})}}};
    };
    env_.announce = [this](const json& ready) {
      events_.push_back("announce");
      announced_.push_back(ready);
    };
    env_.run = [this](const std::vector<std::string>& argv, const ActionRecord&) {
      events_.push_back("run");
      // Only the last command is kept, and it is not cleared between cases; the event list is what
      // shows whether a run happened at all.
      argv_ = argv;
      return ExecuteResult{.ok = true, .return_code = 0};
    };
  }

  fs::path work() const { return root_ / "work" / "1"; }

  // The checksum the tests pass, "0123abcd", is shorter than a SHA-1 value and does not belong to
  // the served bytes. Updates still succeed with it, because comparing the checksum is part of the
  // download, and the fake download does not do it.
  json update_record(const std::string& checksum, const std::string& params = "") {
    return {{"arg1", "https://files.example.org/tavo-agent_2.0_amd64.deb"},
            {"arg2", checksum},
            {"arg3", params}};
  }

  // Members are initialised in this order, and the initialiser of api_ reads root_ and transport_,
  // so both must stay declared above it.
  TempDir root_;
  std::shared_ptr<test_support::FakeTransport> transport_;
  net::TavoApiService api_;
  UpdateEnvironment env_;
  std::optional<std::string> served_ = "package bytes";
  // A server-chosen name that a shell would read as two commands.
  std::string served_name_ = "x.deb; touch pwned";
  std::optional<std::string> download_msg_;
  std::vector<std::string> events_;
  std::vector<json> downloads_, announced_;
  std::vector<std::string> argv_;
};

TEST_F(SelfUpdateTest, RefusesBeforeAnyDownloadWhatCannotBeChecked) {
  // The rows also fix the order of the checks. A missing or blank checksum gives code 3 even when
  // a key and a signature are present, so it is tested first. With a key set, an absent and an
  // empty signature are refused alike with code 4. An unreadable key comes with empty key text and
  // is still refused, so it does not count as a deployment without a key.
  struct Case {
    std::string checksum;
    std::string key;  // armoured installer key of the deployment
    bool key_unreadable;
    std::optional<std::string> signature;
    int return_code;
    std::string msg;
  } cases[] = {
      {"", "", false, std::nullopt, 3, kNoChecksumRefusal},
      {"  ", "", false, std::nullopt, 3, kNoChecksumRefusal},
      {"", read_file(fixture("installer_key.asc")), false, "sig", 3, kNoChecksumRefusal},
      {"abc", read_file(fixture("installer_key.asc")), false, std::nullopt, 4, kNoSignatureRefusal},
      {"abc", read_file(fixture("installer_key.asc")), false, "", 4, kNoSignatureRefusal},
      {"abc", "", true, "sig", 4,
       "Agent update refused: the installer key of this deployment is not readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    events_.clear();
    env_.installer_pgp_key = c.key;
    env_.installer_pgp_key_unreadable = c.key_unreadable;
    json record = update_record(c.checksum);
    if (c.signature) record["pgp_signature"] = *c.signature;
    EXPECT_FALSE(process_linux_service_update(api_, record, root_.path(), env_));
    // An empty list means that not even the download was asked for.
    EXPECT_EQ(events_, std::vector<std::string>{});
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["returnCode"], c.return_code);
    EXPECT_EQ(record["msg"], c.msg);
  }
}

TEST_F(SelfUpdateTest, AFailedDownloadStopsBeforeTheAnnouncement) {
  served_.reset();
  json record = update_record("0123abcd");
  EXPECT_FALSE(process_linux_service_update(api_, record, root_.path(), env_));
  EXPECT_EQ(events_, std::vector<std::string>{"download"});
  EXPECT_EQ(record["returnCode"], 3);
  EXPECT_EQ(record["msg"], "Unable to download agent");

  // The download asked for one sha1-checked source into the work directory.
  const json& entry = downloads_.at(0)["downloads"].at(0);
  EXPECT_EQ(entry["checksum_algorithm"], "sha1");
  EXPECT_EQ(entry["checksum"], "0123abcd");
  EXPECT_EQ(entry["sources"].at(0)["url"], record["arg1"]);
  // The request leaves the file name open, so the name under which the file lands is the server's
  // choice.
  EXPECT_FALSE(entry.contains("filename_after_download"));
  EXPECT_EQ(downloads_.at(0)["destinationDirectory"], work().string());

  events_.clear();
  // A message from the download replaces the default text, and a returnCode already in the record
  // is kept: 7 stays 7, while the record above, which had none, got 3. The record is built anew so
  // that nothing from the first attempt carries over.
  download_msg_ = "download failed with http statuscode 404 Not Found";
  record = update_record("0123abcd");
  record["returnCode"] = 7;
  EXPECT_FALSE(process_linux_service_update(api_, record, root_.path(), env_));
  EXPECT_EQ(record["returnCode"], 7);
  EXPECT_EQ(record["msg"], *download_msg_);
}

TEST_F(SelfUpdateTest, InstallsWithTheFamilysToolByPathAfterTheAnnouncement) {
  const std::string deb = (work() / "tavo-agent-update.deb").string();
  const std::string rpm = (work() / "tavo-agent-update.rpm").string();
  // Extra parameters are split at blanks and go between the tool and its install option. The two
  // spaces in "--force-confold  --root=/tmp/r" yield two arguments and no empty one between them.
  // The tool path comes from the environment and the file extension follows the family.
  struct Case {
    std::string family;
    std::string params;
    std::vector<std::string> argv;
  } cases[] = {
      {"dpkg", "", {"/usr/bin/dpkg", "-i", deb}},
      {"dpkg",
       "--force-confold  --root=/tmp/r",
       {"/usr/bin/dpkg", "--force-confold", "--root=/tmp/r", "-i", deb}},
      {"rpm", "--nodeps", {"/usr/bin/rpm", "--nodeps", "-Uvh", rpm}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + " " + c.params);
    events_.clear();
    // Cleared so that at(0) below is the announcement of this case and not of an earlier one.
    announced_.clear();
    env_.linux_package_tool = c.family;
    json record = update_record("0123abcd", c.params);
    // A copy to compare with afterwards: the success fields go into the announced JSON only, and
    // the caller's record must come back unchanged.
    const json before = record;
    EXPECT_TRUE(process_linux_service_update(api_, record, root_.path(), env_));
    EXPECT_EQ(events_, (std::vector<std::string>{"download", "announce", "run"}));
    // In both families the package is the last argument, which is why back() can be read as a file
    // below.
    EXPECT_EQ(argv_, c.argv);
    // The installer carries the agent's own name; the served one is gone.
    EXPECT_EQ(read_file(argv_.back()), "package bytes");
    EXPECT_FALSE(fs::exists(work() / served_name_));
    json ready = announced_.at(0);
    EXPECT_EQ(ready["ok"], true);
    EXPECT_EQ(ready["returnCode"], 0);
    EXPECT_EQ(ready["msg"], "Agent downloaded, ready to install");
    EXPECT_EQ(record, before);  // a started update writes no result
  }
}

TEST_F(SelfUpdateTest, AnUnknownLinuxFamilyInstallsNothing) {
  env_.linux_package_tool = "";
  json record = update_record("0123abcd");
  EXPECT_FALSE(process_linux_service_update(api_, record, root_.path(), env_));
  // The family is judged only after the download, but before the announcement, so nobody is told
  // of an install that cannot start.
  EXPECT_EQ(events_, std::vector<std::string>{"download"});
}

// The fixture leaves linux_package_tool at "dpkg", and that has no effect here: the macOS path
// uses env_.installer and gives the package a .pkg extension.
TEST_F(SelfUpdateTest, MacOsRunsTheInstallerOnThePackage) {
  json record = update_record("0123abcd");
  EXPECT_TRUE(process_mac_os_service_update(api_, record, root_.path(), env_));
  EXPECT_EQ(events_, (std::vector<std::string>{"download", "announce", "run"}));
  EXPECT_EQ(argv_, (std::vector<std::string>{"/usr/sbin/installer", "-pkg",
                                             (work() / "tavo-agent-update.pkg").string(), "-target",
                                             "/"}));
}

TEST_F(SelfUpdateTest, WithAnInstallerKeyOnlyAValidSignatureInstalls) {
  served_ = read_file(fixture("installer.bin"));
  env_.installer_pgp_key = read_file(fixture("installer_key.asc"));
  // All three signatures are checked against the same served bytes and key. The second one was
  // made over other content and the third with another key, so each breaks one half of what a
  // valid signature proves.
  struct Case {
    std::string signature_file;
    bool installed;
  } cases[] = {
      {"installer.bin.asc", true},
      {"other_content.asc", false},
      {"installer.bin.other_key.asc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature_file);
    events_.clear();
    json record = update_record("0123abcd");
    record["pgp_signature"] = read_file(fixture(c.signature_file));
    EXPECT_EQ(process_linux_service_update(api_, record, root_.path(), env_), c.installed);
    if (c.installed) {
      EXPECT_EQ(events_, (std::vector<std::string>{"download", "announce", "run"}));
    } else {
      // The signature covers the file's bytes, so the download has to come first; a mismatch then
      // ends the update before the announcement, and the downloaded file is removed.
      EXPECT_EQ(events_, std::vector<std::string>{"download"});
      EXPECT_EQ(record["returnCode"], 4);
      EXPECT_EQ(record["error_code"], "ACTION_SIGNATURE_VERIFICATION_FAILED");
      EXPECT_EQ(record["msg"], kBadSignatureRefusal);
      EXPECT_FALSE(fs::exists(work() / served_name_));
    }
  }
}

TEST(PgpSignatureTest, AcceptsOnlyASignatureOfTheseBytesByTheKey) {
  const std::string key = read_file(fixture("installer_key.asc"));
  const fs::path file = fixture("installer.bin");
  // The first row is the valid one, and each later row changes a single input of it: the
  // signature, the key or the file. Unusable input, such as a text that is no key, an empty
  // signature or a missing file, must give false and not an exception.
  struct Case {
    std::string signature;
    std::string key;
    fs::path file;
    bool valid;
  } cases[] = {
      {read_file(fixture("installer.bin.asc")), key, file, true},
      {read_file(fixture("other_content.asc")), key, file, false},
      {read_file(fixture("installer.bin.other_key.asc")), key, file, false},
      {"-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n", key, file, false},
      {read_file(fixture("installer.bin.asc")), "not a key", file, false},
      {read_file(fixture("installer.bin.asc")), "", file, false},
      {"", key, file, false},
      {read_file(fixture("installer.bin.asc")), key, fixture("missing.bin"), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Most rows share their file and key, so the index is what identifies a failing one.
    SCOPED_TRACE(i);
    EXPECT_EQ(verify_pgp_signature(cases[i].file, cases[i].signature, cases[i].key),
              cases[i].valid);
  }
}

}  // namespace
}  // namespace tavo::actions
