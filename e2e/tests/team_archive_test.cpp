// Archiving a team through the built binary. Teams are created over HTTP,
// their members chat sessions of the fake `claude` with real worktrees, and
// git is a stand-in whose `status` fails in the folders the test lists.
#include <gtest/gtest.h>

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

  struct Member {
    std::string id;
    fs::path worktree;
  };

  // A new team of the project with members of `roles`, each set up; gives
  // the team id and fills `members` in member order.
  std::string team(const std::vector<std::string>& roles, std::vector<Member>& members) {
    // The request sends these roles along with a template, and the roles decide the size: three
    // roles give three members.
    json::array list;
    for (const auto& r : roles) list.push_back(json::string(r));
    auto created = api->post("/api/v1/teams", json::serialize(json::object{
                                                  {"project_id", pid}, {"goal", "Add CSV export"},
                                                  {"template", "feature-squad"}, {"roles", list}}));
    EXPECT_EQ(created.status, 200) << created.body;
    // ASSERT_* cannot be used in a function that returns a value, so a failed creation returns
    // early with `members` still empty; the callers' size assertion then ends the test.
    if (created.status != 200) return "";
    const json::value team = created.json();
    for (const auto& m : team.at("members").as_array()) {
      // The worktree is made in the background.
      auto ready = wait_session(text_of(m, "session_id"),
                                [](const json::object& s) { return text_of(s, "status") != "setting_up"; }, "set up");
      // Leaving "setting_up" also covers a setup that failed, which the wait alone would accept.
      EXPECT_NE(text_of(ready, "status"), "error") << json::serialize(ready);
      members.push_back({text_of(ready, "id"), text_of(ready, "worktree_path")});
    }
    return text_of(team, "id");
  }

  std::string status_of(const Member& m) { return text_of(session(m.id), "status"); }

  std::string pid;
};

TEST_F(HttpTeamArchiveTest, AMemberThatMayHoldChangesStopsTheArchiveUntilTheyAreDiscarded) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;  // of developer-1's worktree
  };
  // An untracked file makes the worktree really dirty; a failing `status` leaves its state
  // unknown. Both must get the same refusal, so unknown counts as dirty.
  const std::vector<Case> cases = {
      {"dirty", [](const fs::path& wt) { write_file(wt / "notes.txt", "unsaved\n"); }},
      {"status fails", [this](const fs::path& wt) { write_file(fail_status(), wt.string() + "\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> members;
    // Each case needs a new team, since the one before it ends archived. Members come in role
    // order, so index 1 is Developer 1.
    const std::string id = team({"lead", "developer", "developer"}, members);
    ASSERT_EQ(members.size(), 3u);
    c.spoil(members[1].worktree);

    auto refused = api->post_empty("/api/v1/teams/" + id + "/archive");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.title(), "Uncommitted changes in: Developer 1. Discard them to archive the team.");
    // The clean members must stay open too: a refusal may not archive part of the team.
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
    // The feed outlives the team's own record and still holds just the goal, so neither the
    // refusal nor the archiving posted a message.
    auto feed = api->get("/api/v1/teams/" + id + "/messages");
    EXPECT_EQ(feed.status, 200);
    ASSERT_EQ(feed.array().size(), 1u) << feed.body;
    EXPECT_EQ(text_of(feed.array()[0], "kind") + " " + text_of(feed.array()[0], "text"), "goal Add CSV export");
  }
}

TEST_F(HttpTeamArchiveTest, ArchivingTheLastMemberSessionArchivesTheTeam) {
  std::vector<Member> members;
  const std::string id = team({"lead", "developer"}, members);
  ASSERT_EQ(members.size(), 2u);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + members[0].id + "/archive").status, 204);
  auto open = api->get("/api/v1/teams/" + id);
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.json().at("members").as_array().size(), 1u);

  // No call to the team's own archive route is made here: the team goes once its last open session
  // does.
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + members[1].id + "/archive").status, 204);
  auto gone = api->get("/api/v1/teams/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.title(), "team not found");
}

}  // namespace
}  // namespace kelvo::e2e
