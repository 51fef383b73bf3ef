/*
 * Checks that signatures and encrypted envelopes work with other implementations, and that
 * unusable input gives a failed status or an empty result instead of an exception. signing_text
 * turns a record into the exact text that gets signed, and the openssl tool verifies the
 * signatures over it. encrypt_str and decrypt are tested against each other, against damaged
 * envelopes and against a Python script. The fixture creates and loads an identity before each
 * signing test, while the envelope tests make their own P-256 keys.
 */
#include "identity/message_crypto.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "common/clock.h"
#include "common/encoding.h"
#include "identity/identity.h"
#include "support/crypto_test_support.h"

namespace tavo::identity {
namespace {

using test_support::CapturedLog;
using test_support::quoted;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_private_file;
using Json = nlohmann::ordered_json;

// Each entry gives name:value; in the order of insertion, which is why ordered_json is used: z
// stays before a, while plain json would sort them. Null and booleans are written as in Python:
// None, True and False. Colons and semicolons inside a value aren't escaped, so Zürich:pc;1 goes
// in as it is.
TEST(MessageCryptoSigningTextTest, ConcatenatesFieldsInRecordOrder) {
  struct Case {
    Json message;
    std::string expected;
  };
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it must be read as
  // unsigned. An empty record gives an empty text, not an error.
  const Case cases[] = {
      {Json{{"agentUuid", "a"}, {"timestampUtcIsoString", "t"}},
       "agentUuid:a;timestampUtcIsoString:t;"},
      {Json{{"agentUuid", "u"}, {"jwtLoginCount", nullptr}, {"jwtSalt", "s"}},
       "agentUuid:u;jwtLoginCount:None;jwtSalt:s;"},
      {Json{{"z", 42}, {"a", -7}, {"big", 18446744073709551615ULL}},
       "z:42;a:-7;big:18446744073709551615;"},
      {Json{{"serviceStartup", true}, {"other", false}}, "serviceStartup:True;other:False;"},
      {Json{{"hostName", "Zürich:pc;1"}, {"empty", ""}}, "hostName:Zürich:pc;1;empty:;"},
      {Json::object(), ""},
  };
  for (const auto& c : cases) {
    auto text = signing_text(c.message);
    ASSERT_TRUE(text.ok()) << c.message.dump();
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(MessageCryptoSigningTextTest, RefusesValuesThatHaveNoTextForm) {
  // A fraction, a list and a nested record are refused as values, and the last two messages aren't
  // records at all. Each must end in a failed status, because a signature needs one exact text.
  for (const Json& message : {Json{{"a", 1.5}}, Json{{"a", Json::array()}},
                              Json{{"a", Json{{"b", 1}}}}, Json::array({1}), Json("text")}) {
    EXPECT_FALSE(signing_text(message).ok()) << message.dump();
  }
}

// An identity in a scratch root, the way the service has it after loading.
class MessageCryptoSignTest : public ::testing::Test {
 protected:
  // Creates the keys on disk and loads them back, and the tests sign with what was loaded.
  // googletest runs this anew for each test. id_ owns the key and the certificate, so the raw
  // pointers taken from it are valid only while it lives.
  void SetUp() override {
    ASSERT_TRUE(
        create_keys(dir_.path(), "agent-1", "host", "org-1", "hash", "prefix", clock_).ok());
    auto id = load_keys(dir_.path(), "agent-1", "hash", "prefix", clock_);
    ASSERT_TRUE(id.ok()) << id.message();
    id_ = std::move(*id);
  }

  // True when `openssl dgst` accepts `signature_der` for `text` under the certificate's key.
  bool openssl_verifies(const std::string& pub_pem_path, const std::string& text,
                        const std::string& signature_der) {
    // pub_pem_path goes into the command as it stands, so the caller must have quoted it. Both
    // files are overwritten on each call.
    test_support::write_file(dir_ / "text.bin", text);
    test_support::write_file(dir_ / "sig.der", signature_der);
    auto r =
        test_support::run_command("openssl dgst -sha256 -verify " + pub_pem_path + " -signature " +
                                  quoted(dir_ / "sig.der") + " " + quoted(dir_ / "text.bin"));
    return r.status == 0 && r.output.find("Verified OK") != std::string::npos;
  }

  TempDir dir_;
  FakeClock clock_;
  AgentIdentity id_;
};

TEST_F(MessageCryptoSignTest, AgentSignatureVerifiesWithOpensslTool) {
  test_support::CapturedLog log;
  Json message{{"username", "org-1"},      {"password", "S3cret-Org-Pass"},
               {"agentUuid", "agent-1"},   {"timestampUtcIsoString", "2024-01-01T00:00:00+00:00"},
               {"jwtLoginCount", nullptr}, {"serviceStartup", true}};
  auto sig = sign_message(message, id_.private_key.get(), id_.certificate.get());
  ASSERT_TRUE(sig.ok()) << sig.message();

  // The public key must be the certificate's, as the openssl tool extracts it.
  auto cert_path = quoted(dir_.path() / kCertsDir / kAgentCertFile);
  // The tool writes the certificate's key as PEM, turns it into DER and encodes that; -w0 keeps
  // base64 from breaking the line, so the output can be compared as it is. pub.pem stays for the
  // verification below.
  auto pub = test_support::run_command("openssl x509 -in " + cert_path + " -noout -pubkey > " +
                                       quoted(dir_ / "pub.pem") + " && openssl pkey -pubin -in " +
                                       quoted(dir_ / "pub.pem") + " -outform DER | base64 -w0");
  ASSERT_EQ(pub.status, 0) << pub.output;
  EXPECT_EQ(sig->public_key_b64, pub.output);

  // Written out by hand, not taken from signing_text, so an error in that function would make the
  // verification fail.
  std::string text =
      "username:org-1;password:S3cret-Org-Pass;agentUuid:agent-1;"
      "timestampUtcIsoString:2024-01-01T00:00:00+00:00;jwtLoginCount:None;serviceStartup:True;";
  auto der = base64_decode(sig->signature_b64);
  ASSERT_TRUE(der);
  EXPECT_TRUE(openssl_verifies(quoted(dir_ / "pub.pem"), text, *der));
  // A single added blank must be enough to fail; otherwise the check above would prove little.
  EXPECT_FALSE(openssl_verifies(quoted(dir_ / "pub.pem"), text + " ", *der));

  // The signed text holds the password, so neither that value nor the start of the text may get
  // into the log.
  EXPECT_FALSE(log.contains("S3cret-Org-Pass")) << log.text();
  EXPECT_FALSE(log.contains("username:")) << log.text();
}

TEST_F(MessageCryptoSignTest, SignFailuresComeBackAsStatus) {
  test_support::CapturedLog log;
  // In turn: a value without a text form, no private key, no certificate. The certificate is
  // needed too, since the result carries its public key.
  EXPECT_FALSE(sign_message(Json{{"a", 1.5}}, id_.private_key.get(), id_.certificate.get()).ok());
  EXPECT_FALSE(sign_message(Json{{"a", 1}}, nullptr, id_.certificate.get()).ok());
  EXPECT_FALSE(sign_message(Json{{"a", 1}}, id_.private_key.get(), nullptr).ok());
  EXPECT_TRUE(log.contains("error sign_message: Unable to sign message")) << log.text();
}

TEST_F(MessageCryptoSignTest, JoinKeySignatureVerifiesForBothDerForms) {
  auto key = dir_ / "join.pem";
  // One key in several files: PKCS#8 and traditional EC DER to sign with, and the public half to
  // verify with. The && chain stops at the first failing step.
  auto gen = test_support::run_command(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quoted(key) +
      " && openssl pkcs8 -topk8 -nocrypt -in " + quoted(key) + " -outform DER -out " +
      quoted(dir_ / "pkcs8.der") + " && openssl ec -in " + quoted(key) + " -outform DER -out " +
      quoted(dir_ / "trad.der") + " && openssl pkey -in " + quoted(key) + " -pubout -out " +
      quoted(dir_ / "join_pub.pem"));
  ASSERT_EQ(gen.status, 0) << gen.output;
  std::string pkcs8 = test_support::read_file(dir_ / "pkcs8.der");
  std::string trad = test_support::read_file(dir_ / "trad.der");
  ASSERT_NE(pkcs8, trad);  // the two forms really differ

  Json message{{"agentUuid", "agent-1"}, {"timestampUtcIsoString", "t"}};
  // The key is passed as the hex digits of its DER bytes, in small letters or capitals. No
  // argument names the DER form, so it has to be recognised from the bytes.
  for (const std::string& hex : {hex_encode(pkcs8), hex_encode(trad), to_upper(hex_encode(trad))}) {
    auto sig = sign_message_server_key(message, hex);
    ASSERT_TRUE(sig.ok()) << sig.message();
    EXPECT_TRUE(openssl_verifies(quoted(dir_ / "join_pub.pem"),
                                 "agentUuid:agent-1;timestampUtcIsoString:t;",
                                 base64_decode(*sig).value_or("")));
  }
}

TEST_F(MessageCryptoSignTest, BadJoinKeysAreRefusedWithoutThrowing) {
  auto gen = test_support::run_command(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
      "-outform DER -out " +
      quoted(dir_ / "rsa.der"));
  ASSERT_EQ(gen.status, 0) << gen.output;
  test_support::CapturedLog log;
  Json message{{"agentUuid", "agent-1"}};
  // In turn: no text, no hex digits, an odd number of digits, hex far too short for a key, and a
  // well-formed key of the wrong kind, RSA where an EC key is needed.
  for (const std::string& hex :
       {std::string(), std::string("zz"), std::string("abc"), std::string("3082010a0201"),
        hex_encode(test_support::read_file(dir_ / "rsa.der"))}) {
    EXPECT_FALSE(sign_message_server_key(message, hex).ok()) << hex.substr(0, 16);
  }
  EXPECT_TRUE(log.contains("error sign_message_server_key: Unable to sign message")) << log.text();
}

TEST(MessageCryptoEnvelopeTest, RoundTripHasTheDocumentedShape) {
  auto key = test_support::new_p256_key();
  for (const std::string& plain :
       {std::string(R"({"command":"execute","arg1":"ls"})"), std::string(), std::string("Grüße ✓"),
        std::string(70000, 'x')}) {
    auto env = encrypt_str(plain, key.get());
    ASSERT_TRUE(env);
    EXPECT_EQ(env->size(), 6u);
    EXPECT_EQ(base64_decode((*env)["info_b64"].get<std::string>()), "action data");
    EXPECT_EQ(base64_decode((*env)["iv_b64"].get<std::string>())->size(), 12u);
    EXPECT_EQ(base64_decode((*env)["tag_b64"].get<std::string>())->size(), 16u);
    EXPECT_EQ(base64_decode((*env)["salt_b64"].get<std::string>())->size(), 16u);
    // P-256 SubjectPublicKeyInfo with an uncompressed point: 91 bytes, point starting with 04.
    auto eph = base64_decode((*env)["ephemeral_pub_b64"].get<std::string>());
    ASSERT_EQ(eph->size(), 91u);
    // The header before the point takes 26 bytes, so the point starts at index 26: 26 + 1 + 32 +
    // 32 = 91. The ASSERT before it keeps the index in range.
    EXPECT_EQ((*eph)[26], '\x04');
    // For the empty text this must be an empty string, not nullopt, which stands for failure.
    EXPECT_EQ(decrypt(*env, key.get()), plain);
  }
}

TEST(MessageCryptoEnvelopeTest, DamagedOrForeignPayloadsGiveNothing) {
  auto key = test_support::new_p256_key();
  auto other = test_support::new_p256_key();
  auto env = encrypt_str("secret action", key.get());
  ASSERT_TRUE(env);
  // Changes one bit but keeps the length and valid Base64, so the refusal can't come from decoding
  // the field. The decoded bytes must not be empty.
  auto flip_first_byte = [](const std::string& b64) {
    std::string raw = *base64_decode(b64);
    raw[0] = static_cast<char>(raw[0] ^ 1);
    return base64_encode(raw);
  };
  PKeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  PKeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));

  std::vector<std::pair<std::string, nlohmann::json>> cases;
  // A changed ciphertext, iv or tag fails the GCM check directly; a changed salt or info leads to
  // another derived key and fails it that way. ephemeral_pub_b64 is left out here and gets foreign
  // keys below.
  for (const char* field : {"encrypted_b64", "iv_b64", "tag_b64", "salt_b64", "info_b64"}) {
    auto changed = *env;
    changed[field] = flip_first_byte((*env)[field]);
    cases.emplace_back(std::string("flipped ") + field, changed);
  }
  for (const char* field :
       {"encrypted_b64", "iv_b64", "tag_b64", "ephemeral_pub_b64", "salt_b64", "info_b64"}) {
    auto missing = *env;
    missing.erase(field);
    cases.emplace_back(std::string("missing ") + field, missing);
    auto bad = *env;
    bad[field] = "not base64!";
    cases.emplace_back(std::string("bad Base64 ") + field, bad);
    auto number = *env;
    number[field] = 5;
    cases.emplace_back(std::string("number ") + field, number);
  }
  // The first four of the 16 bytes are the right ones, and GCM can work with shortened tags, so it
  // is the length itself that has to be refused.
  auto short_tag = *env;
  short_tag["tag_b64"] =
      base64_encode(base64_decode((*env)["tag_b64"].get<std::string>())->substr(0, 4));
  cases.emplace_back("short tag", short_tag);
  // The other P-256 key is well formed but gives another shared secret, so the tag doesn't match.
  // RSA has no ECDH at all, and a P-384 key can't agree on a secret with a P-256 one.
  for (auto& [name, foreign] :
       {std::pair{"other ephemeral", other.get()}, std::pair{"RSA ephemeral", rsa.get()},
        std::pair{"P-384 ephemeral", p384.get()}}) {
    auto changed = *env;
    changed["ephemeral_pub_b64"] = base64_encode(public_key_der(foreign));
    cases.emplace_back(name, changed);
  }
  cases.emplace_back("not a record", nlohmann::json::array({1, 2}));

  test_support::CapturedLog log;
  for (const auto& [name, payload] : cases) {
    EXPECT_EQ(decrypt(payload, key.get()), std::nullopt) << name;
  }
  EXPECT_EQ(decrypt(*env, other.get()), std::nullopt) << "another agent's key";
  EXPECT_EQ(decrypt(*env, nullptr), std::nullopt) << "no key";
  // Encryption and tag are in order here; decrypt refuses the result because it isn't UTF-8 text.
  EXPECT_EQ(decrypt(*encrypt_str("\xff\xfe", key.get()), key.get()), std::nullopt) << "not UTF-8";
  EXPECT_TRUE(log.contains("Loaded ephemeral public key is not an EllipticCurvePublicKey"));
  EXPECT_TRUE(log.contains("error decrypt_str: Unable to decrypt string"));
  EXPECT_FALSE(log.contains("secret action"));
  EXPECT_EQ(decrypt(*env, key.get()), "secret action");  // the original stays intact
}

// The server's side written straight from the algorithm with python3-cryptography.
constexpr char kPythonEnvelope[] = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

def derive(shared, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared)

mode, key_path, data_path = sys.argv[1:4]
key_pem = open(key_path, "rb").read()
data = open(data_path, "rb").read()
if mode == "encrypt":
    recipient = serialization.load_pem_public_key(key_pem)
    eph = ec.generate_private_key(ec.SECP256R1())
    salt, info, iv = os.urandom(16), b"action data", os.urandom(12)
    sealed = AESGCM(derive(eph.exchange(ec.ECDH(), recipient), salt, info)).encrypt(iv, data, None)
    b64 = lambda b: base64.b64encode(b).decode()
    spki = eph.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    print(json.dumps({"encrypted_b64": b64(sealed[:-16]), "iv_b64": b64(iv),
                      "tag_b64": b64(sealed[-16:]), "ephemeral_pub_b64": b64(spki),
                      "salt_b64": b64(salt), "info_b64": b64(info)}))
else:
    own = serialization.load_pem_private_key(key_pem, password=None)
    env = {k: base64.b64decode(v) for k, v in json.loads(data).items()}
    eph = serialization.load_der_public_key(env["ephemeral_pub_b64"])
    key = derive(own.exchange(ec.ECDH(), eph), env["salt_b64"], env["info_b64"])
    plain = AESGCM(key).decrypt(env["iv_b64"], env["encrypted_b64"] + env["tag_b64"], None)
    sys.stdout.write(plain.decode("utf-8"))
)";

// A round trip through encrypt_str and decrypt alone would also pass if both derived the key in
// the same wrong way, so each direction is checked against the script. AESGCM there appends the
// tag to the ciphertext, hence the split at the last 16 bytes.
TEST(MessageCryptoEnvelopeTest, InteroperatesWithPythonCryptography) {
  if (!test_support::python_has_module("cryptography"))
    GTEST_SKIP() << "python3-cryptography missing";
  TempDir dir;
  auto key = test_support::new_p256_key();
  test_support::write_file(dir / "envelope.py", kPythonEnvelope);
  test_support::write_file(dir / "pub.pem", test_support::public_key_pem(key.get()));
  test_support::write_private_file(dir / "priv.pem", test_support::private_key_pem(key.get()));
  const std::string plain = R"({"command":"execute","arg1":"echo Grüße"})";
  test_support::write_file(dir / "plain.txt", plain);

  auto sealed =
      test_support::run_command("/usr/bin/python3 " + quoted(dir / "envelope.py") + " encrypt " +
                                quoted(dir / "pub.pem") + " " + quoted(dir / "plain.txt"));
  ASSERT_EQ(sealed.status, 0) << sealed.output;
  EXPECT_EQ(decrypt(nlohmann::json::parse(sealed.output), key.get()), plain);

  test_support::write_file(dir / "ours.json", encrypt_str(plain, key.get())->dump());
  auto opened =
      test_support::run_command("/usr/bin/python3 " + quoted(dir / "envelope.py") + " decrypt " +
                                quoted(dir / "priv.pem") + " " + quoted(dir / "ours.json"));
  ASSERT_EQ(opened.status, 0) << opened.output;
  // Exact equality works because the script writes the text without a line break at the end.
  EXPECT_EQ(opened.output, plain);
}

TEST(MessageCryptoMachineGuidTest, HashMatchesReferenceDigests) {
  // Reference values from Python's hashlib.sha1 over GUID + "_salt_" + salt.
  EXPECT_EQ(machine_guid_hash("00000000-0000-0000-0000-000000000000", "Xy7Qp2Lm9Rt4Vw"),
            "1ddeb8474812284699edb765b9c2e1369ea1d235");
  EXPECT_EQ(machine_guid_hash("{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "aB3dE5gH7jK9mN"),
            "9190e980f3b09af9ce264ed7381934e7c7cc93ff");
}

}  // namespace
}  // namespace tavo::identity
