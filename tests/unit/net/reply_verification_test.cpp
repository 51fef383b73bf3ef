/*
 * Checks that validate_response accepts a reply just when its hash header fits the body, its
 * signature fits the body and the key it names, and that key is among the configured ones. The
 * fixture makes two key pairs once for the suite, signed_reply builds correct or deliberately
 * mismatched headers with the openssl tool, and the tests then damage single parts and compare the
 * status, its text and the log. All key, body, hash and signature files live in one shared
 * directory, and each signed_reply call overwrites the last three, so its results are read into
 * strings before it returns.
 */
#include "net/reply_verification.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "common/encoding.h"
#include "support/crypto_test_support.h"

namespace tavo::net {
namespace {

using test_support::CapturedLog;
using test_support::quoted;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;
using Headers = std::map<std::string, std::string>;

// Two RSA server keys made by the openssl tool; replies are signed by `openssl dgst -sign`, so
// the verifier is checked against an independent signer.
class ReplyVerificationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist before the keys are made, since make_key writes its files there.
    dir_ = std::make_unique<TempDir>();
    key1_ = make_key("k1");
    key2_ = make_key("k2");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Makes the key pair `name` (".pem" the private key, ".der" the public one); gives the public
  // key in Base64, as the settings list it, or nothing when openssl failed.
  static std::string make_key(const std::string& name) {
    // The two commands are joined by &&, so the public key is not exported after a failed
    // generation and one exit status covers both.
    auto r = run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                         quoted(*dir_ / (name + ".pem")) + " && openssl pkey -in " +
                         quoted(*dir_ / (name + ".pem")) + " -pubout -outform DER -out " +
                         quoted(*dir_ / (name + ".der")));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and the caller gets an empty string.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0 ? base64_encode(read_file(*dir_ / (name + ".der"))) : std::string();
  }

  // Headers of `body` signed by key `signer` ("k1"/"k2"), announcing `announced` as the key.
  static Headers signed_reply(const std::string& body, const std::string& signer,
                              const std::string& announced) {
    test_support::write_file(*dir_ / "body", body);
    auto sig = test_support::run_command("openssl dgst -sha256 -sign " +
                                         quoted(*dir_ / (signer + ".pem")) + " -out " +
                                         quoted(*dir_ / "sig") + " " + quoted(*dir_ / "body"));
    // The -binary option gives the raw 32 digest bytes; the header carries the Base64 of those
    // bytes, not of their hex text.
    auto hash = test_support::run_command("openssl dgst -sha256 -binary -out " +
                                          quoted(*dir_ / "hash") + " " + quoted(*dir_ / "body"));
    // The bitwise or is 0 just when both commands returned 0.
    EXPECT_EQ(sig.status | hash.status, 0) << sig.output << hash.output;
    return {{"X-MYHASH-B64", base64_encode(test_support::read_file(*dir_ / "hash"))},
            {"X-MYSIGN-B64", base64_encode(test_support::read_file(*dir_ / "sig"))},
            {"X-MYPUB-B64", announced},
            {"Content-Type", "application/json"}};
  }

  static std::unique_ptr<TempDir> dir_;
  static std::string key1_, key2_;
};

std::unique_ptr<TempDir> ReplyVerificationTest::dir_;
std::string ReplyVerificationTest::key1_;
std::string ReplyVerificationTest::key2_;

TEST_F(ReplyVerificationTest, AcceptsRepliesSignedByAKnownKey) {
  const std::string body = R"({"ok": true, "next_step": "run"})";
  Headers good = signed_reply(body, "k1", key1_);
  EXPECT_TRUE(validate_response(good, body, {key1_}).ok());
  // An entry that is no key and a valid key that does not match must both be passed over until the
  // matching one is reached.
  EXPECT_TRUE(validate_response(good, body, {"garbage!", key2_, key1_}).ok());

  // Header names have to match whatever their case, so the names are lowered here and the values
  // stay as they are.
  Headers lower;
  for (const auto& [name, value] : good) lower[to_lower(name)] = value;
  EXPECT_TRUE(validate_response(lower, body, {key1_}).ok());

  // An empty body is hashed and signed like any other: the hash covers zero bytes, and the reply
  // is valid.
  EXPECT_TRUE(validate_response(signed_reply("", "k2", key2_), "", {key1_, key2_}).ok());

  // Both keys have been used by now: a reply is still checked against the key it names.
  CapturedLog log;
  // Both keys are configured and each signature is genuine, but it was made by the other key than
  // the one announced. Accepting any configured key's signature would let these two through.
  EXPECT_FALSE(validate_response(signed_reply(body, "k1", key2_), body, {key1_, key2_}).ok());
  EXPECT_FALSE(validate_response(signed_reply(body, "k2", key1_), body, {key1_, key2_}).ok());
  EXPECT_TRUE(validate_response(good, body, {key1_, key2_}).ok());
}

