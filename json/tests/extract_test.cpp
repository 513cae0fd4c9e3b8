/*
 * Pulls one JSON array or object out of free text that may surround it with prose or code fences.
 * The slice runs from the first opening bracket to the last closing one and must parse as a whole,
 * or there is no result. Stray brackets in the prose are therefore not worked around: they spoil
 * the slice and the answer is nothing.
 */
#include "json/extract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kelvo::json {
namespace {

struct Case {
  const char* name;
  bool object;               // extract_object, else extract_array
  std::string reply;
  // Compared as parsed values, so spacing in the reply does not matter.
  std::optional<std::string> expected;  // the value as JSON text, or nothing
};

TEST(ExtractJson, TakesTheSliceFromTheFirstOpeningToTheLastClosingBracket) {
  const Case cases[] = {
      {"a fenced array with prose around it", false,
       "Here are the cards:\n```json\n[{\"title\": \"A\"}, {\"title\": \"B\"}]\n```\nAnything else?",
       R"([{"title":"A"},{"title":"B"}])"},
      {"a bare array", false, "[1, 2, 3]", "[1,2,3]"},
      {"nested arrays come whole", false, "Result: [[1, [2]], [3]] done", "[[1,[2]],[3]]"},
      {"a bracketed remark before the array", false, "Two cards [maybe three]:\n[\"a\", \"b\"]", std::nullopt},
      {"a bracketed remark after the array", false, "[\"a\", \"b\"] (see [1])", std::nullopt},
      {"only an opening bracket", false, "The list [ is cut off", std::nullopt},
      {"the last closing bracket before the first opening one", false, "oops ] and then [", std::nullopt},
      {"two separate arrays", false, "[1, 2]\nand\n[3]", std::nullopt},
      {"no bracket at all", false, "I could not find any cards.", std::nullopt},
      {"an invalid slice", false, "[1, 2,]", std::nullopt},
      {"an array of objects for an object extraction", true, "[{\"a\": 1}]", R"({"a":1})"},
      {"a fenced object", true, "Review:\n```json\n{\"verdict\": \"ok\", \"notes\": [\"x\"]}\n```\n",
       R"({"verdict":"ok","notes":["x"]})"},
      {"two separate objects", true, "{\"a\": 1} and {\"b\": 2}", std::nullopt},
      {"only an opening brace", true, "{ not closed", std::nullopt},
      {"no brace", true, "nothing here", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For `[{"a": 1}]` the object extraction looks for braces alone and so returns the inner
    // object.
    const auto got = c.object ? extract_object(c.reply) : extract_array(c.reply);
    if (!c.expected) {
      // The message is evaluated only when the check fails, so an empty result is not
      // dereferenced.
      EXPECT_FALSE(got) << boost::json::serialize(*got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, boost::json::parse(*c.expected));
    EXPECT_TRUE(c.object ? got->is_object() : got->is_array());
  }
}

}  // namespace
}  // namespace kelvo::json
