/*
 * Checks the hexadecimal encoding and SHA-256 against fixed results, and the random functions by
 * length, alphabet and absence of repeats.
 */
#include "core/crypto/hex.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/crypto/random.h"

namespace kelvo::crypto {
namespace {

TEST(Hex, EncodesEveryNibbleInLowerCase) {
  // 0x0F would expose a dropped leading zero, and 0xA5 swapped nibbles.
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hex_lower(bytes, 0), "");
}

TEST(Hex, Sha256OfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);
  // The explicit length 3 keeps the NUL and the `b` in the string. Hashing that stopped at the NUL
  // would give the digest of "a".
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Random, FillsTheWholeBuffer) {
  // 64 zero bytes surviving a fill would mean the buffer was not written.
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  // Two independent 64-byte fills are equal with a chance of 1 in 2^512, so a match means a fault.
  EXPECT_NE(hex_lower(a, sizeof a), hex_lower(b, sizeof b));
  EXPECT_NE(hex_lower(a, sizeof a), std::string(128, '0'));
}

TEST(RandomToken, Is64LowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto t = random_token();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  // The set drops duplicates, so 32 entries mean no token came twice.
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace kelvo::crypto