// The launcher decodes the settings' keys before it forks: a child's replies are then checked
// without decoding them again, and entries that are no key are passed over.
TEST_F(ReplyVerificationTest, KeysDecodedAheadAreNotDecodedAgain) {
  // A key of its own is needed here: key1_ and key2_ may have been decoded by an earlier test in
  // the same process, and then the count would not move.
  const std::string key3 = make_key("k3");
  ASSERT_FALSE(key3.empty());
  const std::string body = R"({"ok": true})";
  Headers reply = signed_reply(body, "k3", key3);

  // The count runs on across tests, so the checks compare it with this starting value and not with
  // zero.
  const std::size_t before = decoded_server_keys();
  decode_server_keys_ahead({"garbage!", base64_encode("not a key"), key3});
  EXPECT_EQ(decoded_server_keys(), before + 2);  // the undecodable one is tried, then left out
  // Validating with key3 must find the decoded key again, which the unchanged count after this
  // line proves.
  EXPECT_TRUE(validate_response(reply, body, {key3}).ok());
  EXPECT_EQ(decoded_server_keys(), before + 2);
}

TEST_F(ReplyVerificationTest, RefusesTamperedRepliesWithTheirText) {
  const std::string body = R"({"jobId": 17})";
  const Headers good = signed_reply(body, "k1", key1_);
  const std::string body_hash = sha256_hex(body);
  const std::string sig_k1 = good.at("X-MYSIGN-B64");
  // Signature and hash are right in this reply; it fails because key2_ is not in the list given to
  // validate_response below.
  const Headers by_k2 = signed_reply(body, "k2", key2_);

  // Both helpers take the headers by value, so each case changes its own copy and `good` stays
  // intact for the next.
  auto with = [&](Headers h, const std::string& name, const std::string& value) {
    h[name] = value;
    return h;
  };
  auto without = [&](Headers h, const std::string& name) {
    h.erase(name);
    return h;
  };
  const std::string missing = "Missing Header X-MYHASH-B64 or X-MYSIGN-B64 or X-MYPUB-B64";
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    std::string expected;
  };
  const std::string changed = R"({"jobId": 18})";
  // The expected texts also fix the order of the checks. With a changed body both hash and
  // signature are wrong, yet the hash is what gets reported; the signature error appears once the
  // hash has been adapted too. In the key and hash messages the part after the slash is the hex of
  // the decoded header, so it is empty when the Base64 is bad.
  const std::vector<Case> cases = {
      {"missing hash", without(good, "X-MYHASH-B64"), body, missing},
      {"missing signature", without(good, "X-MYSIGN-B64"), body, missing},
      {"missing key", without(good, "X-MYPUB-B64"), body, missing},
      {"no headers", {}, body, missing},
      {"unknown key, correctly signed", by_k2, body,
       "Wrong Public Key " + key2_ + "/" + hex_encode(*base64_decode(key2_))},
      {"known key, signed by another", with(good, "X-MYSIGN-B64", by_k2.at("X-MYSIGN-B64")), body,
       "Hash not correctly signed by TAVO " + by_k2.at("X-MYSIGN-B64")},
      {"body changed", good, changed, "Hash Missmatch " + sha256_hex(changed) + "/" + body_hash},
      {"body and hash changed", with(good, "X-MYHASH-B64", base64_encode(sha256_raw(changed))),
       changed, "Hash not correctly signed by TAVO " + sig_k1},
      {"bad Base64 key", with(good, "X-MYPUB-B64", "@@not-base64@@"), body,
       "Wrong Public Key @@not-base64@@/"},
      {"bad Base64 hash", with(good, "X-MYHASH-B64", "abc"), body,
       "Hash Missmatch " + body_hash + "/"},
      {"bad Base64 signature", with(good, "X-MYSIGN-B64", "%%%"), body,
       "Hash not correctly signed by TAVO %%%"},
      {"empty signature", with(good, "X-MYSIGN-B64", ""), body,
       "Hash not correctly signed by TAVO "},
  };
  for (const auto& c : cases) {
    // A new log for each case keeps a message of an earlier case from satisfying the check.
    test_support::CapturedLog log;
    Status s = validate_response(c.headers, c.body, {key1_});
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message(), c.expected) << c.name;
    EXPECT_TRUE(log.contains("critical " + c.expected)) << c.name << ": " << log.text();
  }
  test_support::CapturedLog log;
  // An empty key list refuses even a correctly signed reply; it does not mean that checking is
  // off.
  EXPECT_FALSE(validate_response(good, body, {}).ok()) << "no server keys configured";
}

