/*
 * Feeds one table of byte strings to validation, repair and decoding, so that a rule changed in
 * one of them but not in the others shows up as a failing row. Separate tests encode scalar values
 * and decode them again, and take tails whose cut falls before, on or inside a character.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

constexpr std::string_view R = utf8::kReplacement;

struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::string lossy;             // one U+FFFD per maximal ill-formed subpart
  std::vector<char32_t> chars;   // next_char: one U+FFFD per ill-formed byte
};

// Joins pieces so that an expected text can mix replacements with literal bytes: cat({"a", R,
// "b"}) is five bytes, three of them from R.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Built once, on the first call, and returned by reference, so callers share one table that lives
// until the program ends.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"empty", "", true, "", {}},
      {"ascii with a zero byte", std::string("a\0b", 3), true, std::string("a\0b", 3), {U'a', 0, U'b'}},
      {"two bytes, smallest", "\xC2\x80", true, "\xC2\x80", {0x80}},
      {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC", {0x20AC}},
      {"four bytes, largest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"a literal U+FFFD is text", "\xEF\xBF\xBD", true, "\xEF\xBF\xBD", {0xFFFD}},
      {"overlong two bytes", "\xC0\xAF", false, cat({R, R}), {0xFFFD, 0xFFFD}},
      {"overlong three bytes", "\xE0\x80\xAF", false, cat({R, R, R}), {0xFFFD, 0xFFFD, 0xFFFD}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, cat({R, R, R, R}),
       {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate", "\xED\xA0\x80", false, cat({R, R, R}), {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, cat({R, R, R, R}),
       {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"lead byte F5", "\xF5\x80", false, cat({R, R}), {0xFFFD, 0xFFFD}},
      {"stray continuation", "a\x80" "b", false, cat({"a", R, "b"}), {U'a', 0xFFFD, U'b'}},
      {"truncated two at the end", "a\xC3", false, cat({"a", R}), {U'a', 0xFFFD}},
      {"truncated three at the end", "a\xE2\x82", false, cat({"a", R}), {U'a', 0xFFFD, 0xFFFD}},
      {"truncated four at the end", "\xF0\x9F\x98", false, std::string(R), {0xFFFD, 0xFFFD, 0xFFFD}},
      {"truncated four, then text", "\xF0\x9F\x98" "x", false, cat({R, "x"}),
       {0xFFFD, 0xFFFD, 0xFFFD, U'x'}},
      {"good after bad", "\xFF\xC3\xA9", false, cat({R, "\xC3\xA9"}), {0xFFFD, 0xE9}},
  };
  return table;
}

TEST(Utf8, ValidityRepairAndDecodingAgreeOnEveryCase) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    // Repaired text must itself be well-formed, so repairing it again would change nothing.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
    std::vector<char32_t> chars;
    // The loop has no increment: next_char moves pos by at least one byte, which ends it. For F0
    // 9F 98 it yields three U+FFFD, where lossy_utf8 writes one.
    for (std::size_t pos = 0; pos < c.bytes.size();) chars.push_back(next_char(c.bytes, pos));
    EXPECT_EQ(chars, c.chars);
  }
}

TEST(Utf8, EncodesEachLengthAndRoundTrips) {
  // Both sides of each change in length: 7F and 80 part one byte from two, 7FF and 800 two from
  // three, FFFF and 10000 three from four.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, c);
    EXPECT_TRUE(is_valid_utf8(out)) << static_cast<unsigned>(c);
    std::size_t pos = 0;
    EXPECT_EQ(next_char(out, pos), c);
    EXPECT_EQ(pos, out.size());
  }
}

// A tail may be shorter than its limit. The euro sign and "b" are four bytes, so a limit of 2
// starts at byte 2, a continuation byte, and moves on to "b".
TEST(Utf8, TailNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct TailCase {
    std::string text;
    std::size_t max;
    std::string tail;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "bc"},
      {"abc", 0, ""},
      {"a" + euro, 3, euro},  // the cut falls on the lead byte
      {"a" + euro, 2, ""},    // the cut falls inside the character
      {euro + "b", 2, "b"},
      {"\x80\x80z", 2, "z"},  // a stray continuation byte is skipped like a cut character
  };
  for (const TailCase& c : cases) EXPECT_EQ(utf8_tail(c.text, c.max), c.tail) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace kelvo
