/*
 * Checks the limits on dotted keys and nesting that keep very deep TOML away from the recursive
 * reader. Texts over a limit must give the same message and position through load_repo and
 * set_team. Others place tricky but valid TOML before a key that is too long, to show that
 * check_toml_bounds keeps its place. Texts exactly at the limits must still parse.
 */
#include "config/toml_bounds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/load_repo.h"
#include "config/set_team.h"
#include "testing/support/temp_dir.h"

namespace kelvo::config {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// "k.k.k…" with `parts` parts.
std::string dotted(std::size_t parts) { return "k" + repeat(".k", parts - 1); }

constexpr const char* kParts = "dotted key has more than 32 parts";
constexpr const char* kDeep = "value nested more than 128 levels deep";

struct Over {
  const char* name;
  std::string text;
  const char* message;
  std::uint64_t line;
  std::uint64_t column;
};

// Texts that would take the reader's recursion past any stack: each gives
// the same error through loading and through the team rewrite, and neither
// crashes. Column of part n of `dotted`: 2n - 1 from the key's start.
TEST(TomlBoundsTest, TextsTooDeepForTheReaderFailAsSyntaxErrors) {
  const std::size_t huge = 50000;
  // The position is that of the first part or bracket over the limit. Part 33 of a key starts at
  // column 2 * 33 - 1 = 65, and whatever stands before the key shifts it: 66 after "[", 71 after
  // "x = { ". For arrays, x is level 1 and 127 brackets reach 128, so bracket 128 is at fault, at
  // column 4 + 128. Each inline table adds one level, counted at its key, hence the + 2 to reach
  // the a of table 128.
  const Over cases[] = {
      {"a dotted key of 50,000 parts", dotted(huge) + " = 1\n", kParts, 1, 65},
      {"a table header of 50,000 parts", "[" + dotted(huge) + "]\n", kParts, 1, 66},
      {"an array-of-tables header", "name = 1\n[[" + dotted(huge) + "]]\n", kParts, 2, 67},
      {"a dotted key inside an inline table", "x = { " + dotted(huge) + " = 1 }\n", kParts, 1, 71},
      {"a key with no value after it still counts", dotted(huge), kParts, 1, 65},
      {"arrays nested 50,000 deep", "x = " + repeat("[", huge) + repeat("]", huge) + "\n", kDeep, 1,
       4 + 128},
      {"inline tables nested 50,000 deep",
       "x = " + repeat("{a = ", huge) + "1" + repeat("}", huge) + "\n", kDeep, 1, 4 + 127 * 5 + 2},
      {"header, key and arrays together",
       "[" + dotted(32) + "]\n" + dotted(32) + " = " + repeat("[", 33) + repeat("]", 33) + "\n", kDeep,
       2, 63 + 3 + 33},
  };
  testing::TempDir dir;
  for (const Over& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary that closes at the end of the statement, so the whole text is in
    // the file before load_repo reads it.
    std::ofstream(dir.path() / "kelvo.toml", std::ios::binary | std::ios::trunc) << c.text;
    const LoadedRepo loaded = load_repo(dir.path());
    EXPECT_TRUE(loaded.exists);
    ASSERT_EQ(loaded.diagnostics.size(), 1u);
    const Diagnostic& d = loaded.diagnostics[0];
    EXPECT_EQ(d.severity, Severity::Error);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.line, c.line);
    EXPECT_EQ(d.column, c.column);
    // After the error the configuration must equal a default one, with nothing half read.
    EXPECT_EQ(loaded.config, RepoConfig{});

    TeamMemberConfig ada;
    ada.id = "ada";
    auto rewritten = set_team(c.text, std::vector<TeamMemberConfig>{ada});
    ASSERT_FALSE(rewritten);
    const std::string& text = rewritten.error().message();
    EXPECT_EQ(text.rfind("TOML parse error at line " + std::to_string(c.line) + ", column " +
                             std::to_string(c.column) + "\n",
                         0),
              0u)
        << text.substr(0, 200);
    EXPECT_NE(text.find(std::string(c.message) + "\n"), std::string::npos);
  }
}

// Valid TOML the pass must follow without losing its place: each line is
// followed by a key over the bound, which must still be found on the line
// after it.
TEST(TomlBoundsTest, FollowsStringsCommentsAndValuesToTheKeyOverTheBound) {
  // Brackets, braces, quotes and # signs where they have no structural meaning, such as the
  // backslash in 'back\slash [ { #', which escapes nothing. Two of the multi-line strings end in
  // five quotes, the first two being content.
  const std::string decoys[] = {
      "s = \"quote \\\" bracket [ { # not a comment\"\n",
      "l = 'back\\slash [ { #'\n",
      "m = \"\"\"\nmulti \" \"\" \\\"\"\" [[x]]\n\\\n   # no comment\n\"\"\"\"\"\n",
      "ml = '''\n[[x]] { '' \n'''''\n",
      "d = 1979-05-27 07:32:00Z # date and time apart\n",
      "arr = [\n  1, # a comment ] }\n  [2, 3],\n  \"]\",\n]\n",
      "it = { a.b = 1, c = [ { d = 2 } ], 'e' = \"}\" }\n",
      "\"quoted.key\" . 'x' . y = true\n",
      "[ \"odd\" . 'table' ]  # h [\n",
      "[[list]]\n",
      "crlf = 1\r\n",
      "f = [1.5, -2e3, inf, nan, +1_000, 0x1F]\n",
      "\"\" = 1\n",
      "\xEF\xBB\xBF" "bom = 1\n",
      "# [[[ a comment\n\n   \t\n",
  };
  for (const std::string& decoy : decoys) {
    // The decoy must be valid by itself; otherwise the check below would not show that the pass
    // can follow it.
    ASSERT_FALSE(parse_repo(decoy).has_error()) << decoy;
    const std::string text = decoy + dotted(40) + " = 1\n";
    auto over = check_toml_bounds(text);
    ASSERT_TRUE(over) << decoy;
    EXPECT_EQ(over->message, kParts) << decoy;
    // The offset counts bytes from zero, so part 33 lies 2 * 32 = 64 bytes after the start of the
    // key, where the column would be 65.
    EXPECT_EQ(over->offset, decoy.size() + 64) << decoy;
  }
}

TEST(TomlBoundsTest, TextsAtTheLimitsReadAsUsual) {
  const std::string texts[] = {
      // 2 × 32 (header) + 32 (key) + 32 (arrays) = 128 levels.
      "[" + dotted(32) + "]\n" + dotted(32) + " = " + repeat("[", 32) + repeat("]", 32) + "\n",
      "x = " + repeat("{a = ", 127) + "1" + repeat("}", 127) + "\n",
      "[[" + dotted(31) + "]]\n[" + dotted(31) + ".t]\n",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(check_toml_bounds(text), std::nullopt) << text;
    EXPECT_FALSE(parse_repo(text).has_error()) << text;
  }
  // Where the pass cannot follow, the reader's own error stands.
  const LoadedRepo broken = parse_repo("a = [1,,2]\n" + dotted(40) + " = 1\n");
  ASSERT_EQ(broken.diagnostics.size(), 1u);
  EXPECT_NE(broken.diagnostics[0].message, kParts);
  EXPECT_EQ(broken.diagnostics[0].line, 1u);
}

}  // namespace
}  // namespace kelvo::config
