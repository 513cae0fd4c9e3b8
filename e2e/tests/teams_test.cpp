// Teams through the built binary: creation from a template, renaming, the
// user's messages to a member and member addition, with members running the
// fake agents; and the refusals that must store nothing.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Follows teams from creation to the member limit, checking each step from both sides: what the
// API, its events and the database say, and what the agents really received. The second view comes
// from a log the fake agents write, whose records the helpers of TeamsTest join by process id to
// find the messages that reached one worktree. Agents work in the background, so the tests poll
// that log and the feed before comparing. Two further fixtures start the core with a PATH holding
// only a fake `codex`, or no agent at all, to check which agent the members get.
fs::path fake_agents() { return fs::path(KELVO_TEST_FIXTURES) / "fake-agents"; }

class TeamsTest : public CoreTest {
 protected:
  CoreOptions core_options() override { return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}}}; }

  void SetUp() override {
    CoreTest::SetUp();
    pid = text_of(add_project("repo"), "id");
  }

  // The goal goes through the JSON serializer, so quotes or line feeds in it stay valid; `extra`
  // is pasted in raw and must be empty or begin with a comma. The status is left to the caller, as
  // some tests may expect a refusal.
  Reply create_team(const std::string& goal, const std::string& extra = "") {
    return api->post("/api/v1/teams", R"({"project_id":")" + pid + R"(","goal":)" + json::serialize(json::string(goal)) +
                                          R"(,"template":"feature-squad")" + extra + "}");
  }

  std::vector<json::object> records(const std::string& event) { return agent_log_records(tmp / "agents.log", event); }

  // The user message texts the agent started in `worktree` received.
  std::vector<std::string> messages_in(const std::string& worktree) {
    // Input records are matched by pid and only start records are matched by folder, hence two
    // passes: first the pids started in this worktree, then their input. It is a set because an
    // agent may be started there more than once.
    std::set<std::int64_t> pids;
    for (const auto& s : records("start")) {
      if (text_of(s, "cwd") == worktree) pids.insert(s.at("pid").as_int64());
    }
    std::vector<std::string> out;
    for (const auto& r : records("input")) {
      if (!pids.count(r.at("pid").as_int64())) continue;
      json::value line = json::parse(text_of(r, "text"));
      // The agent's input is a stream of JSON lines, and those that are not user messages are
      // skipped. Of a user message only the first content block is read.
      if (text_of(line, "type") != "user") continue;
      out.push_back(text_of(line.at("message").at("content").at(0), "text"));
    }
    return out;
  }

  // "label name" of each member of a team record.
  static std::vector<std::string> members_of(const json::value& team) {
    std::vector<std::string> out;
    for (const auto& m : team.at("members").as_array()) out.push_back(text_of(m, "label") + " " + text_of(m, "name"));
    return out;
  }

  // "seq from->to kind text" of each message of the team's feed.
  std::vector<std::string> feed(const std::string& team_id) {
    auto r = api->get("/api/v1/teams/" + team_id + "/messages");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The failed expectation above does not stop the function, so an error body must not reach the
    // loop that reads it as an array.
    if (r.status != 200) return out;
    for (const auto& m : r.array()) {
      out.push_back(std::to_string(m.at("seq").as_int64()) + " " + text_of(m, "from") + "->" + text_of(m, "to") + " " +
                    text_of(m, "kind") + " " + text_of(m, "text"));
    }
    return out;
  }

  std::string used(const std::string& key) {
    // No row for the key reads as an empty string, which is reported as "0" so that tests can
    // compare plain counts. The key is pasted into the SQL and must be a plain literal.
    const std::string n = read_db("SELECT n FROM usage_count WHERE key = '" + key + "'");
    return n.empty() ? "0" : n;
  }

  std::string pid;
};