// Random damage to a signed reply: accepted exactly when the body and the decoded header bytes
// are unchanged, never a crash.
TEST_F(ReplyVerificationTest, FuzzedRepliesAreNeverWronglyAccepted) {
  const std::string body = R"({"kill": false, "stdin": "ls -la\n"})";
  const Headers good = signed_reply(body, "k1", key1_);
  const std::vector<std::string> keys = {key1_, key2_};
  const std::string names[] = {"X-MYHASH-B64", "X-MYSIGN-B64", "X-MYPUB-B64"};
  // Mixes the Base64 characters with padding, blanks, URL-style characters and bytes outside
  // printable ASCII, so that damaged text sometimes still decodes and sometimes does not.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t-_%\x01\xff";
  // The fixed seed repeats the same sequence on each run with the same library, so a failing
  // iteration can be found again by its number.
  std::mt19937 rng(20240611);
  // Gives an index from 0 to n - 1.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto random_text = [&](size_t max_len) {
    std::string s(pick(max_len + 1), '\0');
    for (char& c : s) c = alphabet[pick(alphabet.size())];
    return s;
  };

  test_support::CapturedLog log;  // keeps thousands of refusals out of the test output
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    Headers headers = good;
    std::string candidate = body;
    int mutations = 1 + static_cast<int>(pick(3));
    for (int m = 0; m < mutations; ++m) {
      const std::string& name = names[pick(3)];
      switch (pick(6)) {
        case 0:
          headers.erase(name);
          break;
        case 1:
          if (headers.count(name))
            headers[name][pick(headers[name].size())] = alphabet[pick(alphabet.size())];
          break;
        case 2:
          headers[name] = random_text(400);
          break;
        case 3:
          // The xor value lies between 1 and 255. A zero would leave the byte unchanged.
          if (!candidate.empty())
            candidate[pick(candidate.size())] ^= static_cast<char>(1 + pick(255));
          break;
        case 4:
          candidate += random_text(3);
          break;
        default:
          headers[random_text(12)] = random_text(40);
          break;
      }
    }
    // The expected result is worked out from what is left after the mutations, not from which ones
    // ran: two changes can cancel each other, and appended text can be empty. Headers are compared
    // after decoding, because different Base64 text may stand for the same bytes; text that does
    // not decode never equals the good value.
    bool same = candidate == body;
    for (const auto& name : names) {
      auto it = headers.find(name);
      same =
          same && it != headers.end() && base64_decode(it->second) == base64_decode(good.at(name));
    }
    Status s = validate_response(headers, candidate, keys);
    EXPECT_EQ(s.ok(), same) << "iteration " << i;
    accepted += s.ok();
  }
  EXPECT_LT(accepted, 3000);  // the mutations really did damage replies

  // These replies are made up entirely, with each header missing one time in four and its name in
  // lower case half the time. None can be valid: a signature by a 2048-bit key has 256 bytes,
  // which takes 344 Base64 characters, and the text here has at most 60.
  for (int i = 0; i < 2000; ++i) {
    Headers headers;
    for (const auto& name : names) {
      if (pick(4) != 0) headers[pick(2) ? name : to_lower(name)] = random_text(60);
    }
    EXPECT_FALSE(validate_response(headers, random_text(100), keys).ok()) << "iteration " << i;
  }
}

}  // namespace
}  // namespace tavo::net
