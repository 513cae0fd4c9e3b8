#include "base/quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

TEST(QuotedTest, EscapesWhatCouldEndTheQuoteOrDriveATerminal) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain é", "\"plain é\""},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace kelvo
