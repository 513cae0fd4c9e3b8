/*
 * Pins the exact text pretty_json gives for parsed values: layout and escaping in one test, key
 * order in the other. Whole strings are compared, so a single changed space fails.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core-bin/pretty_json.h"

namespace kelvo::corebin {
namespace {

TEST(PrettyJsonTest, TwoSpacesPerLevelAndNoTrailingNewline) {
  // Without the second argument the keys keep their input order: pid, b, s, n is not alphabetical,
  // and the expected text lists them the same way.
  auto v = boost::json::parse(R"({"pid":12,"b":{"x":[1,"two",{}],"e":[]},"s":"q\"uote","n":null})");
  EXPECT_EQ(pretty_json(v),
            "{\n"
            "  \"pid\": 12,\n"
            "  \"b\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      \"two\",\n"
            "      {}\n"
            "    ],\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"s\": \"q\\\"uote\",\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(pretty_json(boost::json::parse("[]")), "[]");
  EXPECT_EQ(pretty_json(boost::json::parse("true")), "true");
}

TEST(PrettyJsonTest, SortedKeysAtEveryLevel) {
  auto v = boost::json::parse(R"({"b":{"z":1,"a":2},"a":[{"d":1,"c":2}]})");
  EXPECT_EQ(pretty_json(v, true),
            "{\n  \"a\": [\n    {\n      \"c\": 2,\n      \"d\": 1\n    }\n  ],\n  \"b\": {\n    \"a\": 2,\n"
            "    \"z\": 1\n  }\n}");
}

}  // namespace
}  // namespace kelvo::corebin
