/*
 * Checks how task_title turns a task's text into a one-line title, with a table that covers
 * leading marks, blank lines, outer spaces and the length limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/teams/team_service.h"

namespace kelvo::teams {
namespace {

TEST(TaskTitleTest, FirstLineWithoutMarksCutTo120Characters) {
  struct Case {
    std::string text;
    std::string title;
  };
  const std::string long_line(200, 'x');
  std::string accents;
  // Two bytes each, so the 120 characters kept are 240 bytes; a cut by bytes would leave 60.
  for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";  // é
  // Blank lines are passed over before marks are removed: blank text gives `Task`, but a line of
  // hyphens is chosen and then stripped to an empty title.
  const std::vector<Case> cases = {
      {"\n## Fix the login form\nThe button does nothing.\n", "Fix the login form"},
      {"Plain title", "Plain title"},
      {"", "Task"},
      {"\n  \n\t\n", "Task"},
      {"-----\nbody", ""},
      {"- [ ] Write the docs", "[ ] Write the docs"},
      {"  * **Bold** item", "Bold** item"},
      {"#-*# mixed marks", "mixed marks"},
      {"\t# Tabbed heading  \r\nnext", "Tabbed heading"},
      {"\xC2\xA0 Spaced out \xC2\xA0\n", "Spaced out"},
      {"Keep # and - inside", "Keep # and - inside"},
      {long_line, std::string(120, 'x')},
      {accents, accents.substr(0, 240)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(task_title(c.text), c.title);
  }
}

}  // namespace
}  // namespace kelvo::teams
