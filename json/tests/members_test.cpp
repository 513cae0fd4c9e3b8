#include "json/members.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kelvo::json {
namespace {

TEST(Members, TextOnlyFromStringMembers) {
  const boost::json::object obj =
      boost::json::parse(R"({"s":"x","empty":"","n":1,"null":null,"o":{"s":"inner"},"a":["x"]})").as_object();
  const struct {
    const char* key;
    const char* text;  // null: no text member
  } cases[] = {{"s", "x"}, {"empty", ""}, {"n", nullptr}, {"null", nullptr},
               {"o", nullptr}, {"a", nullptr}, {"missing", nullptr}};
  for (const auto& c : cases) {
    const boost::json::string* found = text_member(&obj, c.key);
    if (c.text == nullptr) {
      EXPECT_EQ(found, nullptr) << c.key;
      EXPECT_EQ(text_or(&obj, c.key, "fallback"), "fallback") << c.key;
    } else {
      ASSERT_NE(found, nullptr) << c.key;
      EXPECT_EQ(*found, c.text);
      EXPECT_EQ(text_or(&obj, c.key, "fallback"), c.text) << c.key;
    }
  }
  EXPECT_EQ(text_member(nullptr, "s"), nullptr);
  EXPECT_EQ(text_or(nullptr, "s", "fallback"), "fallback");
}

}  // namespace
}  // namespace kelvo::json
