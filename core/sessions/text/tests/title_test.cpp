/*
 * Pins how a title is taken from a prompt: which line is picked, which marks go and where the
 * length limit falls.
 */
#include "core/sessions/text/title.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace kelvo::sessions {
namespace {

// Hyphen, hash and angle bracket go only at the front of the line, so "a-b #3 >" survives, while
// the underscore in "c_d" goes wherever it stands.
TEST(TitleFromPrompt, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"blank lines", "\n  \n\t\n", ""},
      {"empty", "", ""},
      {"markdown marks", "# Add the **login** page", "Add the login page"},
      {"only marks", "#-#--", ""},
      {"first non-blank line", "\n\n  fix the build  \nsecond line", "fix the build"},
      {"crlf", "fix it\r\nmore", "fix it"},
      {"list and quote marks", "> - - item", "item"},
      {"marks inside stay, emphasis goes", "use a-b #3 > c_d `x`", "use a-b #3 > cd x"},
      {"unicode white space trimmed", "\u3000hello\u00a0", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_prompt(c.in), c.out) << c.name;
}

TEST(TitleFromPrompt, CutsAtSixtyCharacters) {
  const std::string sixty(60, 'x');
  EXPECT_EQ(title_from_prompt(sixty), sixty);
  // One character over the limit: 60 are kept and the ellipsis comes on top.
  EXPECT_EQ(title_from_prompt(sixty + "y"), sixty + "\u2026");

  // Counted in characters, not bytes; a space before the cut stays.
  std::string wide;
  // In UTF-8 these 59 characters take 118 bytes. The space after them is the 60th and last one
  // kept, and the ellipsis makes 61.
  for (int i = 0; i < 59; ++i) wide += "\u00e9";
  EXPECT_EQ(title_from_prompt(wide + " tail"), wide + " \u2026");
  EXPECT_EQ(char_count(title_from_prompt(wide + " tail")), 61u);
}

}  // namespace
}  // namespace kelvo::sessions
