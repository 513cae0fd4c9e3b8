/*
 * Checks the catalogues' shape and the shared team operations against tables of inputs and
 * expected results. The role helper fetches real templates, so the agent choices tested here
 * depend on the preference orders that the catalogue test pins. The program lookup runs against
 * temporary folders put on the PATH, with StandIn adapters that supply an id and fail the test if
 * their information is asked for.
 */
#include "core/teams/teams.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>

#include "core/adapters/tests/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace kelvo::teams {
namespace {

using Ids = std::vector<std::string>;

// Returns a copy, since the catalogue it searches is gone after the loop. An unknown id marks the
// test as failed and yields an empty template; ADD_FAILURE is used because the fatal ASSERT macros
// do not work in a function that returns a value.
types::RoleTemplate role(const std::string& id) {
  for (auto& r : role_templates()) {
    if (r.id == id) return r;
  }
  ADD_FAILURE() << "no role " << id;
  return {};
}

TEST(TeamsTest, CataloguesHoldTheirShape) {
  const auto roles = role_templates();
  const auto teams = team_templates();
  // The sizes are asserted, not just expected, because front() below needs lists that are not
  // empty.
  ASSERT_EQ(roles.size(), 16u);
  ASSERT_EQ(teams.size(), 12u);
  EXPECT_EQ(roles.front().id, "lead");
  EXPECT_EQ(teams.front().id, "feature-squad");

  std::set<std::string> role_ids;
  for (const auto& r : roles) {
    // insert reports false in `second` for an id already in the set, which makes this the check
    // for duplicates.
    EXPECT_TRUE(role_ids.insert(r.id).second) << r.id;
    EXPECT_FALSE(r.permission_mode) << r.id;
    EXPECT_GE(r.color, 1) << r.id;
    EXPECT_LE(r.color, 8) << r.id;
    const Ids codex_first{"codex", "claude-code"};
    // Three roles put codex first. A security member does not, which is why PickAgent can show it
    // moving to codex once claude-code is used.
    const bool wants_codex = r.id == "tester" || r.id == "reviewer" || r.id == "editor";
    EXPECT_EQ(r.prefer, wants_codex ? codex_first : Ids({"claude-code", "codex"})) << r.id;
  }
  std::set<std::string> team_ids;
  for (const auto& t : teams) {
    EXPECT_TRUE(team_ids.insert(t.id).second) << t.id;
    ASSERT_FALSE(t.roles.empty()) << t.id;
    EXPECT_EQ(t.roles.front(), "lead") << t.id;
    EXPECT_TRUE(t.roles.size() == 4 || t.roles.size() == 5) << t.id;
    // role_ids was filled by the loop above, so a team naming a role without a template fails
    // here.
    for (const auto& id : t.roles) EXPECT_TRUE(role_ids.count(id)) << t.id << " names " << id;
  }
}

TEST(TeamsTest, SplitLabel) {
  struct Case {
    const char* label;
    const char* role;
    std::optional<std::uint32_t> number;
  };
  // 4294967295 is the largest 32-bit value and still gives a number; one more keeps the role split
  // off but drops the number. A sign is not a digit, so `developer-+2` stays whole.
  const Case cases[] = {
      {"developer", "developer", std::nullopt},
      {"developer-2", "developer", 2},
      {"developer-007", "developer", 7},
      {"a-b-3", "a-b", 3},
      {"developer-", "developer-", std::nullopt},
      {"qa-lead", "qa-lead", std::nullopt},
      {"developer-4294967295", "developer", 4294967295u},
      {"developer-4294967296", "developer", std::nullopt},
      {"developer-99999999999", "developer", std::nullopt},
      {"developer-+2", "developer-+2", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Label got = split_label(c.label);
    EXPECT_EQ(got.role, c.role) << c.label;
    EXPECT_EQ(got.number, c.number) << c.label;
  }
}

TEST(TeamsTest, PickAgent) {
  const Ids both{"claude-code", "codex"};
  const Ids claude{"claude-code"};
  const Ids codex{"codex"};
  struct Case {
    const char* role;
    Ids installed;
    Ids used;
    const char* want;
  };
  // The developer and tester rows get an agent that is already used, because that list counts for
  // reviewer and security alone. With both agents used, security falls back to its first
  // preference. The last row has no preferred agent installed and takes the first of the list,
  // gemini.
  const Case cases[] = {
      {"developer", both, {"claude-code"}, "claude-code"},
      {"tester", both, {"codex"}, "codex"},
      {"reviewer", both, {}, "codex"},
      {"reviewer", both, {"codex"}, "claude-code"},
      {"security", both, {"claude-code"}, "codex"},
      {"security", both, {"claude-code", "codex"}, "claude-code"},
      {"tester", claude, {}, "claude-code"},
      {"security", claude, {"claude-code"}, "claude-code"},
      {"lead", codex, {}, "codex"},
      {"lead", {"gemini", "aider"}, {}, "gemini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_agent(role(c.role), c.installed, c.used), c.want) << c.role;
  }
}

// A stand-in adapter: only its id is real. Asking for its information fails
// the test, since that would start the program.
class StandIn : public adapters::AgentAdapter {
 public:
  explicit StandIn(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string name() const override { return id_; }
  types::AgentInfo info() const override {
    ADD_FAILURE() << "info() asked of " << id_;
    return {};
  }
  Result<adapters::LaunchSpec> launch(const adapters::LaunchContext&) const override {
    return Error("not here");
  }

 private:
  std::string id_;
};

TEST(TeamsTest, MemberLabels) {
  // Creation numbers every repeat from 1; addition never makes a "-1" and
  // takes the first free number from 2.
  struct Creation {
    Ids roles;
    Ids labels;
  };
  // The third row puts a developer between the leads to show that numbers follow the role, not the
  // position: the fourth entry is `lead-3`.
  const Creation creations[] = {
      {{"lead", "developer", "developer", "tester", "reviewer"},
       {"lead", "developer-1", "developer-2", "tester", "reviewer"}},
      {{"developer", "lead"}, {"developer", "lead"}},
      {{"lead", "lead", "developer", "lead"}, {"lead-1", "lead-2", "developer", "lead-3"}},
      {{"writer"}, {"writer"}},
  };
  // The size is enough to name the failing row, as the four lists have different lengths: 5, 2, 4
  // and 1.
  for (const auto& c : creations) EXPECT_EQ(creation_labels(c.roles), c.labels) << c.roles.size();

  struct Addition {
    std::string role;
    Ids labels;
    std::string label;
  };
  const Addition additions[] = {
      {"developer", {"lead", "developer-1", "developer-2", "tester", "reviewer"}, "developer-3"},
      {"security", {"lead", "developer-1", "developer-2", "tester", "reviewer"}, "security"},
      {"tester", {"lead", "tester"}, "tester-2"},
      {"lead", {"lead"}, "lead-2"},
      {"developer", {"lead", "developer-1"}, "developer-2"},
      {"developer", {"lead", "developer-2"}, "developer"},  // the bare role is free again
      {"developer", {"lead", "developer", "developer-2", "developer-4"}, "developer-3"},
  };
  for (const auto& a : additions) EXPECT_EQ(addition_label(a.role, a.labels), a.label) << a.role;

  const auto roles = role_templates();
  // The number is put after the template's name, and after the plain role id when no template
  // matches, as with juggler. member_name knows nothing of the team, so a lead is `Lead` here and
  // not `CTO`.
  EXPECT_EQ(member_name("developer-2", roles), "Developer 2");
  EXPECT_EQ(member_name("lead", roles), "Lead");
  EXPECT_EQ(member_name("juggler-3", roles), "juggler 3");
}

TEST(TeamsTest, LeadPrompt) {
  const std::string roster = "- `tester`: Tester — Tests things\n";
  const std::string with_goal = lead_prompt("Add CSV export", roster);
  // rfind with position 0 can match at the start alone, so a result of 0 means that the prompt
  // begins with this text.
  EXPECT_EQ(with_goal.rfind("Team goal: Add CSV export\n\nYou lead this team:\n- `tester`: Tester — Tests things\n\n"
                            "Look at the relevant parts of the project",
                            0),
            0u)
      << with_goal;
  // The prompt ends with its last sentence, without a line break after it.
  EXPECT_EQ(with_goal.back(), '.');
  // A team of one: the heading is followed by one empty line.
  EXPECT_EQ(lead_prompt("Fix it", "").rfind("Team goal: Fix it\n\nYou lead this team:\n\nLook at", 0), 0u);
  const std::string without_goal = lead_prompt("", roster);
  EXPECT_EQ(without_goal.rfind("You lead this team for the project in this workspace:\n- `tester`: Tester — Tests "
                               "things\n\nGet to know the project",
                               0),
            0u)
      << without_goal;
  EXPECT_NE(without_goal.find("Don't delegate until I give you a goal."), std::string::npos);
}

TEST(TeamsTest, TeamAgentsFindsProgramsWithoutAskingTheAdapters) {
  testing::TempDir tmp;
  const auto bin = tmp.path() / "bin";
  std::filesystem::create_directory(bin);
  // Each stream is a temporary that closes at once, so the files exist before the lookup. They are
  // empty and no execute bit is set here, so the finds below rest on a file of that name being
  // there, not on a program that runs.
  for (const char* program : {"codex", "claude", "gemini"}) std::ofstream(bin / program) << "";
  const auto empty = tmp.path() / "empty";
  std::filesystem::create_directory(empty);

  adapters::Registry list;
  // The last four ids must be left out: gemini even has a file on the PATH, `claude` is the
  // program's name and not the adapter's id, and `Codex` differs in case.
  for (const char* id : {"claude-code", "codex", "gemini", "shell", "claude", "Codex"}) {
    list.push_back(std::make_unique<StandIn>(id));
  }
  adapters::Registry reversed;
  // The same two adapters the other way round, to show that the result follows the registry and
  // not a fixed order.
  for (const char* id : {"codex", "claude-code"}) reversed.push_back(std::make_unique<StandIn>(id));

  // Set for the whole test, so that a value from the surrounding environment cannot make
  // claude-code appear when the PATH is empty.
  testing::ScopedEnv no_claude_bin("KELVO_CLAUDE_BIN", std::nullopt);
  {
    testing::ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(team_agents(list), Ids({"claude-code", "codex"}));
    EXPECT_EQ(team_agents(reversed), Ids({"codex", "claude-code"}));
  }
  {
    testing::ScopedEnv path("PATH", empty.string());
    EXPECT_EQ(team_agents(list), Ids{});
    // No file my-claude is created, so the variable being set is enough for claude-code to count
    // as found. codex has no such way in and stays out while the PATH leads to an empty folder.
    testing::ScopedEnv claude_bin("KELVO_CLAUDE_BIN", (tmp.path() / "my-claude").string());
    EXPECT_EQ(team_agents(list), Ids{"claude-code"});
  }
}

}  // namespace
}  // namespace kelvo::teams
