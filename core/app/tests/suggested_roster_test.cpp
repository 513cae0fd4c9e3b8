// The roster a board suggests for a project without a team: teammate rows,
// else the user's subagent files, else the folder's team suggestion.
#include <sys/stat.h>

#include <filesystem>

#include "core/app/tests/fixture.h"
#include "core/board/board.h"
#include "core/teams/suggest.h"
#include "core/teams/teams.h"

namespace kelvo::sessions::testing {
namespace {

using Member = types::TeamMemberSpec;

// Gives each test one registered repository without a team. Tests add subagent files or team
// entries to it, ask the board for its suggestion, and compare whole lists through describe(), so
// order and unset fields count too.
class SuggestedRosterTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    repo_ = make_repo();
    pid_ = add(repo_).id;
  }

  board::BoardService& board() { return *app_->board; }

  // A failed call is recorded as a test failure and becomes an empty list, so callers can go on
  // without touching a missing value.
  std::vector<Member> suggested() {
    auto list = run(board().suggested_roster(pid_));
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<Member>{};
  }

  // Writes the text unchanged, which lets tests supply broken front matter as well as valid files.
  void subagent(const std::string& file, const std::string& text) {
    fs::create_directories(repo_ / ".claude" / "agents");
    write_file(repo_ / ".claude" / "agents" / file, text);
  }

  static std::string agent_file(const std::string& name, const std::string& description = "") {
    return "---\nname: " + name + (description.empty() ? "" : "\ndescription: " + description) + "\n---\nBody.\n";
  }

  static Member lead(std::string name) {
    return Member{.name = std::move(name), .role = "lead", .agent = "claude-code"};
  }
  static Member member(std::string name, std::string role, std::optional<std::string> strengths = std::nullopt) {
    return Member{.name = std::move(name), .role = std::move(role), .strengths = std::move(strengths),
                .agent = "claude-code"};
  }

  // Flattens a list to one string, so a mismatch prints readably. "-" stands for an unset
  // optional, which keeps it apart from an empty text: lead("Ada") gives
  // "[|Ada|lead|-|claude-code|-|-|-]".
  static std::string describe(const std::vector<Member>& list) {
    std::string out;
    for (const auto& s : list)
      out += "[" + s.id + "|" + s.name + "|" + s.role + "|" + s.strengths.value_or("-") + "|" +
             s.agent.value_or("-") + "|" + s.model.value_or("-") + "|" + s.photo.value_or("-") + "|" +
             s.teammate_id.value_or("-") + "]";
    return out;
  }

  fs::path repo_;
  std::string pid_;
};

TEST_F(SuggestedRosterTest, TeammateRowsComeFirstWithTheirIds) {
  write_file(repo_ / "kelvo.toml",
             "[[team.members]]\nid = \"ada\"\nname = \"Ada\"\nrole = \"developer\"\nstrengths = \"fast\"\n"
             "model = \"opus\"\n"
             "[[team.members]]\nid = \"lou\"\nname = \"Lou\"\nrole = \"lead\"\n");
  // Turns the file's entries into teammate rows; until rows exist, the suggestion would come from
  // the subagent file written next.
  ASSERT_TRUE(run(board().sync_roster(pid_, "")));
  subagent("helper.md", agent_file("helper"));  // never reached: the rows win
  auto mates = board().teammates(pid_);
  ASSERT_TRUE(mates);
  ASSERT_EQ(mates->size(), 2u);

  // Built from the rows in their own order, this pins the mapping: avatar becomes photo, the row's
  // id becomes teammate_id, and empty strengths become unset.
  std::vector<Member> want;
  for (const auto& t : *mates)
    want.push_back(Member{.name = t.name,
                        .role = t.role,
                        .strengths = t.strengths.empty() ? std::nullopt : std::optional(t.strengths),
                        .agent = t.agent,
                        .model = t.model,
                        .photo = t.avatar,
                        .teammate_id = t.id});
  const auto got = suggested();
  EXPECT_EQ(describe(got), describe(want));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Lou");  // lead first
  EXPECT_EQ(got[1].strengths, "fast");
  EXPECT_EQ(got[1].model, "opus");
}

