/*
 * Checks the text written for a project's agents: the marked team block, how it is merged into an
 * existing AGENTS.md, and the file made for one teammate. Small tables pin the merging and the
 * clean-up of names and strengths. The last test builds one member and follows it through both the
 * block and its own file.
 */
#include "core/board/agent_files.h"

#include <gtest/gtest.h>

#include <string>

#include "core/teams/teams.h"

namespace kelvo::board::agent_files {
namespace {

TEST(AgentFilesTest, AgentsMdBlockCases) {
  const std::string block = std::string(kTeamStart) + "\nB\n" + std::string(kTeamEnd);
  const std::string s(kTeamStart), e(kTeamEnd);
  struct Case {
    std::string old_text;
    std::optional<std::string> expected;
  };
  // An empty optional means the file is already right, which differs from a text to write. Old
  // text of nothing but white space counts as no file, so it gets the heading.
  const Case cases[] = {
      // created
      {"", "# AGENTS.md\n\n" + block + "\n"},
      {" \n\t\n", "# AGENTS.md\n\n" + block + "\n"},
      // appended after one empty line, trailing white space dropped
      {"# Rules\nBe kind.\n\n\n", "# Rules\nBe kind.\n\n" + block + "\n"},
      // markers in the wrong order: appended, the stray markers stay
      {"a " + e + " b " + s + "\n", "a " + e + " b " + s + "\n\n" + block + "\n"},
      // replaced, every byte outside kept (the first pair only)
      {"top\r\n" + s + "old" + e + "tail " + s + "x" + e, "top\r\n" + block + "tail " + s + "x" + e},
      // already so: nothing to write
      {"x\n" + block + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agents_md_text(c.old_text, block), c.expected) << c.old_text;
}

TEST(AgentFilesTest, NamesAndStrengthsNeverBreakALine) {
  // Each control character or line break becomes one space, so "\r\n\t" gives three in a name,
  // while strengths squeeze them to one. The literal is split after \x7f because the hex escape
  // would otherwise swallow the c.
  const struct {
    std::string in, plain, strengths;
  } cases[] = {
      {"Ann\nBee", "Ann Bee", "Ann Bee"},
      {"a\r\n\tb\x7f" "c", "a   b c", "a b c"},
      {"x\xc2\x85y\xe2\x80\xa8z", "x y z", "x y z"},  // NEL, line separator
      {"Zo\xc3\xab  ok", "Zo\xc3\xab  ok", "Zo\xc3\xab ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_text(c.in), c.plain) << c.in;
    EXPECT_EQ(normalised_strengths(c.in), c.strengths) << c.in;
  }
  EXPECT_EQ(normalised_strengths(std::nullopt), "");
}

TEST(AgentFilesTest, BlockAndSubagentFile) {
  const auto templates = teams::role_templates();
  const bool engineering = has_engineers({"lead", "tester"});
  EXPECT_EQ(role_title("lead", templates, engineering), "CTO");
  // The lead's title depends on the rest of the team: a tester makes it an engineering team, a
  // researcher does not.
  EXPECT_NE(role_title("lead", templates, has_engineers({"lead", "researcher"})), "CTO");
  EXPECT_EQ(role_title("nobody", templates, engineering), "nobody");
  const types::RoleTemplate* tester = nullptr;
  for (const auto& t : templates)
    if (t.id == "tester") tester = &t;
  ASSERT_NE(tester, nullptr);
  MemberFile sam{.id = "sam", .name = "Sam", .role = "tester", .title = "Tester",
                 .strengths = "writes: flaky tests", .role_template = tester, .model = "claude-OPUS-4"};
  const std::string block = team_block({sam});
  EXPECT_NE(block.find("- **Sam** (Tester): writes: flaky tests\n"), std::string::npos);
  EXPECT_NE(block.find(std::string("[Kelvo](") + std::string(kProductLink) + ")"), std::string::npos);
  EXPECT_EQ(block.substr(block.size() - kTeamEnd.size()), kTeamEnd);

  const std::string file = subagent_file(sam);
  // The search starts at 4, past the opening "---\n", so it finds the closing one. The description
  // swaps the colon in the strengths for a dash, since ": " inside a plain YAML value reads as a
  // mapping; the body keeps it.
  EXPECT_EQ(file.substr(0, file.find("---\n", 4) + 4),
            "---\nname: sam\ndescription: Sam (Tester). writes - flaky tests\nmodel: opus\n---\n");
  EXPECT_NE(file.find(kManagedMarker), std::string::npos);
  EXPECT_NE(file.find("You are Sam, the Tester on this project's team. " + tester->instructions + "\n"),
            std::string::npos);
  EXPECT_NE(file.find("\nYour strengths: writes: flaky tests\n"), std::string::npos);
  // The model line is left out for this agent, though the member still has a model set.
  sam.agent = "codex";
  EXPECT_EQ(subagent_file(sam).find("model:"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::board::agent_files
