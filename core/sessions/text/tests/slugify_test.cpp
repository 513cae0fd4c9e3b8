/*
 * Compares whole slugs for case, accents, separators, the length limit and malformed UTF-8.
 */
#include "core/sessions/text/slugify.h"

#include <gtest/gtest.h>

namespace kelvo::sessions {
namespace {

// With max 6, "Hello World" stops at "hello-" and then loses the hyphen, leaving five characters.
// A letter with no fold, such as Æ, is a separator, and a leading separator adds nothing.
TEST(Slugify, Table) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"Add the login page!", 40, "add-the-login-page"},
      {"Crème Brûlée", 40, "creme-brulee"},
      {"Ünïcödé", 40, "unicode"},
      {"___", 40, ""},
      {"Hello World", 6, "hello"},  // the hyphen left by the cut goes
      {"Привет мир", 40, ""},
      {"日本語", 40, ""},
      {"Straße", 40, "strase"},
      {"Łódź", 40, "lodz"},
      {"Ærø", 40, "ro"},
      {"ğış đæœðþ x", 40, "x"},
      {"  --fix   login-- ", 40, "fix-login"},
      {"ABC123", 40, "abc123"},
      {"a b c d e", 3, "a-b"},
      {"İx", 40, "i-x"},  // full lower-case mapping: i and a combining dot
      {"ÀÉÎÕÜÇÑÝ", 40, "aeioucny"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in, c.max), c.out) << c.in;
}

TEST(Slugify, InvalidUtf8IsASeparator) {
  // The literal is in two pieces because a hex escape would otherwise swallow the c and d as
  // further digits.
  EXPECT_EQ(slugify("ab\xff" "cd", 40), "ab-cd");
}

}  // namespace
}  // namespace kelvo::sessions
