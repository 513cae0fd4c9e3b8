#include "core/board/member_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::board {
namespace {

TEST(MemberId, MadeFromTheIdOrTheName) {
  struct Case {
    std::string id, name, want;
  };
  const Case cases[] = {
      {"QA Lead", "whoever", "qa-lead"},
      {"", "Zo\u00eb", "zoe"},
      {" \t", "  Zo\u00eb  ", "zoe"},               // a blank id: the trimmed name
      {"  maya ", "x", "maya"},                     // an id is used untrimmed: its spaces become dashes, then go
      {"", "\u0141ukasz \u00c9mile", "ukasz-mile"}, // upper-case accented letters are not folded
      {"", "\u0142\u00f3d\u017a \u00df\u0159\u00e5", "lodz-sra"},
      {"--a__b..c--", "", "a-b-c"},
      {"../../etc/passwd", "", "etc-passwd"},
      {"", "", "teammate"},
      {"", "\u65e5\u672c", "teammate"},
      {"R2-D2", "", "r2-d2"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_id(c.id, c.name), c.want) << c.id << " / " << c.name;
}

TEST(MemberId, UniqueAmongTheEarlierOnes) {
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(unique_member_id(member_id("", "Sam"), taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"sam", "sam-2", "sam-3"}));
  // A candidate is checked against every earlier id again.
  EXPECT_EQ(unique_member_id("sam", {"sam", "sam-3", "sam-2"}), "sam-4");
  EXPECT_EQ(unique_member_id("sam", {"sam-2"}), "sam");
}

TEST(MemberId, FoldsOnlyTheMappedLetters) {
  EXPECT_EQ(fold_latin_letter(U'\u0105'), 'a');
  EXPECT_EQ(fold_latin_letter(U'\u017c'), 'z');
  EXPECT_EQ(fold_latin_letter(U'\u00c9'), 0);
  EXPECT_EQ(fold_latin_letter(U'a'), 0);
}

}  // namespace
}  // namespace kelvo::board
