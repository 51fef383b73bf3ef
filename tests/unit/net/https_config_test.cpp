/*
 * Checks how the settings file below a root directory turns into the TLS and proxy settings of a
 * session, and how the certificate store setting is read, toggled and forced. Each test works in
 * its own TempDir, writes the file where it needs one, and looks at the outcome through
 * get_configured_session or an HttpsConfigStore. A store holds the values it was loaded with until
 * refresh_from_file, so the tests build a new one to see what a change wrote. Where log text
 * matters, a CapturedLog is created before the call whose lines it has to catch.
 */
#include "net/https_config.h"

#include <gtest/gtest.h>

#include "config/deployment.h"
#include "support/test_util.h"

namespace tavo::net {
namespace {

using test_support::CapturedLog;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A misspelt or empty value must not switch verification off, so "ture", "" and even "no" count as
// on, while "false" is matched without regard to case.
TEST(HttpsConfigTest, VerifyIsOffOnlyForFalseOrZero) {
  struct Case {
    const char* value;
    bool verify;
  };
  for (const Case& c : {Case{"True", true}, Case{"true", true}, Case{"ture", true}, Case{"", true},
                        Case{"no", true}, Case{"1", true}, Case{"False", false},
                        Case{"false", false}, Case{"FALSE", false}, Case{"0", false}}) {
    EXPECT_EQ(verify_setting_enabled(c.value), c.verify) << c.value;
    TempDir root;
    test_support::write_file(root / kHttpsConfigFile,
                             std::string("[DEFAULT]\nverify = ") + c.value + "\n");
    // The same value goes through the file as well, so a value altered while the file is parsed
    // would show up here although the direct check passed.
    EXPECT_EQ(get_configured_session(root.path()).verify, c.verify) << c.value;
  }
}

TEST(HttpsConfigTest, SessionFromSettings) {
  TempDir root;
  const auto bundle = root / config::deployment().ca_bundle;
  struct Case {
    std::string file;  // empty: no settings file
    // Without a value the file's `verify` decides. A given value overrides the file and is
    // inverted: true turns verification off despite "verify = True", false turns it on despite
    // "verify = False".
    std::optional<bool> ignore;
    bool verify;
    // True means that the session must name no CA file at all; otherwise it names the bundle below
    // the root.
    bool system_store;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"", std::nullopt, true, false, std::nullopt},
      {"[DEFAULT]\ncert_store = system\n", std::nullopt, true, true, std::nullopt},
      {"[DEFAULT]\ncert_store = other\n", std::nullopt, true, false, std::nullopt},
      {"[DEFAULT]\ncert_store =\nhttps_proxy =\n", std::nullopt, true, false, std::nullopt},
      {"[DEFAULT]\nhttps_proxy = http://p:3128\nhttp_proxy = http://q:80\n", std::nullopt, true,
       false, "http://p:3128"},
      {"[DEFAULT]\nverify = True\n", true, false, false, std::nullopt},
      {"[DEFAULT]\nverify = False\ncert_store = system\n", false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one root, so the previous case's file has to go first or the case without a
    // file would read it.
    std::filesystem::remove(root / kHttpsConfigFile);
    if (!c.file.empty()) test_support::write_file(root / kHttpsConfigFile, c.file);
    HttpsConfigStore store(root.path());
    const HttpsConfigStore* loaded = &store;
    // A session built from a loaded store and one that reads the file itself (null store) must
    // agree. The cast gives both list elements the same type, which the loop needs to deduce it.
    for (const HttpsConfigStore* given : {loaded, static_cast<const HttpsConfigStore*>(nullptr)}) {
      SessionSettings s = get_configured_session(root.path(), given, c.ignore);
      EXPECT_EQ(s.verify, c.verify) << c.file;
      EXPECT_EQ(s.ca_file, c.system_store ? std::nullopt : std::optional(bundle)) << c.file;
      EXPECT_EQ(s.https_proxy, c.proxy) << c.file;
    }
  }
}

TEST(HttpsConfigTest, LoadedStoreKeepsItsValuesUntilRefreshed) {
  TempDir root;
  HttpsConfigStore store(root.path());
  // The store was loaded while no file existed, so it keeps the default and still yields a CA file
  // after "system" has been written.
  change_cert_store(root.path(), "system");
  EXPECT_TRUE(get_configured_session(root.path(), &store).ca_file.has_value());
  EXPECT_FALSE(get_configured_session(root.path()).ca_file.has_value());
  store.refresh_from_file();
  EXPECT_FALSE(get_configured_session(root.path(), &store).ca_file.has_value());
}

TEST(HttpsConfigTest, GetAllOverlaysTheDefaults) {
  TempDir root;
  test_support::write_file(root / kHttpsConfigFile, "[DEFAULT]\ncert_store = system\n");
  // The file sets one value and the other three come from the defaults. An unset proxy is present
  // as a key without a value, so at() finds it instead of throwing.
  auto all = HttpsConfigStore(root.path()).get_all();
  auto& d = all.at("DEFAULT");
  EXPECT_EQ(d.at("cert_store"), "system");
  EXPECT_EQ(d.at("verify"), "True");
  EXPECT_EQ(d.at("https_proxy"), std::nullopt);
  EXPECT_EQ(d.at("http_proxy"), std::nullopt);
}

TEST(HttpsConfigTest, ChangeCertStoreTogglesOrSetsTheTarget) {
  TempDir root;
  using Pair = std::pair<std::string, std::string>;
  // Missing file: "certifi" toggles to "system" and the file appears.
  EXPECT_EQ(change_cert_store(root.path()), (Pair{"certifi", "system"}));
  EXPECT_EQ(HttpsConfigStore(root.path()).get("cert_store"), "system");
  EXPECT_EQ(change_cert_store(root.path()), (Pair{"system", "certifi"}));
  // Same target as the file holds: returned twice, file rewritten (the comment goes).
  test_support::write_file(root / kHttpsConfigFile, "# by hand\n[DEFAULT]\ncert_store = certifi\n");
  EXPECT_EQ(change_cert_store(root.path(), "certifi"), (Pair{"certifi", "certifi"}));
  EXPECT_EQ(test_support::read_file(root / kHttpsConfigFile).find("by hand"), std::string::npos);
  // An unknown value toggles to "system"; a target is written as given.
  EXPECT_EQ(change_cert_store(root.path(), "odd"), (Pair{"certifi", "odd"}));
  EXPECT_EQ(change_cert_store(root.path()), (Pair{"odd", "system"}));
  // Other settings in the file survive the rewrite.
  test_support::write_file(root / kHttpsConfigFile,
                           "[DEFAULT]\nverify = False\ncert_store = system\n");
  change_cert_store(root.path());
  EXPECT_EQ(HttpsConfigStore(root.path()).get("verify"), "False");
}

// The order of the steps matters: the skipped and the failed update both check that no settings
// file exists, and the successful one at the end creates it.
TEST(HttpsConfigTest, ForcedStoreUpdate) {
  TempDir root;
  test_support::CapturedLog log;
  int calls = 0;
  RootStoreRefresh ok = [&] {
    ++calls;
    return Status::Ok();
  };
  force_cert_store_update(root.path(), ok, platform::OsFamily::kLinux);
  EXPECT_TRUE(log.contains("Not Windows, no need to force cert store update"));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(root / kHttpsConfigFile));

