/*
 * Checks digests fed piece by piece against published answers, then uses the same Digest objects
 * to check stream_digests, which computes several digests in one pass over a stream.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavo {
namespace {

// Known answers for "abc" (FIPS 180 and RFC 1321 test vectors).
TEST(DigestTest, KnownAnswersForEveryAlgorithmInAnyCase) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"Sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto digest = Digest::create(c.name);
    ASSERT_TRUE(digest) << c.name;
    // Feeding "a" and "bc" must give the digest of "abc": how the input is split may not matter.
    digest->update("a");
    digest->update("bc");
    EXPECT_EQ(digest->hex(), c.hex) << c.name;
    // The digest starts over once read.
    digest->update("abc");
    EXPECT_EQ(digest->hex(), c.hex) << c.name;
  }
  EXPECT_FALSE(Digest::create("crc32"));
  EXPECT_FALSE(Digest::supports(""));
}

TEST(DigestTest, StreamDigestsReadOnceAcrossBlocksAndStopAtTheLimit) {
  // 20004 bytes in blocks of 4096 make four full blocks and a last one of 3620.
  std::string content(20000, 'x');
  content += "tail";
  std::istringstream whole(content);
  auto all = stream_digests(whole, {"md5", "sha256"}, std::nullopt, 4096);
  ASSERT_TRUE(all);
  auto md5 = Digest::create("md5");
  md5->update(content);
  auto sha = Digest::create("sha256");
  sha->update(content);
  // Results come in the order the names were given.
  EXPECT_EQ(*all, (std::vector<std::string>{md5->hex(), sha->hex()}));

  std::istringstream growing(content);
  // The limit falls inside the fifth block, so that read has to be cut short and "tail" left out.
  auto head = stream_digests(growing, {"sha1"}, 20000, 4096);
  ASSERT_TRUE(head);
  auto sha1 = Digest::create("sha1");
  sha1->update(content.substr(0, 20000));
  EXPECT_EQ(head->at(0), sha1->hex());

  std::istringstream any("x");
  // One unknown name refuses the whole call.
  EXPECT_FALSE(stream_digests(any, {"sha1", "whirlpool"}));
}

}  // namespace
}  // namespace tavo