TEST_F(TeamsTest, ATeamFromATemplateWorksThroughItsLead) {
  auto r = create_team("Add CSV export");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value team = r.json();
  const std::string id = text_of(team, "id");
  EXPECT_EQ(text_of(team, "title"), "Add CSV export");
  EXPECT_EQ(team.at("tasks"), json::array());
  // A role held by several members gets numbered labels, here developer-1 and developer-2; a role
  // held once keeps the bare label.
  EXPECT_EQ(members_of(team), (std::vector<std::string>{"lead Lead", "developer-1 Developer 1", "developer-2 Developer 2",
                                                        "tester Tester", "reviewer Reviewer"}));
  std::vector<std::string> titles;
  std::vector<std::string> worktrees;
  for (const auto& m : team.at("members").as_array()) {
    // Waiting for each member also fills `worktrees` in member order, so the lead's is the first
    // and the loop further down can start at 1 for the others.
    auto s = wait_session(text_of(m, "session_id"), [](const json::object& s) { return text_of(s, "status") != "setting_up"; },
                          "its setup");
    titles.push_back(text_of(s, "title"));
    EXPECT_EQ(text_of(s, "team_id"), id);
    EXPECT_EQ(text_of(s, "role"), text_of(m, "label"));
    worktrees.push_back(text_of(s, "worktree_path"));
  }
  const std::string lead_worktree = worktrees.front();
  EXPECT_EQ(titles, (std::vector<std::string>{"Lead · Add CSV export", "Developer 1 · Add CSV export",
                                              "Developer 2 · Add CSV export", "Tester · Add CSV export",
                                              "Reviewer · Add CSV export"}));
  // The goal itself is the first message of the feed, with sequence number 1.
  EXPECT_EQ(feed(id), std::vector<std::string>{"1 you->lead goal Add CSV export"});
  EXPECT_EQ(used("team_created"), "1");

  // Only the lead starts working, on its opening prompt; its context tells
  // it about its team.
  ASSERT_TRUE(eventually([&] { return !messages_in(lead_worktree).empty(); })) << read_file(tmp / "agents.log");
  const std::string opening = messages_in(lead_worktree).front();
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the prompt is left open.
  EXPECT_EQ(opening.rfind("Team goal: Add CSV export\n\nYou lead this team:\n- `developer-1`: Developer 1 — Implements "
                          "tasks end to end, with tests\n",
                          0),
            0u)
      << opening;
  // Checked after the lead's prompt has arrived, so the agents have had the chance to get one too;
  // an earlier check would prove little.
  for (std::size_t i = 1; i < worktrees.size(); ++i) EXPECT_TRUE(messages_in(worktrees[i]).empty()) << i;
  json::array argv;
  for (const auto& s : records("start")) {
    if (text_of(s, "cwd") == lead_worktree) argv = s.at("argv").as_array();
  }
  // The team block is part of a longer argument, so each argument is searched for it. The type is
  // tested first because as_string() throws on a value that is not a string.
  const bool has_team_block = std::any_of(argv.begin(), argv.end(), [](const json::value& a) {
    return a.is_string() && std::string(a.as_string()).find("\n## Your team\nTeam goal: Add CSV export\nYou are **Lead** "
                                                             "(`lead`).") != std::string::npos;
  });
  EXPECT_TRUE(has_team_block) << json::serialize(argv);

  // Renaming.
  auto blank = api->put("/api/v1/teams/" + id + "/title", R"({"title":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.title(), "a team needs a name");
  {
    // The stream is opened before the rename so that its event cannot be missed. The title sent as
    // " Q3 " must come back trimmed, in the reply and in the event alike.
    EventStream events(*core);
    auto renamed = api->put("/api/v1/teams/" + id + "/title", R"({"title":" Q3 "})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(text_of(renamed.json(), "title"), "Q3");
    auto seen = events.until("team_updated");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(text_of(seen.back().at("data").at("team"), "title"), "Q3");
    // The next team change is the first event of its kind after it.
    auto added = api->post("/api/v1/teams/" + id + "/members", R"({"role":"developer"})");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(text_of(added.json(), "label") + " " + text_of(added.json(), "name"), "developer-3 Developer 3");
    auto after = events.until("team_updated");
    ASSERT_FALSE(after.empty());
    // Five members from the template plus the one just added. A second event for the rename would
    // still show five and fail here.
    EXPECT_EQ(after.back().at("data").at("team").at("members").as_array().size(), 6u);
  }

  // The user's messages.
  struct Refusal {
    std::string body;
    int status;
    std::string title;
  };
  const Refusal refusals[] = {
      {R"({"text":"hi","to":"developer-9"})", 404, "team member not found"},
      {R"({"text":" \n "})", 400, "the message is empty"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto refused = api->post("/api/v1/teams/" + id + "/messages", c.body);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(refused.title(), c.title);
  }
  // The counter is read after both refusals: a message that was turned away must not count as use.
  EXPECT_EQ(used("team_chat"), "0");
  // The lead's opening turn ends before the user writes: the turn that
  // finishes after the note is then the one answering it.
  const std::string lead_id = text_of(team.at("members").at(0), "session_id");
  ASSERT_TRUE(eventually([&] {
    auto r = api->get("/api/v1/sessions/" + lead_id + "/chat");
    return r.status == 200 && r.body.find(R"("kind":"turn_end")") != std::string::npos;
  })) << "the lead's opening turn never ended";
  // Without `to` the message goes to the lead. The agent gets the trimmed "hi", while the feed
  // below keeps " hi " as typed, which is why its line has two spaces after "note".
  auto sent = api->post("/api/v1/teams/" + id + "/messages", R"({"text":" hi "})");
  ASSERT_EQ(sent.status, 204) << sent.body;
  ASSERT_TRUE(eventually([&] {
    auto got = messages_in(lead_worktree);
    return std::find(got.begin(), got.end(), "hi") != got.end();
  })) << read_file(tmp / "agents.log");
  EXPECT_EQ(used("team_chat"), "1");
  // The lead's answer reaches the feed once its turn is over.
  std::vector<std::string> messages;
  // The assignment inside the condition keeps the last feed read, so the comparison below works on
  // the same list that ended the wait and shows it if the wait ran out.
  EXPECT_TRUE(eventually([&] { return (messages = feed(id)).size() >= 4; }));
  EXPECT_EQ(messages, (std::vector<std::string>{"1 you->lead goal Add CSV export",
                                                "2 you->developer-3 join Added Developer 3 to the team.",
                                                "3 you->lead note  hi ", "4 lead->you reply ok: hi"}));

  // Two overlapping additions get distinct labels; the team then holds
  // eight, and a ninth is refused.
  std::vector<Reply> adds(2);
  {
    std::vector<std::thread> adders;
    for (auto& a : adds) {
      // Each thread gets its own copy of the HTTP client and writes to its own element of `adds`,
      // whose size is fixed beforehand so that the references stay valid.
      adders.emplace_back([&, http = core->http()]() mutable {
        a = http.post("/api/v1/teams/" + id + "/members", R"({"role":"developer"})");
      });
    }
    // The threads must be joined before the vector goes out of scope, as destroying a joinable
    // std::thread ends the program. It also makes the replies ready to read.
    for (auto& t : adders) t.join();
  }
  // Either request may come first, so the labels are compared as a set; a label given twice would
  // leave only one entry.
  std::set<std::string> labels;
  for (const auto& a : adds) {
    ASSERT_EQ(a.status, 200) << a.body;
    labels.insert(text_of(a.json(), "label"));
  }
  EXPECT_EQ(labels, (std::set<std::string>{"developer-4", "developer-5"}));
  // Five from the template, one added during the event check and two in parallel make eight.
  auto ninth = api->post("/api/v1/teams/" + id + "/members", R"({"role":"developer"})");
  EXPECT_EQ(ninth.status, 400);
  EXPECT_EQ(ninth.title(), "a team has at most 8 members");
  EXPECT_EQ(api->get("/api/v1/teams/" + id).json().at("members").as_array().size(), 8u);
}

TEST_F(TeamsTest, ABlankGoalNamesTheTeamAfterTheProjectAndPostsNothing) {
  auto r = create_team("   ");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = text_of(r.json(), "id");
  EXPECT_EQ(text_of(r.json(), "title"), "repo team");
  const std::string lead = text_of(r.json().at("members").at(0), "session_id");
  // Messages are looked up by worktree path, so the test waits for the path itself and not for a
  // status.
  const std::string worktree = text_of(
      wait_session(lead, [](const json::object& s) { return !text_of(s, "worktree_path").empty(); }, "a worktree"),
      "worktree_path");
  ASSERT_TRUE(eventually([&] { return !messages_in(worktree).empty(); })) << read_file(tmp / "agents.log");
  // Even without a goal the lead is started, with an opening that speaks of the project in place
  // of the goal line.
  EXPECT_EQ(messages_in(worktree).front().rfind("You lead this team for the project in this workspace:\n", 0), 0u);
  // Read after the lead has its prompt, so a goal message posted along with the start would be
  // seen.
  EXPECT_TRUE(feed(id).empty());
}

TEST_F(TeamsTest, RefusedCreationsStoreNothing) {
  struct Case {
    std::string body;
    std::string title;
  };
  // An empty role list is refused even though the template is valid, so it does not mean "use the
  // template's roles".
  const Case cases[] = {
      {R"({"project_id":")" + pid + R"(","goal":"g","template":"feature-squad","roles":[]})", "a team has 1 to 8 members"},
      {R"({"project_id":")" + pid + R"(","goal":"g","template":"nope"})", "unknown team template nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = api->post("/api/v1/teams", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.title(), c.title);
  }
  EXPECT_EQ(api->get("/api/v1/teams").body, "[]");
  // The tables are counted directly because the API can hide rows, as it does for archived teams.
  // The session count catches members created before the refusal.
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM team"), "0");
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM session"), "0");
}

// A core whose only agent program is the `codex` found on PATH, or none.
class TeamAgentsTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    // The folder and the link have to exist before the core starts, so they are made while its
    // options are built. The link's name is what makes the fake agent pass for `codex`.
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    if (with_codex) fs::create_symlink(fake_agents() / "fake-agent", bin / "codex");
    CoreOptions options;
    options.env = {{"FAKE_AGENT_LOG", (tmp / "agents.log").string()},
                   {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"}};
    // With these variables taken out of the core's environment, PATH alone decides which agent
    // programs it finds.
    options.unset = {"KELVO_CLAUDE_BIN", "KELVO_CODEX_BIN"};
    return options;
  }

  // Read by core_options(), so a derived fixture has to change it before calling the base SetUp.
  bool with_codex = true;
};

TEST_F(TeamAgentsTest, OnlyCodexInstalledMakesEveryMemberACodexSession) {
  const std::string pid = text_of(add_project("repo"), "id");
  auto r = api->post("/api/v1/teams", R"({"project_id":")" + pid + R"(","goal":"Add CSV export","template":"feature-squad"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value team = r.json();
  // Without this size check an empty member list would let the loop below pass without testing
  // anything.
  ASSERT_EQ(team.at("members").as_array().size(), 5u);
  for (const auto& m : team.at("members").as_array()) {
    EXPECT_EQ(text_of(session(text_of(m, "session_id")), "agent"), "codex") << text_of(m, "label");
  }
}

class NoTeamAgentsTest : public TeamAgentsTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, since the choice has no effect once the core's options have been
    // built.
    with_codex = false;
    TeamAgentsTest::SetUp();
  }
};

TEST_F(NoTeamAgentsTest, WithoutClaudeOrCodexNoTeamIsMade) {
  const std::string pid = text_of(add_project("repo"), "id");
  auto r = api->post("/api/v1/teams", R"({"project_id":")" + pid + R"(","goal":"Add CSV export","template":"feature-squad"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.title(), "Teams need Claude Code or Codex installed.");
  EXPECT_EQ(api->get("/api/v1/teams").body, "[]");
}

}  // namespace
}  // namespace kelvo::e2e
