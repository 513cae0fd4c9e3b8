// Archiving a team through the built binary. The team row and its member
// labels are written straight into the database; the members themselves
// are ordinary shell sessions with real worktrees, and git is a stand-in
// whose `status` fails in the folders the test lists.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class HttpTeamArchiveTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"KELVO_GIT", (fs::path(KELVO_TEST_FIXTURES) / "fake-git" / "git-fail-status").string()},
             {"FAKE_GIT_FAIL_STATUS_LIST", fail_status().string()}}};
  }

  void SetUp() override {
    CoreTest::SetUp();
    pid = text_of(add_project("repo"), "id");
  }

  fs::path fail_status() const { return tmp.path() / "fail-status"; }

  // Runs `sql` on the core's database from a second connection.
  void write_db(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((core->data_dir() / "kelvo.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  struct Member {
    std::string id;
    fs::path worktree;
  };

  // A team `team_id` of the project whose members are set up shell
  // sessions labelled `labels`, created in that order.
  std::vector<Member> team(const std::string& team_id, const std::vector<std::string>& labels) {
    write_db("INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) VALUES ('" + team_id +
             "', '', '" + pid + "', 'Squad', 'Add CSV export', 'feature-squad', 1)");
    std::vector<Member> members;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      auto created = create_session(json::serialize(json::object{
          {"project_id", pid}, {"prompt", "Work of " + team_id + " " + labels[i]}, {"agent", "shell"}}));
      const std::string id = text_of(created, "id");
      // The worktree is made in the background.
      auto ready =
          wait_session(id, [](const json::object& s) { return text_of(s, "status") != "setting_up"; }, "set up");
      EXPECT_NE(text_of(ready, "status"), "error") << json::serialize(ready);
      write_db("UPDATE session SET team_id = '" + team_id + "', role = '" + labels[i] +
               "', created_at = " + std::to_string(i + 1) + " WHERE id = '" + id + "'");
      members.push_back({id, text_of(created, "worktree_path")});
    }
    return members;
  }

  std::string status_of(const Member& m) { return text_of(session(m.id), "status"); }

  std::string pid;
};

TEST_F(HttpTeamArchiveTest, AMemberThatMayHoldChangesStopsTheArchiveUntilTheyAreDiscarded) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;  // of developer-1's worktree
  };
  const std::vector<Case> cases = {
      {"dirty", [](const fs::path& wt) { write_file(wt / "notes.txt", "unsaved\n"); }},
      {"status fails", [this](const fs::path& wt) { write_file(fail_status(), wt.string() + "\n"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "01TEAM" + std::to_string(n++);
    const auto members = team(id, {"lead", "developer-1"});
    c.spoil(members[1].worktree);
    write_db("INSERT INTO team_message(team_id, seq, from_role, to_role, text, created_at, kind) VALUES ('" + id +
             "', 1, 'you', 'lead', 'Add CSV export', 1, 'goal')");

    auto refused = api->post_empty("/api/v1/teams/" + id + "/archive");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.title(), "Uncommitted changes in: Developer 1. Discard them to archive the team.");
    for (const auto& m : members) EXPECT_NE(status_of(m), "archived") << m.id;
    EXPECT_TRUE(fs::exists(members[1].worktree));
    EXPECT_EQ(api->get("/api/v1/teams/" + id).status, 200);

    auto archived = api->post("/api/v1/teams/" + id + "/archive", R"({"discard_changes":true})");
    ASSERT_EQ(archived.status, 204) << archived.body;
    EXPECT_TRUE(archived.body.empty());
    for (const auto& m : members) EXPECT_EQ(status_of(m), "archived") << m.id;
    auto gone = api->get("/api/v1/teams/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.title(), "team not found");
    auto feed = api->get("/api/v1/teams/" + id + "/messages");
    EXPECT_EQ(feed.status, 200);
    ASSERT_EQ(feed.array().size(), 1u) << feed.body;
    EXPECT_EQ(text_of(feed.array()[0], "text"), "Add CSV export");
  }
}

TEST_F(HttpTeamArchiveTest, ArchivingTheLastMemberSessionArchivesTheTeam) {
  const auto members = team("01TEAM", {"lead", "developer-1"});
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + members[0].id + "/archive").status, 204);
  auto open = api->get("/api/v1/teams/01TEAM");
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.json().at("members").as_array().size(), 1u);

  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + members[1].id + "/archive").status, 204);
  auto gone = api->get("/api/v1/teams/01TEAM");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.title(), "team not found");
}

}  // namespace
}  // namespace kelvo::e2e
