/*
 * Follows a downloaded connection file from its name on disk to the credentials the agent uses.
 * Test data is built as ini text, optionally zlib-compressed and Base32-encoded, then written to a
 * temporary root and read through get_config_with_key or get_config. Two kinds of failure are kept
 * apart: unusable content is logged and gives absent values, while a wrong checksum or a server
 * outside the stated domain also sets rejected and reports status 99. That report goes to a
 * process-wide handler if one is set; without one the process ends.
 */
#include "config/connection_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <thread>

#include "common/encoding.h"
#include "config/deployment.h"
#include "support/connection_values.h"
#include "support/test_util.h"

namespace tavo::config {
namespace {

// Differs from the key that encrypt_connection_value uses by default, so values encrypted with it
// cannot be decrypted under the default deployment settings.
constexpr char kOtherKey[] = "AAECAwQFBgcICQoLDA0ODw==";
constexpr char kOrg[] = "3f1c9a2e-8d44-4b7a-9c1e-5a6b7c8d9e0f";
// Contains ";", "=" and "#", which have a meaning in ini text, to show that the decrypted password
// comes back whole. It is also searched for in logs, where it must not appear.
constexpr char kPassword[] = "s3cr3t;pass=word#1";

// The defaults form a file that passes all checks, and a test spoils one field to reach one
// failure. The members are initialised once, so changing domain later leaves checksum at its old
// value. Changing api_server or ws_server does not affect the checksum, which covers only the
// domain and the two credentials.
struct ConnectionFile {
  std::string api_server = "api.example.com";
  std::string ws_server = "ws.example.com";
  std::string domain = "example.com";
  std::string init1e = test_support::encrypt_connection_value(kOrg);
  std::string init2e = test_support::encrypt_connection_value(kPassword);
  // The hash is taken over the decrypted credentials, joined without separators after the domain,
  // not over the encrypted texts that stand in the file.
  std::string checksum = sha256_hex(std::string("example.com") + kOrg + kPassword);
  std::string key = "30770201010420aabbcc";

  // Builds the text from the current members at each call, so fields must be changed before
  // calling it.
  std::string plain() const {
    return "[Server]\napi_server = " + api_server + "\nws_server = " + ws_server +
           "\ndomain = " + domain + "\ninit1e = " + init1e + "\ninit2e = " + init2e +
           "\nchecksum = " + checksum + "\nkey = " + key + "\n";
  }
};

std::string pack(const std::string& text) {
  // compressBound gives the worst-case size that compress needs as room. compress then sets size
  // to the bytes really used, and the resize below drops the unused zeros, which would otherwise
  // be encoded as well.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
           text.size());
  out.resize(size);
  return base32_encode(out);
}

std::string wrap_lower(const std::string& packed, size_t width, const std::string& eol) {
  std::string out;
  // substr shortens the last piece by itself, so the length need not be a multiple of width: 25
  // characters at width 10 give lines of 10, 10 and 5. The line end is added after the last piece
  // too.
  for (size_t i = 0; i < packed.size(); i += width) out += packed.substr(i, width) + eol;
  return to_lower(out);
}

class ConnectionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording the status replaces the default of ending the process, which would take the whole
    // test run with it.
    set_connection_file_rejection_handler([this](int status) { exits_.push_back(status); });
  }
  // The handler holds a pointer to this fixture and is stored process-wide, so it must be removed
  // before the fixture is destroyed.
  void TearDown() override { set_connection_file_rejection_handler(nullptr); }

  void write(const std::string& content, const std::string& name = "TAVO_Agent_Config.ini") {
    test_support::write_file(root_ / name, content);
  }

  test_support::TempDir root_;
  std::vector<int> exits_;
};

// One field left set is enough to fail. Callers must not be able to use part of a file that was
// not accepted as a whole.
void expect_all_absent(const ConnectionConfigWithKey& c) {
  EXPECT_FALSE(c.server_host || c.username || c.password || c.ws_server || c.domain || c.join_key);
}

