/*
 * Feeds hand-written NUL-separated text to parse_numstat_z, parse_name_status_z and split_nul,
 * with no git run. The inputs cover well-formed records, renames, which span extra fields, and
 * text that is cut short or malformed; the parsers are expected to return what they could read,
 * not to fail.
 */
#include "core/git/diff_parsers.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::git {
namespace {

using std::string_literals::operator""s;

TEST(ParseNumstat, ReadsCountsBinaryAndRenames) {
  // The literal is split before "0\t0" because "\00" would be read as a single octal escape. A
  // rename leaves the path field empty and puts the old and new paths in the next two fields; the
  // entry is keyed by the new one.
  auto map = parse_numstat_z("3\t1\tsrc/a.rs\0-\t-\tlogo.png\0" "0\t0\t\0old.txt\0new.txt\0"s);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("src/a.rs"), (NumstatEntry{3, 1, false}));
  EXPECT_EQ(map.at("logo.png"), (NumstatEntry{std::nullopt, std::nullopt, true}));
  EXPECT_EQ(map.at("new.txt"), (NumstatEntry{0, 0, false}));
  EXPECT_EQ(map.count("old.txt"), 0u);
}

TEST(ParseNumstat, EdgeShapes) {
  // A path holding a TAB is read whole; a later record replaces an earlier one.
  auto map = parse_numstat_z("1\t2\ta\tb\0" "5\t6\tx\0" "7\t8\tx\0"s);
  EXPECT_EQ(map.at("a\tb"), (NumstatEntry{1, 2, false}));
  EXPECT_EQ(map.at("x"), (NumstatEntry{7, 8, false}));
  // Pieces without two TABs are skipped; a rename cut short is keyed "".
  map = parse_numstat_z("junk\0" "1\t1\t\0old\0"s);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(""), (NumstatEntry{1, 1, false}));
  // Counts that do not parse are absent without marking the file binary.
  map = parse_numstat_z("+4\tx\tf\0" "4294967296\t4294967295\tg\0"s);
  EXPECT_EQ(map.at("f"), (NumstatEntry{4, std::nullopt, false}));
  // 4294967295 is the largest 32-bit unsigned value; one more does not fit and is left absent.
  EXPECT_EQ(map.at("g"), (NumstatEntry{std::nullopt, 4294967295u, false}));
  EXPECT_TRUE(parse_numstat_z("").empty());
}

TEST(ParseNameStatus, MapsStatusLetters) {
  auto files = parse_name_status_z(
      "M\0a\0A\0b\0D\0c\0U\0d\0T\0e\0R087\0old.txt\0new.txt\0C075\0src\0copy\0m\0lower\0"s);
  // R and C records take two paths after the letter, the others one, so the 18 fields give 8
  // records. The score after the letter is not kept.
  ASSERT_EQ(files.size(), 8u);
  const std::pair<std::string, std::string> expected[] = {
      {"a", "modified"},    {"b", "added"},      {"c", "deleted"},   {"d", "conflicted"},
      {"e", "modified"},    {"new.txt", "renamed"}, {"copy", "renamed"}, {"lower", "modified"},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, expected[i].first);
    EXPECT_EQ(files[i].status, expected[i].second);
    EXPECT_FALSE(files[i].additions);
    EXPECT_FALSE(files[i].deletions);
    EXPECT_FALSE(files[i].binary);
  }
  EXPECT_EQ(files[5].old_path, "old.txt");
  EXPECT_EQ(files[6].old_path, "src");
  EXPECT_FALSE(files[0].old_path);
}

TEST(ParseNameStatus, TruncatedOutputGivesEmptyFields) {
  auto files = parse_name_status_z("M\0"s);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "");
  files = parse_name_status_z("R100\0only-old\0"s);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].old_path, "only-old");
  // The single path left went to old_path, as the old name comes first in the record.
  EXPECT_EQ(files[0].path, "");
  EXPECT_TRUE(parse_name_status_z("").empty());
}

TEST(SplitNul, KeepsNonEmptyPiecesInOrder) {
  // Texts with a NUL inside need the s suffix, which keeps their full length.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a\0b\0"s, {"a", "b"}},
      {"a\0\0b"s, {"a", "b"}},          // empty pieces are skipped, and no closing NUL is needed
      {"\0"s, {}},
      {"with space\0tab\there\0"s, {"with space", "tab\there"}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(split_nul(text), pieces);
}

}  // namespace
}  // namespace kelvo::git
