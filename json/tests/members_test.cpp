/*
 * Looks up text members of JSON objects, both in a parsed object and directly in raw text. The
 * lookups in a parsed object treat a missing key, a value of another type and a null object alike.
 * The raw scan goes through the top level until it meets the key, so text that is broken later on
 * can still give an answer.
 */
#include "json/members.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json/parse.hpp>

namespace kelvo::json {
namespace {

TEST(Members, TextOnlyFromStringMembers) {
  const boost::json::object obj =
      boost::json::parse(R"({"s":"x","empty":"","n":1,"null":null,"o":{"s":"inner"},"a":["x"]})").as_object();
  // An empty string is a text member and must not trigger the fallback; JSON null must.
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

TEST(Members, TopLevelTextIsFoundWithoutReadingTheRest) {
  // Deep enough to exceed the reader's normal nesting limit, so the scan has to step over such a
  // value without recursing into that limit.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "[";
  const struct {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"type":"x","request_id":"r1","request":{"a":1}})", "r1"},
      {R"({"request":{"request_id":"inner","a":[)" + deep + "1" + std::string(5000, ']') + R"(]},"request_id":"r2"})",
       "r2"},                                            // after a value deeper than any limit
      {R"({"type":"x","request_id":"r3","request":{"a":)" + deep, "r3"},  // cut short after it
      {R"({"request_id":"r\ud83d"})", "r\xEF\xBF\xBD"},
      {R"({"request":)" + deep, std::nullopt},           // cut short before it
      {R"({"request_id":7})", std::nullopt},
      {R"({"request":{"request_id":"inner"}})", std::nullopt},
      {R"(["request_id","r"])", std::nullopt},
      {"not json", std::nullopt},
  };
  // The optional result keeps "not found" apart from an empty text. The label is cut to 60
  // characters because some inputs run to thousands of brackets.
  for (const auto& c : cases) EXPECT_EQ(top_level_text(c.text, "request_id"), c.id) << c.text.substr(0, 60);
}

}  // namespace
}  // namespace kelvo::json
