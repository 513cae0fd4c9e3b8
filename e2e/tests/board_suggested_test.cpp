// The team a board proposes for a repository without a [team]: here the
// user's own subagent files, through the built program.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class BoardSuggestedTest : public CoreTest {};

TEST_F(BoardSuggestedTest, ATeamlessBoardProposesTheUsersSubagents) {
  auto project = add_project("repo", {{"README.md", "hi\n"}});
  const std::string pid = text_of(project, "id");
  const fs::path agents = fs::path(text_of(project, "root_path")) / ".claude" / "agents";
  fs::create_directories(agents);
  std::ofstream(agents / "db-expert.md") << "---\nname: db-expert\ndescription: builds database migrations\n---\n"
                                            "You write migrations.\n";
  std::ofstream(agents / "sam.md") << "---\nname: sam\ndescription: Sam (Tester)\n---\n"
                                      "<!-- managed by Kelvo from kelvo.toml [team]; edit the team in Kelvo -->\n";

  auto r = api->get("/api/v1/projects/" + pid + "/board");
  ASSERT_EQ(r.status, 200) << r.body;
  auto board = r.json().as_object();
  EXPECT_EQ(board.at("team_ready"), false);
  const auto& suggested = board.at("suggested").as_array();
  ASSERT_EQ(suggested.size(), 2u) << r.body;

  // A lead from the name pool in front, then the user's subagent with its
  // keyword role; nothing from the managed file.
  EXPECT_EQ(text_of(suggested[0], "role"), "lead");
  EXPECT_FALSE(text_of(suggested[0], "name").empty());
  EXPECT_EQ(suggested[0].at("strengths"), nullptr);
  EXPECT_EQ(suggested[1].as_object(), (json::object{{"id", ""},
                                                    {"name", "db expert"},
                                                    {"role", "frontend"},
                                                    {"strengths", "builds database migrations"},
                                                    {"agent", "claude-code"},
                                                    {"model", nullptr},
                                                    {"photo", nullptr},
                                                    {"teammate_id", nullptr}}));
  for (const auto& s : suggested) {
    EXPECT_EQ(text_of(s, "id"), "");
    EXPECT_EQ(text_of(s, "agent"), "claude-code");
    EXPECT_EQ(s.at("teammate_id"), nullptr);
  }
}

}  // namespace
}  // namespace kelvo::e2e
