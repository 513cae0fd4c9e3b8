#include "config/line_col.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace kelvo::config {
namespace {

TEST(LineColTest, Positions) {
  struct Case {
    std::string text;
    std::size_t offset;
    LineCol expected;
  };
  const Case cases[] = {
      {"ab\ncd", 4, {2, 2}},
      {"ab\ncd", 0, {1, 1}},
      {"ab\ncd", 3, {2, 1}},
      {"ab\ncd", 99, {2, 3}},               // clamped: just after the last character
      {"ab\n", 99, {2, 1}},
      {"\xC3\xA9x", 2, {1, 2}},             // a two-byte character is one column
      {"\xF0\x9F\x98\x80x", 5, {1, 3}},     // so is a four-byte one
      {"a\rb", 2, {1, 3}},                  // a lone carriage return starts no line
      {"a\r\nb", 3, {2, 1}},                // CRLF: the next line starts at column 1
      {"\tx", 1, {1, 2}},
      {"", 0, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_col(c.text, c.offset), c.expected) << c.text << " @" << c.offset;
  }
}

TEST(LineColTest, OffsetOfIsItsInverse) {
  const std::string text = "a = \"\xC3\xA9\xC3\xA9\"\r\n\tb = 1\n\xE2\x82\xAC";
  for (std::size_t offset = 0; offset <= text.size(); ++offset) {
    if (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) continue;
    LineCol at = line_col(text, offset);
    EXPECT_EQ(offset_of(text, at.line, at.column), offset);
  }
}

// The reader's positions count characters the way line_col does, so its
// line and column can be used as they are.
TEST(LineColTest, ReaderCountsColumnsInCharacters) {
  const std::string text = "x = \"\xC3\xA9\xC3\xA9\" \xC3\xA9\n";
  try {
    (void)toml::parse(text, std::string_view("kelvo.toml"));
    FAIL() << "expected a parse error";
  } catch (const toml::parse_error& e) {
    std::size_t offset = text.find("\xC3\xA9\n");
    EXPECT_EQ(line_col(text, offset), (LineCol{e.source().begin.line, e.source().begin.column}));
  }
  const std::string crlf = "a = 1\r\nb = \"\t\" z\r\n";
  try {
    (void)toml::parse(crlf, std::string_view("kelvo.toml"));
    FAIL() << "expected a parse error";
  } catch (const toml::parse_error& e) {
    EXPECT_EQ(line_col(crlf, crlf.find('z')), (LineCol{e.source().begin.line, e.source().begin.column}));
  }
}

}  // namespace
}  // namespace kelvo::config
