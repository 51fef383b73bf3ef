/*
 * Covers the settings that differ between installations, read from an optional deployment.ini over
 * built-in defaults. read_deployment_settings returns them as a value, while
 * load_deployment_settings puts them in process-wide state that deployment() exposes. Tests that
 * load must therefore load again from a directory without the file to restore the defaults. A file
 * that cannot be used is logged and does not stop the agent.
 */
#include "config/deployment.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tavo::config {
namespace {

TEST(Deployment, DefaultsAreDevelopmentValuesWithoutSigningKeys) {
  test_support::TempDir dir;
  // The directory is empty, so what comes back is the built-in set. A change to one of these
  // defaults has to be made here as well.
  DeploymentSettings s = read_deployment_settings(dir.path());
  EXPECT_EQ(s.connection_file_aes_key, "k3Ix2vVw5Eh8Im9Ze2Fq0V==");
  EXPECT_EQ(s.private_key_password_prefix, "tavo-dev-key-");
  EXPECT_EQ(s.machine_guid_salt, "TavoDevSalt026");
  EXPECT_TRUE(s.server_signing_keys.empty());
  EXPECT_EQ(s.ca_bundle, "cacert.pem");
  EXPECT_TRUE(s.error_reporting_endpoint.empty());
  EXPECT_TRUE(s.error_reporting_key.empty());
  EXPECT_TRUE(s.default_api_host.empty());
}

TEST(Deployment, FileOverridesOnlyTheOptionsItNames) {
  test_support::TempDir dir;
  test_support::write_file(dir / "deployment.ini",
                           "[deployment]\n"
                           "server_signing_keys = MIIBIjAN, MIIBCgKC ,,MIIBIDAN\n"
                           "default_api_host = api.example.com\n"
                           "error_reporting_endpoint = https://errors.example.com/api/1/store/\n"
                           "error_reporting_key = abc\n"
                           "support_mail = help@example.com\n"
                           "[other]\nmachine_guid_salt = ignored\n");
  DeploymentSettings s = read_deployment_settings(dir.path());
  // The list is split at commas, blanks around an entry are trimmed, and empty entries are
  // dropped: the ",," in the file does not add a fourth, empty key.
  EXPECT_EQ(s.server_signing_keys, (std::vector<std::string>{"MIIBIjAN", "MIIBCgKC", "MIIBIDAN"}));
  EXPECT_EQ(s.default_api_host, "api.example.com");
  EXPECT_EQ(s.error_reporting_endpoint, "https://errors.example.com/api/1/store/");
  EXPECT_EQ(s.error_reporting_key, "abc");
  EXPECT_EQ(s.support_mail, "help@example.com");
  // The file does set this option, but under [other]. Only the [deployment] section counts.
  EXPECT_EQ(s.machine_guid_salt, "TavoDevSalt026");
  EXPECT_EQ(s.connection_file_aes_key, "k3Ix2vVw5Eh8Im9Ze2Fq0V==");

  load_deployment_settings(dir.path());
  EXPECT_EQ(deployment().default_api_host, "api.example.com");
  load_deployment_settings(dir / "nowhere");
  // Loading replaces the earlier settings as a whole, so the host from the first file is gone and
  // not merged in.
  EXPECT_EQ(deployment().default_api_host, "");
}

TEST(Deployment, UnreadableFileIsLoggedAndIgnored) {
  test_support::TempDir dir;
  // An option before any section header makes the whole file unreadable here, so the salt keeps
  // its default although the line names it.
  test_support::write_file(dir / "deployment.ini", "machine_guid_salt = no header\n");
  test_support::CapturedLog log;
  DeploymentSettings s = read_deployment_settings(dir.path());
  EXPECT_EQ(s.machine_guid_salt, "TavoDevSalt026");
  EXPECT_TRUE(log.contains("could not read deployment settings"));
}

TEST(Deployment, BadAesKeyIsReportedWithoutShowingIt) {
  test_support::TempDir dir;
  test_support::write_file(dir / "deployment.ini",
                           "[deployment]\nconnection_file_aes_key = c2hvcnQ=\n");
  test_support::CapturedLog log;
  read_deployment_settings(dir.path());
  EXPECT_TRUE(log.contains("is not the Base64 text of 16 bytes"));
  // The log must say what is wrong with the key without quoting it. The 8 characters here decode
  // to 5 bytes instead of 16.
  EXPECT_FALSE(log.contains("c2hvcnQ="));
}

}  // namespace
}  // namespace tavo::config