  // This refresh is a separate callback that leaves `calls` alone, so the count of 1 further down
  // belongs to the successful run.
  force_cert_store_update(
      root.path(), [] { return Status::Error("certutil exit 5"); }, platform::OsFamily::kWindows);
  EXPECT_TRUE(log.contains("Error during cert store update: certutil exit 5"));
  EXPECT_FALSE(std::filesystem::exists(root / kHttpsConfigFile));

  force_cert_store_update(root.path(), ok, platform::OsFamily::kWindows);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(HttpsConfigStore(root.path()).get("cert_store"), "system");
}

TEST(HttpsConfigTest, ProxyCredentialsAreMaskedForLogs) {
  EXPECT_EQ(mask_proxy_credentials("http://user:pw@proxy:3128/x"), "http://***@proxy:3128/x");
  EXPECT_EQ(mask_proxy_credentials("http://proxy:3128"), "http://proxy:3128");
  TempDir root;
  test_support::write_file(root / kHttpsConfigFile,
                           "[DEFAULT]\nhttps_proxy = http://me:hunter2@p:1\n");
  test_support::CapturedLog log;
  // Masking is for the log text; the session itself must keep the credentials, or the proxy login
  // would fail.
  EXPECT_EQ(get_configured_session(root.path()).https_proxy, "http://me:hunter2@p:1");
  EXPECT_TRUE(log.contains("Using https proxy http://***@p:1"));
  EXPECT_FALSE(log.contains("hunter2"));
}

}  // namespace
}  // namespace tavo::net
