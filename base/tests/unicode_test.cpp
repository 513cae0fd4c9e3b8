/*
 * Checks trimming, splitting, lower-casing and decoding on literal strings, with ASCII, multi-byte
 * and ill-formed input. The tests share no state. Bytes that are not UTF-8 are written as \x
 * escapes, and a literal is split in two where the letter after such an escape would be read as
 * another hex digit.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim_white_space("\u2003\u00a0x\u3000"), "x");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is not white space
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space_end(" a\u00e9\u3000\n"), " a\u00e9");
  EXPECT_EQ(trim_white_space_end("a\xff "), "a\xff");  // an invalid byte is not white space
  EXPECT_TRUE(is_blank(" \u2028 "));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(Unicode, FirstCharsAndWords) {
  // Two characters are three bytes here, since é takes two: the limit counts characters, not
  // bytes.
  EXPECT_EQ(first_chars("a\u00e9\u3000b", 2), "a\u00e9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("ab", 0), "");
  EXPECT_EQ(split_white_space("\u3000git  version\t2.39.2\n"),
            (std::vector<std::string_view>{"git", "version", "2.39.2"}));
  EXPECT_TRUE(split_white_space(" \u00a0 ").empty());
}

TEST(Unicode, LowerAlnumRuns) {
  using Runs = std::vector<std::string>;
  EXPECT_EQ(lower_alnum_runs("Fix the LOGIN-crash_2x"), (Runs{"fix", "the", "login", "crash", "2x"}));
  EXPECT_EQ(lower_alnum_runs("\u00c9T\u00c9 \u0141\u00f3d\u017a README.md"), (Runs{"\u00e9t\u00e9", "\u0142\u00f3d\u017a", "readme", "md"}));
  // U+2167, a Roman numeral, has the lower-case form U+2177, so the run's text changes though it
  // is a number.
  EXPECT_EQ(lower_alnum_runs("\u0662\u0663 \u2167x \u00bd"), (Runs{"\u0662\u0663", "\u2177x", "\u00bd"}));  // numbers of every kind
  EXPECT_EQ(lower_alnum_runs("\u0130stanbul"), (Runs{"i", "stanbul"}));  // the combining dot separates
  EXPECT_EQ(lower_alnum_runs("a\xff" "b \U0001F600 ok"), (Runs{"a", "b", "ok"}));
  EXPECT_TRUE(lower_alnum_runs(" -_. ").empty());
}

TEST(Unicode, LowerCase) {
  EXPECT_EQ(lower_case("Fix the LOGIN-crash_2x!"), "fix the login-crash_2x!");
  EXPECT_EQ(lower_case("NAPRAW BŁĄD, PODNIEŚ WERSJĘ"), "napraw błąd, podnieś wersję");
  EXPECT_EQ(lower_case("İstanbul ÉTÉ"), "i̇stanbul été");
  // Unlike lower_alnum_runs, which ends a run at the bad byte, lower_case marks its place with
  // U+FFFD, and the emoji stays.
  EXPECT_EQ(lower_case("a\xff" "B \U0001F600"), "a\uFFFDb \U0001F600");
  EXPECT_EQ(lower_case(""), "");
}

TEST(Unicode, DecodesAndReplacesInvalidBytes) {
  const std::string text = "a\xc3\xa9\xff\xe2\x82";
  std::size_t pos = 0;
  EXPECT_EQ(next_char(text, pos), U'a');
  EXPECT_EQ(next_char(text, pos), U'\u00e9');
  // 0xFF can start no sequence. After it, 0xE2 0x82 lacks its third byte, and each of the two
  // takes one call and yields one U+FFFD.
  EXPECT_EQ(next_char(text, pos), U'\uFFFD');
  EXPECT_EQ(next_char(text, pos), U'\uFFFD');  // truncated sequence
  EXPECT_EQ(next_char(text, pos), U'\uFFFD');
  EXPECT_EQ(pos, text.size());
  std::string out;
  append_utf8(out, U'\U0001F600');
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST(Unicode, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xef\xbf\xbd"));
  EXPECT_FALSE(is_valid_utf8("a\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));       // overlong
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace kelvo