TEST_F(ConnectionFileTest, PlainFileGivesServersAndDecryptedCredentials) {
  ConnectionFile file;
  file.checksum = to_upper(file.checksum);  // compared without regard to case
  write(file.plain());
  auto config = get_config_with_key(root_.path());
  EXPECT_EQ(config.server_host, "https://api.example.com");
  EXPECT_EQ(config.username, kOrg);
  EXPECT_EQ(config.password, kPassword);
  EXPECT_EQ(config.ws_server, "ws.example.com");
  EXPECT_EQ(config.join_key, "30770201010420aabbcc");
  ConnectionConfig short_form = get_config(root_.path());
  EXPECT_EQ(short_form.username, kOrg);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ConnectionFileTest, FileNamesAreTriedInOrder) {
  EXPECT_EQ(get_config_filename(root_.path()), std::nullopt);
  EXPECT_FALSE(has_config_file(root_.path()));
  // The names are created in another order than the expected one, so neither creation order nor a
  // directory listing can produce the right result by chance. Two pairs differ only in case, which
  // needs a case-sensitive file system.
  for (const char* name :
       {"server.ini.txt", "tavo_agent_config.ini.txt", "server.ini", "TAVO_Agent_Config.ini.txt",
        "tavo_agent_config.ini", "TAVO_Agent_Config.ini"}) {
    write("x", name);
  }
  std::vector<std::string> seen;
  // Removing the name just returned uncovers the next in rank. The loop ends when no known name is
  // left and the lookup gives nullopt.
  while (auto name = get_config_filename(root_.path())) {
    seen.push_back(*name);
    std::filesystem::remove(root_ / *name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"TAVO_Agent_Config.ini", "tavo_agent_config.ini",
                                            "server.ini", "TAVO_Agent_Config.ini.txt",
                                            "tavo_agent_config.ini.txt", "server.ini.txt"}));
}

TEST_F(ConnectionFileTest, PackedFormsReadLikeThePlainOne) {
  ConnectionFile file;
  std::string packed = pack(file.plain());
  // Line length, line ending, letter case and blanks around the text must not matter. Width 10
  // also cuts through the 8-character groups of Base32, so whitespace has to be removed before
  // decoding, not line by line.
  for (const std::string& content :
       {packed, packed + "\n", wrap_lower(packed, 64, "\n"), wrap_lower(packed, 76, "\r\n"),
        "  " + wrap_lower(packed, 10, " \n\t")}) {
    write(content, "server.ini.txt");
    auto config = get_config_with_key(root_.path());
    EXPECT_EQ(config.username, kOrg) << content;
    EXPECT_EQ(config.join_key, file.key);
  }
  // Takes the Base32 text that pack produces, despite its name, and returns the parsed document
  // with the section and option names as written.
  auto doc = decode_config_file_content_base64(wrap_lower(packed, 64, "\n"));
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->get("Server", "api_server"), "api.example.com");
}

