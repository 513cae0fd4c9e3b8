/*
 * Checks the text form of identifiers from both sides: random ones from new_id for shape and
 * uniqueness, and fixed inputs to encode_ulid for exact characters. The fixed inputs use all-zero
 * and all-one randomness to show where the time ends and the random part begins. made_ms is then
 * checked as the inverse for the time part.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/ids/ids.h"

namespace kelvo {
namespace {

TEST(IdsTest, NewIdIsTwentySixCrockfordCharactersStartingWithZeroToSeven) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_id();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_LE(id[0], '7') << id;
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, EncodesTimeThenRandomnessMostSignificantFirst) {
  std::array<std::uint8_t, 10> zero{};
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(ids::encode_ulid(0, zero), "00000000000000000000000000");
  // 80 random bits fill exactly 16 characters of 5 bits, leaving the first ten to the time.
  EXPECT_EQ(ids::encode_ulid(0, ones), "0000000000ZZZZZZZZZZZZZZZZ");
  // Ten characters hold 50 bits but the time has 48, so the first carries only three bits and
  // stops at 7.
  EXPECT_EQ(ids::encode_ulid(0xFFFF'FFFF'FFFFull, zero), "7ZZZZZZZZZ0000000000000000");
  // A published example: 1469918176385 ms is "01ARYZ6S41".
  EXPECT_EQ(ids::encode_ulid(1469918176385ull, zero).substr(0, 10), "01ARYZ6S41");
}

TEST(IdsTest, LaterMillisecondsSortLaterAsText) {
  std::array<std::uint8_t, 10> high;
  high.fill(0xFF);
  std::array<std::uint8_t, 10> low{};
  // The hardest case for the order: the earlier id has the highest randomness and the later one
  // the lowest.
  EXPECT_LT(ids::encode_ulid(1000, high), ids::encode_ulid(1001, low));
}

TEST(IdsTest, TheTimeAnIdWasMadeIsReadBack) {
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xFF);
  for (const std::uint64_t ms : {0ull, 1469918176385ull, 1797477700071ull, 0xFFFF'FFFF'FFFFull}) {
    EXPECT_EQ(ids::made_ms(ids::encode_ulid(ms, ones)), ms);
  }
  // Not one of ours: too short or long, lower case, outside the alphabet
  // (I, L, O, U), or more than 48 bits of time.
  for (const char* text : {"01SESSION", "", "01ARYZ6S410000000000000000X", "01aryz6s410000000000000000",
                           "01ARYZ6S4I0000000000000000", "80000000000000000000000000"}) {
    EXPECT_FALSE(ids::made_ms(text)) << text;
  }
}

}  // namespace
}  // namespace kelvo
