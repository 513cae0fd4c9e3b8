/*
 * Checks how well a card suits a teammate, from splitting text into words up to the final score.
 * Title and body words are matched against the role's keywords and the teammate's own strengths.
 * The last test pins the tables that the score rests on.
 */
#include "core/board/fit.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::board {
namespace {

using Words = std::set<std::string, std::less<>>;

TEST(FitWords, WholeLowerCasedRunsOfTwoBytesOrMore) {
  // Single letters fall away, but the limit counts bytes, so a lone accented letter passes. Digits
  // belong to a word, while hyphens, dots and underscores split it.
  EXPECT_EQ(fit_words("Fix the LOGIN crash, a b"), (Words{"fix", "the", "login", "crash"}));
  EXPECT_EQ(fit_words("end-to-end README.md snake_case"), (Words{"end", "to", "readme", "md", "snake", "case"}));
  EXPECT_EQ(fit_words("e2e i18n qa qa"), (Words{"e2e", "i18n", "qa"}));
  EXPECT_EQ(fit_words("\u00e9 \u00c9t\u00e9"), (Words{"\u00e9", "\u00e9t\u00e9"}));  // two bytes of UTF-8 count
  EXPECT_TRUE(fit_words("").empty());
}

TEST(FitScore, Table) {
  struct Case {
    const char* what;
    std::string title, body, role, strengths;
    std::uint32_t want;
  };
  const std::string login = "Fix the login crash";
  const std::string crashes = "It crashes on broken input";
  // A keyword hit is worth 2, a matching strength word 1, and a generalist role adds 3. The first
  // row hits "crash" in the title and "broken" in the body: 2 * 2 + 3 = 7; "crashes" is another
  // word and adds nothing. A specialist without a keyword hit scores 0 whatever the strengths say.
  const Case cases[] = {
      {"investigator: crash, broken", login, crashes, "investigator", "", 7},
      {"frontend: input", login, crashes, "frontend", "", 5},
      {"tester without a keyword hit", login, crashes, "tester", "writes flaky tests fast", 0},
      {"a lead gets at least the bonus", login, crashes, "lead", "", 3},
      {"whole words only", "crashes", "", "investigator", "", 3},
      {"posts is not post", "Blog posts", "", "docs", "", 2 * 2 + 3},
      {"e2e and qa are words", "e2e for qa", "", "tester", "", 2 * 2},
      {"upper case matches", "Login API UI", "", "backend", "", 2 * 1 + 3},
      {"hyphens split", "end-to-end tests", "", "tester", "", 2 * 1},
      {"dots split", "README.md", "", "docs", "", 2 * 1 + 3},
      {"a 3-byte strength never counts", "api sql", "", "lead", "api sql", 3},
      {"a role hit counts at 3 bytes", "api sql", "", "backend", "", 2 * 2 + 3},
      {"strength words of 4 bytes or more", "checkout payments", "", "lead", "checkout, payments", 3 + 2},
      {"stop words never count", "with this work", "", "lead", "with this work", 3},
      {"a repeated strength counts once", "billing page", "", "sdr", "billing billing Billing", 3 + 1},
      {"empty card, generalist", "", "", "developer", "", 3},
      {"empty card, specialist", "", "", "reviewer", "", 0},
      {"a role outside the templates", login, crashes, "designer", "login crash", 0},
      {"specialist with a hit adds strengths", "security audit of login", "", "security", "login", 2 * 1 + 1},
      {"a keyword counts once", "server server", "", "developer", "", 2 * 1 + 3},
  };
  for (const auto& c : cases) {
    types::Card card;
    card.title = c.title;
    card.body = c.body;
    types::Teammate mate;
    mate.role = c.role;
    mate.strengths = c.strengths;
    EXPECT_EQ(fit_score(card, mate), c.want) << c.what;
  }
}

TEST(FitTables, Sizes) {
  // Adding or dropping a keyword in these two tables means changing the count here.
  EXPECT_EQ(role_keywords("backend").size(), 25u);
  EXPECT_EQ(role_keywords("frontend").size(), 28u);
  // Comparing the data pointers asks for one shared table, not two with equal words.
  EXPECT_EQ(role_keywords("developer").data(), role_keywords("upgrader").data());
  EXPECT_TRUE(role_keywords("lead").empty());
  EXPECT_TRUE(is_stop_word("small"));
  // Stop words match whole, so a prefix of one is still an ordinary word.
  EXPECT_FALSE(is_stop_word("smal"));
  EXPECT_TRUE(is_generalist_role("sdr"));
  EXPECT_FALSE(is_generalist_role("tester"));
}

}  // namespace
}  // namespace kelvo::board