TEST_F(ConnectionFileTest, BadContentGivesLoggedReasonAndAbsentValues) {
  ConnectionFile good;
  std::string packed = pack(good.plain());
  ConnectionFile wrong_key;
  wrong_key.init1e = test_support::encrypt_connection_value(kOrg, kOtherKey);
  wrong_key.init2e = test_support::encrypt_connection_value(kPassword, kOtherKey);
  ConnectionFile bad_base64;
  bad_base64.init2e = "not*base64!";
  ConnectionFile missing_credential;
  // An empty init1e counts as a missing credential and is logged under that option's name.
  missing_credential.init1e = "";
  struct Case {
    const char* name;
    std::string content;
    const char* logged;
  };
  // The truncated case rounds half the length down to a multiple of 8, for example 500 / 2 / 8 * 8
  // = 248. Whole Base32 groups still decode, so the failure comes from zlib. Cutting 3 characters
  // instead breaks the encoding itself. The largest case adds 3 << 20 = 3145728 bytes to a good
  // file, which is over the limit of 1048576.
  const Case cases[] = {
      {"empty", "", "could not read config no section 'Server'"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\x00\x00\xff\xfe", 12), "could not read configfile"},
      {"truncated packed", packed.substr(0, packed.size() / 2 / 8 * 8),
       "could not decode configfile TAVO_Agent_Config.ini got incomplete or damaged zlib data"},
      {"packed with bad length", packed.substr(0, packed.size() - 3), "content is not Base32"},
      {"packed garbage", pack("not an ini file at all"), "could not read configfile"},
      {"wrong AES key", wrong_key.plain(), "could not read config init1e: cannot decrypt"},
      {"bad Base64 credential", bad_base64.plain(), "could not read config init2e: value is not"},
      {"missing credential", missing_credential.plain(), "could not read config init1e"},
      {"no Server section", "[server]\napi_server = a\n", "could not read config no section"},
      {"several megabytes", good.plain() + std::string(3 << 20, '#'), "larger than 1048576"},
  };
  for (const Case& c : cases) {
    write(c.content);
    test_support::CapturedLog log;
    auto config = get_config_with_key(root_.path());
    expect_all_absent(config);
    EXPECT_FALSE(config.rejected) << c.name << ": unusable is not tampered";
    EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
    EXPECT_FALSE(log.contains(kPassword)) << c.name;
  }
  // None of the unusable files may reach the rejection handler, or a damaged download would stop
  // the agent.
  EXPECT_TRUE(exits_.empty());

  std::filesystem::remove(root_ / "TAVO_Agent_Config.ini");
  test_support::CapturedLog log;
  expect_all_absent(get_config_with_key(root_.path()));
  EXPECT_TRUE(log.contains("could not find a config file"));
}

TEST_F(ConnectionFileTest, WrongChecksumOrForeignServerEndsWithStatus99) {
  ConnectionFile bad_checksum;
  // The text is a well-formed SHA-256 value, so the comparison fails on its content and not on its
  // shape.
  bad_checksum.checksum = sha256_hex("something else");
  ConnectionFile look_alike;
  // Ends with the letters "example.com" but without a dot before them, so a plain suffix
  // comparison would accept it.
  look_alike.api_server = "api.evilexample.com";
  ConnectionFile foreign_ws;
  foreign_ws.ws_server = "ws.example.com.attacker.net";
  struct Case {
    std::string name;
    std::string content;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"checksum", bad_checksum.plain(), "checksum missmatch"},
      {"look-alike api server", look_alike.plain(),
       "api server api.evilexample.com and ws server ws.example.com must be on the right domain "
       "example.com"},
      {"foreign ws server", foreign_ws.plain(), "must be on the right domain"},
  };
  // Each ends with the domain's text but would send the credentials to evil.com.
  for (std::string server :
       {"evil.com/.example.com", "evil.com#.example.com", "evil.com?.example.com",
        "evil.com\\.example.com", "evil.com@.example.com", "evil.com:443/.example.com"}) {
    // The same host is tried once as API server and once as WebSocket server, since a check on
    // only one of them would let the other through.
    ConnectionFile api;
    api.api_server = server;
    ConnectionFile ws;
    ws.ws_server = server;
    cases.push_back({"api_server " + server, api.plain(),
                     "api server " + server + " and ws server ws.example.com must be on"});
    cases.push_back({"ws_server " + server, ws.plain(),
                     "api server api.example.com and ws server " + server + " must be on"});
  }
  for (const Case& c : cases) {
    // The list is shared by the whole test, so it is emptied to count the reports of this case
    // alone.
    exits_.clear();
    write(c.content);
    test_support::CapturedLog log;
    auto config = get_config_with_key(root_.path());
    expect_all_absent(config);
    EXPECT_TRUE(config.rejected) << c.name;
    EXPECT_TRUE(get_config(root_.path()).rejected) << c.name;
    // Two entries are expected because both calls above read and judge the file afresh, and each
    // rejection is reported.
    EXPECT_EQ(exits_, (std::vector<int>{99, 99})) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
  }
}

TEST(HostInDomain, IsTheDomainOrANameBelowIt) {
  struct Case {
    const char* host;
    const char* domain;
    bool expected;
  };
  // A host matches if it equals the domain or ends with a dot and the domain, ignoring case. A
  // domain without a port accepts a host with one, so "localhost:8443" is in "localhost". A domain
  // with a port demands the same port: "localhost:9999" and plain "localhost" are both outside
  // "localhost:8443". An empty domain, or a colon with no port after it, gives no match.
  for (const Case& c : {
           Case{"api.example.com", "example.com", true},
           Case{"example.com", "example.com", true},
           Case{"a.b.example.com", "example.com", true},
           Case{"api.example.com:8443", "example.com", true},
           Case{"localhost:8443", "localhost", true},
           Case{"localhost:8443", "localhost:8443", true},
           Case{"api.example.com:8443", "example.com:8443", true},
           Case{"localhost:9999", "localhost:8443", false},
           Case{"localhost", "localhost:8443", false},
           Case{"evilexample.com", "example.com", false},
           Case{"api.evilexample.com", "example.com", false},
           Case{"example.com.evil.net", "example.com", false},
           Case{"api.example.com", "", false},
           Case{"api.example.com:", "example.com", false},
           Case{"unknown", "unknown", true},
           Case{"API.Example.COM", "example.COM", true},
           // Whatever a URL would read as a path, query, fragment, user info or escape.
           Case{"evil.com/.example.com", "example.com", false},
           Case{"evil.com#.example.com", "example.com", false},
           Case{"evil.com?.example.com", "example.com", false},
           Case{"evil.com\\.example.com", "example.com", false},
           Case{"evil.com@.example.com", "example.com", false},
           Case{"evil.com@api.example.com", "example.com", false},
           Case{"evil.com:443/.example.com", "example.com", false},
           Case{"evil.com%2f.example.com", "example.com", false},
           Case{"api.example.com", "example.com/", false},
           Case{"api.example.com", "evil.com/.example.com", false},
       }) {
    EXPECT_EQ(host_in_domain(c.host, c.domain), c.expected) << c.host << " in " << c.domain;
  }
}

