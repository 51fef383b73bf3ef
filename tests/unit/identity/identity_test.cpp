#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>

#include "support/crypto_test_support.h"

namespace tavo::identity {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedLog;
using test_support::quoted;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_private_file;

constexpr char kPrefix[] = "Tq7mWe2KpLx9BvZn4HcD";
constexpr char kUuid[] = "6b1f3c2e-4d5a-4e7f-9a0b-1c2d3e4f5a6b";
constexpr char kOrg[] = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";
constexpr char kHash[] = "1ddeb8474812284699edb765b9c2e1369ea1d235";

std::string entry_text(X509_NAME* name, int index) {
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

class IdentityTest : public ::testing::Test {
 protected:
  fs::path certs() const { return root_.path() / kCertsDir; }
  fs::path key_file() const { return certs() / kAgentPrivateKeyFile; }
  fs::path cert_file() const { return certs() / kAgentCertFile; }

  void create(const std::string& uuid = kUuid) {
    ASSERT_TRUE(create_keys(root_.path(), uuid, "build-host", kOrg, kHash, kPrefix, clock_).ok());
  }
  StatusOr<AgentIdentity> load(const std::string& uuid = kUuid, const std::string& hash = kHash) {
    return load_keys(root_.path(), uuid, hash, kPrefix, clock_);
  }
  // A password file for the openssl tool, so the password never appears on a command line.
  std::string password_file(const std::string& uuid = kUuid) {
    test_support::write_private_file(scratch_ / "pw.txt", get_private_key_password(kPrefix, uuid));
    return "file:" + (scratch_ / "pw.txt").string();
  }
  // Replaces the certificate with one the openssl tool makes for the agent's own key.
  void replace_certificate(const std::string& subject, const std::string& extra = "") {
    auto r = test_support::run_command(
        "openssl req -new -x509 -days 30 -key " + quoted(key_file()) + " -passin " +
        password_file() + " -subj '" + subject + "' " + extra + " -out " + quoted(cert_file()));
    ASSERT_EQ(r.status, 0) << r.output;
    clock_.advance(std::chrono::minutes(1));  // the tool dates its certificate by the real clock
  }

  TempDir root_;
  TempDir scratch_;
  FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(IdentityTest, FreshIdentityLoadsWithinTheSameSecond) {
  create();
  auto id = load();  // the clock has not moved: created and loaded at the same instant
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(id->org_uuid, kOrg);
  EXPECT_EQ(EVP_PKEY_eq(id->public_key.get(), id->private_key.get()), 1);
  char group[32] = {};
  EVP_PKEY_get_group_name(id->private_key.get(), group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");

  X509* cert = id->certificate.get();
  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 4);
  const std::pair<int, std::string> expected[] = {{NID_organizationName, kOrg},
                                                  {NID_organizationalUnitName, "build-host"},
                                                  {NID_commonName, kUuid},
                                                  {NID_surname, kHash}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, i))),
              expected[i].first);
    EXPECT_EQ(entry_text(subject, i), expected[i].second);
  }
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(serial);

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert),
                                 std::chrono::system_clock::to_time_t(clock_.now())),
            0);
}

TEST_F(IdentityTest, FilesAreOwnerOnlyAndReadableByOpensslTool) {
  fs::create_directories(certs());
  fs::permissions(certs(), fs::perms::all);  // a directory left open by someone else
  create();
  EXPECT_EQ(fs::status(certs()).permissions(), fs::perms::owner_all);
  for (const auto& file : {key_file(), cert_file()}) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(certs()), fs::directory_iterator()), 2)
      << "no temporary file may remain";

  std::string pem = test_support::read_file(key_file());
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                      "DEK-Info: AES-256-CBC,",
                      0),
            0u)
      << pem.substr(0, 120);

  auto ok = test_support::run_command("openssl ec -in " + quoted(key_file()) + " -passin " +
                                      password_file() + " -noout -check");
  EXPECT_EQ(ok.status, 0) << ok.output;
  auto wrong = test_support::run_command("openssl ec -in " + quoted(key_file()) + " -passin " +
                                         password_file("other-uuid") + " -noout");
  EXPECT_NE(wrong.status, 0);
  auto verify = test_support::run_command("openssl verify -CAfile " + quoted(cert_file()) + " " +
                                          quoted(cert_file()));
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(IdentityTest, LoadsAnIdentityWrittenByTheOpensslTool) {
  // Earlier installations' files: a traditional encrypted EC key and a certificate made elsewhere.
  fs::create_directories(certs());
  auto r = test_support::run_command(
      "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes256 "
      "-passout " +
      password_file() + " -out " + quoted(key_file()));
  ASSERT_EQ(r.status, 0) << r.output;
  replace_certificate(std::string("/O=") + kOrg + "/OU=old-host/CN=" + kUuid + "/SN=" + kHash);
  auto id = load();
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(id->org_uuid, kOrg);
}

