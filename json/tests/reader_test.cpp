/*
 * Checks the JSON reader under its strict default rules and under the more tolerant `kForeignText`
 * options. Errors must carry a message, a position and the path to the failing value, and the
 * nesting limit must hold on very deep input. The tolerant options mend flaws inside strings but
 * leave the structure strict. Used directly, a `Reader` is driven step by step: enter an object,
 * take a key, consume its value, ask for the next key, and finish at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/value.hpp>

#include "json/codec.h"
#include "json/reader.h"

namespace kelvo::json {
namespace {

// The counterpart for malformed text: the read must fail and be marked as a syntax error. An
// unexpected success yields an empty error, so the caller's comparison fails without touching an
// error that does not exist.
ReadError syntax_error_of(std::string_view text) {
  auto r = read<boost::json::value>(text);
  EXPECT_FALSE(r) << text;
  if (r) return {};
  EXPECT_TRUE(r.error().syntax) << text;
  return r.error();
}

TEST(ReaderSyntaxTest, ReportsMessageLineAndColumn) {
  // At the end of the input the column equals the number of characters read on that line, so empty
  // text gives column 0. Otherwise it points at the character where reading stopped: in `[1,]` the
  // bracket at column 4, not the comma. A newline restarts the count. Errors inside a list element
  // are prefixed with its index.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"[1e400]", "[0]: number out of range at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[\n1,\n  @]", "[1]: expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_error_of(c.text).reason(), c.reason) << c.text;
}

TEST(ReaderSyntaxTest, NestingDepthIsLimited) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  // The limit is inclusive: exactly `kMaxDepth` levels are read, one more is refused.
  EXPECT_TRUE(read<boost::json::value>(nested(Reader::kMaxDepth, '[', ']')));
  EXPECT_EQ(syntax_error_of(nested(Reader::kMaxDepth + 1, '[', ']')).message, "recursion limit exceeded");

  // A deep body must fail cleanly, not overflow the stack.
  std::string deep;
  // Objects and lists are tried separately, since both open a level and both must be counted.
  for (int i = 0; i < 200000; ++i) deep += "{\"a\":";
  EXPECT_EQ(syntax_error_of(deep).message, "recursion limit exceeded");
  EXPECT_EQ(syntax_error_of(std::string(200000, '[')).message, "recursion limit exceeded");
}

// Whole numbers stay integers as long as 64 bits hold them: 18446744073709551615 is still
// unsigned, one more becomes a double. A fraction or exponent makes a double even for a whole
// value such as `1E2`. Too small is not an error: `1e-400` reads as 0, while `1e400` is refused.
TEST(ReaderValueTest, NumbersKeepTheirKind) {
  auto v = read<boost::json::value>(
      "[0,-0,18446744073709551615,-9223372036854775808,18446744073709551616,1.5,-2e-3,1e-400,1E2]");
  ASSERT_TRUE(v) << v.error().reason();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_int64(), 0);
  EXPECT_EQ(a[1].as_int64(), 0);
  EXPECT_EQ(a[2].as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[3].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(a[4].as_double(), 18446744073709551616.0);
  EXPECT_DOUBLE_EQ(a[5].as_double(), 1.5);
  EXPECT_DOUBLE_EQ(a[6].as_double(), -0.002);
  EXPECT_EQ(a[7].as_double(), 0.0);
  EXPECT_DOUBLE_EQ(a[8].as_double(), 100.0);
}

TEST(ReaderValueTest, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = read<boost::json::value>(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u2192\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v) << v.error().reason();
  const auto& a = v->as_array();
  EXPECT_EQ(std::string(a[0].as_string()), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(std::string(a[1].as_string()), "\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80");
  // Built with an explicit length, because a plain literal would end at the zero character and
  // compare as empty.
  EXPECT_EQ(std::string(a[2].as_string()), std::string(1, '\0'));
}

// Records refuse a repeated key; free JSON takes the later value and keeps one entry for it.
TEST(ReaderValueTest, RepeatedKeyInAnyValueKeepsTheLast) {
  auto v = read<boost::json::value>(R"({"a":1,"b":{},"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("a").as_int64(), 2);
  EXPECT_EQ(v->as_object().size(), 2u);
}

TEST(ReaderTest, KeysWithEscapesAreDecodedBeforeMatching) {
  Reader r(R"({"\u0074itle":1, "plain":2})");
  ASSERT_EQ(r.peek(), '{');
  ASSERT_TRUE(r.enter_object());
  // Set once before the loop and handed to each `next_key` call, which needs it to tell the first
  // key from those that must follow a comma.
  bool first = true;
  std::string_view key;
  ASSERT_EQ(r.next_key(key, first), Reader::Next::Item);
  EXPECT_EQ(key, "title");
  // The value has to be consumed before the next key is requested, as the reader holds a single
  // position in the text.
  ASSERT_TRUE(r.skip_value());
  ASSERT_EQ(r.next_key(key, first), Reader::Next::Item);
  EXPECT_EQ(key, "plain");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.next_key(key, first), Reader::Next::End);
  EXPECT_TRUE(r.finish());
}

// Skipping saves storing a value, not checking it, so a malformed value under an unknown key still
// fails the read.
TEST(ReaderTest, SkippedValuesMustBeWellFormed) {
  for (std::string_view bad : {R"([1,{"a":tru}])", R"({"a":[1,,2]})", R"("\q")", "[01]"}) {
    Reader r(bad);
    EXPECT_FALSE(r.skip_value()) << bad;
    EXPECT_TRUE(r.error().syntax) << bad;
  }
  Reader ok(R"({"a":[1,{"b":null,"c":"\u00e9"}],"d":-1.5e3})");
  // `finish` then confirms that nothing but the end of the text follows the skipped value.
  EXPECT_TRUE(ok.skip_value());
  EXPECT_TRUE(ok.finish());
}

// Replacements go by what is broken. A lone surrogate escape gives one mark, and so does a
// character cut short, `E2 82`. The encoded surrogate `ED A0 80` gives three, one per byte, as
// none of its bytes can begin or continue a valid character there.
TEST(ReaderRepairTest, ForeignTextKeepsItsStringsWithReplacements) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json;  // the inside of a string
    std::string text;  // what it reads as
  } cases[] = {
      {R"(a\ud83db)", "a" + fffd + "b"},                    // a high surrogate cut from its pair
      {R"(\ud83d)", fffd},                                  // ... at the end
      {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},  // ... before a whole pair
      {R"(\ud83d\u0041)", fffd + "A"},                      // ... before another escape
      {R"(\ud83d\n)", fffd + "\n"},
      {R"(x\ude00y)", "x" + fffd + "y"},                    // a lone low surrogate
      {"a\xFF" "b", "a" + fffd + "b"},                      // a byte that is never UTF-8
      {"\xE2\x82" "x", fffd + "x"},                         // a character cut short: one replacement
      {"\xED\xA0\x80", fffd + fffd + fffd},                 // an encoded surrogate
      {"tab\there\x01\x1b[0m", "tab\there\x01\x1b[0m"},     // raw control bytes are characters
  };
  for (const auto& c : cases) {
    // The same flawed text serves as key and as value, so both paths through the string decoding
    // are covered. The leading `k` shows that sound text next to a flaw is kept.
    const std::string line = "{\"k" + c.json + "\":[\"" + c.json + "\"]}";
    EXPECT_FALSE(read<boost::json::value>(line)) << c.json;  // strict reading refuses it
    auto v = read<boost::json::value>(line, kForeignText);
    ASSERT_TRUE(v) << c.json << ": " << v.error().reason();
    const auto& obj = v->as_object();
    ASSERT_EQ(obj.size(), 1u);
    EXPECT_EQ(std::string(obj.begin()->key()), "k" + c.text) << c.json;
    EXPECT_EQ(std::string(obj.begin()->value().as_array()[0].as_string()), c.text) << c.json;
  }
  EXPECT_EQ(*read<std::string>(R"("\ud83d\ude00")", kForeignText), "\xF0\x9F\x98\x80");
  // What is not JSON stays refused.
  for (std::string_view bad : {R"("\ud83d\uZZZZ")", R"("\ud83d)", "[\"a\"\xFF]", "\"a"}) {
    // Mending stops at bad hex digits, an unclosed string and a stray byte outside strings: there
    // the extent or structure of the value is no longer certain.
    EXPECT_FALSE(read<boost::json::value>(bad, kForeignText)) << bad;
  }
}

TEST(ReaderRepairTest, ForeignTextNestsDeeperThanRequestBodies) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // 200 levels are already too many for the default options; the tolerant ones carry their own
  // limit, which is inclusive too.
  EXPECT_FALSE(read<boost::json::value>(nested(200)));
  EXPECT_TRUE(read<boost::json::value>(nested(kForeignText.max_depth), kForeignText));
  EXPECT_FALSE(read<boost::json::value>(nested(kForeignText.max_depth + 1), kForeignText));
}

TEST(ReaderTest, SkippingAtAnyDepthNeedsNoLimit) {
  std::string deep;
  // Each round opens two levels, 200000 in all, far beyond what recursion with a limit would
  // accept. The lone surrogate in the middle has to pass as well.
  for (int i = 0; i < 100000; ++i) deep += R"({"a":[)";
  deep += R"("\ud83d")";
  for (int i = 0; i < 100000; ++i) deep += "]}";
  deep += " 1";
  Reader r(deep, kForeignText);
  EXPECT_TRUE(r.skip_value_any_depth()) << r.error().reason();
  // The extra `1` shows that skipping ends right after the value and leaves what follows to be
  // read.
  EXPECT_EQ(r.peek(), '1');
  for (std::string_view bad : {R"([1,{"a":tru}])", R"({"a":[1,,2]})", "[[[", R"({"a" 1})"}) {
    Reader b(bad);
    // Lifting the depth limit relaxes nothing else: bad words, empty elements, unclosed brackets
    // and a missing colon still fail.
    EXPECT_FALSE(b.skip_value_any_depth()) << bad;
  }
}

}  // namespace
}  // namespace kelvo::json