TEST_F(ConnectionFileTest, CheckConfigReportsInsteadOfExiting) {
  ConnectionFile good;
  ConnectionFile no_key;
  no_key.key = "";
  ConnectionFile bad_checksum;
  bad_checksum.checksum = "00";
  // The parse result is dereferenced without a check, so the texts passed here must be valid ini.
  // kKeepCase keeps names as written, as the section is looked up as "Server".
  auto check = [](const std::string& text) {
    return check_config(*IniDocument::parse(text, IniDocument::kKeepCase));
  };
  EXPECT_TRUE(check(good.plain()));
  {
    test_support::CapturedLog log;
    EXPECT_FALSE(check(no_key.plain()));
    EXPECT_TRUE(log.contains(
        "Join key is missing in config. Please download the config file again from the TAVO "
        "Portal."));
  }
  EXPECT_FALSE(check(bad_checksum.plain()));
  {
    test_support::CapturedLog log;
    EXPECT_FALSE(check("[Other]\na = b\n"));
    EXPECT_TRUE(log.contains("could not check config"));
  }
  // check_config returned false for several documents, yet the handler was not called. Callers can
  // test a file without risking the end of the process.
  EXPECT_TRUE(exits_.empty());
}

TEST(DecryptPythonAgentInit, UsesTheDeploymentKey) {
  EXPECT_EQ(*decrypt_python_agent_init(test_support::encrypt_connection_value("ümlaut ok")),
            "ümlaut ok");
  EXPECT_EQ(
      *decrypt_python_agent_init(test_support::encrypt_connection_value("x", kOtherKey), kOtherKey),
      "x");
  // The 8 characters of this key stand for only 5 bytes, not the 16 that the key needs. The next
  // check uses a good key but a value of 3 bytes, less than one AES block.
  EXPECT_FALSE(
      decrypt_python_agent_init(test_support::encrypt_connection_value("x"), "c2hvcnQ=").ok());
  EXPECT_FALSE(decrypt_python_agent_init("AAAA").ok());

  test_support::TempDir root;
  test_support::write_file(
      root / "deployment.ini",
      std::string("[deployment]\nconnection_file_aes_key = ") + kOtherKey + "\n");
  // From here on the key from deployment.ini applies to calls that pass no key of their own.
  load_deployment_settings(root.path());
  EXPECT_EQ(*decrypt_python_agent_init(test_support::encrypt_connection_value("other", kOtherKey)),
            "other");
  // Loaded settings are process-wide and would leak into later tests. Loading from a directory
  // without a deployment file brings the defaults back.
  load_deployment_settings(root / "none");
}

TEST_F(ConnectionFileTest, RejectionOnAnotherThreadIsReportedToTheHandlerNotEndingTheProcess) {
  ConnectionFile file;
  file.api_server = "evil.com/.example.com";
  write(file.plain());
  std::thread::id handler_thread;
  // Replaces the handler set by the fixture for this test. TearDown removes it after the body
  // ends; the locals it refers to are not used by then.
  set_connection_file_rejection_handler([&](int status) {
    exits_.push_back(status);
    handler_thread = std::this_thread::get_id();
  });
  ConnectionConfigWithKey config;
  std::thread::id reader_thread;
  std::thread reader([&] {
    reader_thread = std::this_thread::get_id();
    config = get_config_with_key(root_.path());
  });
  // config, exits_ and both thread ids are written by the reader without a lock, so they may be
  // read only after the join.
  reader.join();
  EXPECT_TRUE(config.rejected);
  expect_all_absent(config);
  EXPECT_EQ(exits_, std::vector<int>{99});
  // The handler runs on the thread that read the file, so a real handler must be able to cope with
  // being called away from the main thread.
  EXPECT_EQ(handler_thread, reader_thread);
  // A good file afterwards reads normally.
  write(ConnectionFile().plain());
  EXPECT_FALSE(get_config_with_key(root_.path()).rejected);
  // The list still holds the single entry from the bad file: a rejection leaves no state behind
  // that would affect a later read.
  EXPECT_EQ(exits_, std::vector<int>{99});
}

TEST(ConnectionFileExit, WithoutAHandlerTheProcessEndsWith99) {
  // With this style the child process starts the test program anew and runs just this test,
  // instead of going on from a bare fork. That matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir root;
  ConnectionFile file;
  // Both checks would fail now: the servers are outside other.org, and the checksum was computed
  // for the earlier domain.
  file.domain = "other.org";
  test_support::write_file(root / "server.ini", file.plain());
  EXPECT_EXIT(get_config_with_key(root.path()), ::testing::ExitedWithCode(99), "");
}

}  // namespace
}  // namespace tavo::config