TEST_F(IdentityTest, EachFailedCheckGivesItsMessage) {
  const std::string subject_tail = std::string("/CN=") + kUuid + "/SN=" + kHash;
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string expected;  // prefix of the message
    std::string uuid = kUuid;
    std::string hash = kHash;
  };
  std::vector<Case> cases = {
      {"wrong password", [] {}, "Unable to decrypt agent_private_key.pem", "other-uuid"},
      {"missing key", [&] { fs::remove(key_file()); }, "Unable to read"},
      {"missing certificate", [&] { fs::remove(cert_file()); }, "Unable to read"},
      {"RSA private key",
       [&] {
         auto r = test_support::run_command(
             "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | "
             "openssl rsa -traditional -aes256 -passout " +
             password_file() + " -out " + quoted(key_file()));
         ASSERT_EQ(r.status, 0) << r.output;
       },
       "Private key is not an EC key"},
      {"garbage certificate",
       [&] { test_support::write_file(cert_file(), "-----BEGIN CERTIFICATE-----\nAA\n"); },
       "Certificate is not a valid X.509 certificate"},
      {"RSA certificate",
       [&] {
         auto r = test_support::run_command(
             "openssl req -x509 -newkey rsa:1024 -nodes -days 30 -subj /CN=x "
             "-keyout " +
             quoted(scratch_ / "rsa.key") + " -out " + quoted(cert_file()));
         ASSERT_EQ(r.status, 0) << r.output;
       },
       "Public key is not an EC key"},
      {"certificate of another identity",
       [&] {
         TempDir other;
         ASSERT_TRUE(create_keys(other.path(), kUuid, "h", kOrg, kHash, kPrefix, clock_).ok());
         fs::copy_file(other.path() / kCertsDir / kAgentCertFile, cert_file(),
                       fs::copy_options::overwrite_existing);
       },
       "Public key does not match private key"},
      {"certificate signed by another key",
       [&] {
         auto r = test_support::run_command(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
             "-subj /CN=ca -keyout " +
             quoted(scratch_ / "ca.key") + " -out " + quoted(scratch_ / "ca.pem") +
             " && openssl req -new -key " + quoted(key_file()) + " -passin " + password_file() +
             " -subj '/O=" + kOrg + subject_tail + "' -out " + quoted(scratch_ / "csr.pem") +
             " && openssl x509 -req -days 30 -in " + quoted(scratch_ / "csr.pem") + " -CA " +
             quoted(scratch_ / "ca.pem") + " -CAkey " + quoted(scratch_ / "ca.key") + " -out " +
             quoted(cert_file()));
         ASSERT_EQ(r.status, 0) << r.output;
       },
       "Public key does not match certificate"},
      {"other common name",
       [&] { replace_certificate(std::string("/O=") + kOrg + "/CN=someone-else/SN=" + kHash); },
       "Certificate does not match agent UUID"},
      {"expired", [&] { clock_.advance(std::chrono::days(7300)); }, "Certificate is expired"},
      {"expired and other machine", [&] { clock_.advance(std::chrono::days(7301)); },
       "Certificate is expired", kUuid, "other-hash"},
      {"not valid yet", [&] { clock_.advance(-std::chrono::seconds(1)); },
       "Certificate is not valid yet"},
      {"no organisation", [&] { replace_certificate(subject_tail); },
       "Certificate does not contain a valid organization UUID"},
      {"other machine", [] {}, "Certificate does not match machine GUID hash", kUuid, "other"},
  };
  const WallTime start = clock_.now();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(std::chrono::duration_cast<Millis>(start - clock_.now()));
    create();
    c.damage();
    test_support::CapturedLog log;
    auto id = load(c.uuid, c.hash);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.message().rfind(c.expected, 0), 0u) << id.message();
    EXPECT_FALSE(log.contains(kPrefix));
  }
}

TEST_F(IdentityTest, LastSecondBeforeExpiryStillLoads) {
  create();
  clock_.advance(std::chrono::days(7300) - std::chrono::seconds(1));
  EXPECT_TRUE(load().ok());
}

TEST(IdentityFileTest, OwnerOnlyWriteReplacesContentAtomically) {
  TempDir dir;
  auto path = dir / "agent_uuid.txt";
  ASSERT_TRUE(write_owner_only_file(path, "first").ok());
  ASSERT_TRUE(write_owner_only_file(path, "second").ok());
  EXPECT_EQ(test_support::read_file(path), "second");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(write_owner_only_file(dir / "missing" / "x", "y").ok());
}

}  // namespace
}  // namespace tavo::identity
