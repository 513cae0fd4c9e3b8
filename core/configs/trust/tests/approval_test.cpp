/*
 * Pins how a stored approval is read from JSON and written to it, including records that are only
 * partly usable.
 */
#include "core/configs/trust/approval.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kelvo::configs::trust {
namespace {

// A string `hash` alone makes a record usable; `items` that are missing or malformed cost only the
// items. In the fourth case the good entry `a` is dropped along with the numeric `b`, so the count
// is 0 and not 1.
TEST(Approval, ReadsUsableRecordsOnly) {
  struct Case {
    const char* stored;
    bool usable;
    std::size_t items;
  } cases[] = {
      {R"({"approved_at":1,"hash":"h","items":{"setup":"d"}})", true, 1},
      {R"({"hash":"h"})", true, 0},
      {R"({"hash":"h","items":[1]})", true, 0},
      {R"({"hash":"h","items":{"a":"x","b":2}})", true, 0},
      {R"({"hash":3,"items":{}})", false, 0},
      {R"({"items":{}})", false, 0},
      {R"([1,2])", false, 0},
      {R"("h")", false, 0},
  };
  for (const auto& c : cases) {
    const auto approval = parse_approval(boost::json::parse(c.stored));
    EXPECT_EQ(approval.has_value(), c.usable) << c.stored;
    if (approval) {
      EXPECT_EQ(approval->items.size(), c.items) << c.stored;
    }
  }
}

TEST(Approval, StoredValueRoundTrips) {
  const TrustItems items{{"env.A", "d1"}, {"setup", "d2"}};
  const boost::json::value v = approval_value("fp", items, 1700000000000);
  // This value does not fit in 32 bits, so the time has to be kept as a 64-bit integer.
  EXPECT_EQ(v.at("approved_at").as_int64(), 1700000000000);
  const auto back = parse_approval(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hash, "fp");
  EXPECT_EQ(back->items, items);
  EXPECT_EQ(approval_key("01ABC"), "config_trust:01ABC");
}

}  // namespace
}  // namespace kelvo::configs::trust