TEST_F(SuggestedRosterTest, SubagentFilesSortedWithKeywordRolesAndALead) {
  subagent("z.md", agent_file("db-expert", "builds database migrations"));
  subagent("y.md", agent_file("api-designer"));
  subagent("quoted", "---\nname: \"qa_bot\"\r\ndescription: \"checks\"\r\n---\n");  // any extension
  // The missing closing fence does not matter: the name is still read, and writer is in the
  // expected list.
  subagent("open.md", "---\nname: writer\nno closing fence\n");
  // The next three files yield no member: an indented key is not taken as the name, text without
  // an opening fence is not front matter, and the managed marker rules out an otherwise valid
  // file.
  subagent("indented.md", "---\n  name: indented\n---\n");
  subagent("no-fence.md", "name: plain\n");
  subagent("managed.md", agent_file("managed", "x") +
                             "<!-- managed by Kelvo from kelvo.toml [team]; edit the team in Kelvo -->\n");
  // A name key without a value still makes a member when there is a description; compare
  // nothing.md further down, which has no name key and is dropped.
  subagent("empty-name.md", "---\nname:\ndescription: nameless helper\n---\n");

  // None of the files yields a lead, so one is put in front under the pool's first name.
  const std::string pool0(board::default_name(0));
  // The order follows the member names and not the file names: writer is last although open.md
  // sorts before y.md, and the empty name comes first. Dashes and underscores turn into spaces,
  // and a name without a matching keyword falls back to developer.
  const std::vector<Member> want = {lead(pool0),
                                  member("", "developer", "nameless helper"),
                                  member("api designer", "backend"),
                                  member("db expert", "frontend", "builds database migrations"),
                                  member("qa bot", "tester", "checks"),
                                  member("writer", "docs")};
  EXPECT_EQ(describe(suggested()), describe(want));

  // The board of the team-less project carries the same proposal.
  auto view = run(board().board(pid_));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_FALSE(view->team_ready);
  EXPECT_EQ(describe(view->suggested), describe(want));
}

TEST_F(SuggestedRosterTest, ElevenSubagentsAtMostAndNoExtraLeadWhenOneIs) {
  // Starting at 100 keeps the numbers three digits long, so text order equals number order. File
  // names sort differently (a10.md before a2.md), so the cut must come after sorting by member
  // name.
  for (int i = 0; i < 15; ++i) subagent("a" + std::to_string(i) + ".md", agent_file("agent-" + std::to_string(100 + i)));
  auto list = suggested();
  // One added lead plus eleven subagents, agent 100 to agent 110; the other four are cut.
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0].role, "lead");
  EXPECT_EQ(list[1].name, "agent 100");
  EXPECT_EQ(list[11].name, "agent 110");

  subagent("boss.md", agent_file("aaa", "the team lead"));
  list = suggested();
  // "aaa" is the lead by its description, so none is added and the cap of eleven is the whole
  // list.
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(describe({list[0]}), describe({member("aaa", "lead", "the team lead")}));
}

TEST_F(SuggestedRosterTest, FolderSuggestionWithPoolNames) {
  // The expected list is built from the suggestion function itself, so the test pins how roles
  // become members and not which roles a folder gets.
  const auto team = teams::suggest_team_for_project(repo_);
  ASSERT_FALSE(team.roles.empty());
  const auto templates = teams::role_templates();
  std::vector<Member> want;
  for (std::size_t i = 0; i < team.roles.size(); ++i) {
    Member s{.name = std::string(board::default_name(i)), .role = team.roles[i]};
    // Strengths come from the summary of the template with the role's id. The agent stays unset
    // here, unlike for subagent members.
    for (const auto& t : templates)
      if (t.id == s.role) s.strengths = t.summary;
    want.push_back(s);
  }
  EXPECT_EQ(describe(suggested()), describe(want));

  // A folder of only unusable entries counts as no subagents.
  subagent("nothing.md", "---\ndescription: no name\n---\n");
  subagent("notes.txt", "no front matter\n");
  EXPECT_EQ(describe(suggested()), describe(want));
}

TEST_F(SuggestedRosterTest, UnreadableFifoAndOutsideEntriesAreSkipped) {
  subagent("good.md", agent_file("good-one"));
  subagent("latin1.md", "---\nname: caf\xe9\n---\n");  // not UTF-8
  fs::create_directories(repo_ / ".claude" / "agents" / "folder.md");
  // Opening a pipe for reading blocks while nobody writes to it, so a roster that tried to read
  // this entry would hang.
  ASSERT_EQ(mkfifo((repo_ / ".claude" / "agents" / "pipe.md").c_str(), 0600), 0);
  const auto outside = tmp_.path() / "outside.md";
  write_file(outside, agent_file("secret", "from outside the repository"));
  fs::create_symlink(outside, repo_ / ".claude" / "agents" / "outside.md");
  write_file(repo_ / "inside.md", agent_file("linked-in"));
  // A link is no obstacle by itself: this one ends inside the repository and is read, while
  // outside.md ends beyond it and is skipped.
  fs::create_symlink(repo_ / "inside.md", repo_ / ".claude" / "agents" / "inside.md");

  const std::vector<Member> want = {lead(std::string(board::default_name(0))), member("good one", "developer"),
                                  member("linked in", "developer")};
  EXPECT_EQ(describe(suggested()), describe(want));
}

TEST_F(SuggestedRosterTest, LinkedAgentsFolderOutsideIsNotRead) {
  const auto elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "secret.md", agent_file("secret"));
  fs::create_directories(repo_ / ".claude");
  // Here the folder itself is the link, so its files look ordinary; the place it resolves to has
  // to be checked as well.
  fs::create_directory_symlink(elsewhere, repo_ / ".claude" / "agents");
  // The list need not be empty, because the folder's team suggestion can take over.
  for (const auto& s : suggested()) EXPECT_NE(s.name, "secret");
}

TEST_F(SuggestedRosterTest, UnknownProjectIsNotFound) {
  auto list = run(board().suggested_roster("nope"));
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is_not_found());
}

}  // namespace
}  // namespace kelvo::sessions::testing
