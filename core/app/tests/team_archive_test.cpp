// Archiving a whole team through the team service: members are stored
// sessions on real worktrees of the project's repository, and git is a
// stand-in whose `status` fails in the folders a test lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

class TeamArchiveTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The git program is read when the services are made.
    fail_status_ = tmp_.path() / "fail-status";
    setenv("KELVO_GIT", (fs::path(KELVO_TEST_FIXTURES) / "fake-git" / "git-fail-status").c_str(), 1);
    setenv("FAKE_GIT_FAIL_STATUS_LIST", fail_status_.c_str(), 1);
    // Members' clean-ups run side by side; their worktree commands must not.
    setenv("FAKE_GIT_ONE_WORKTREE_CHANGE", (tmp_.path() / "worktree-change").c_str(), 1);
    app_ = make(hook_command());
    app_->sessions->set_port(1);
    repo_ = make_repo();
    project_ = add(repo_);
  }

  void TearDown() override {
    unsetenv("FAKE_GIT_FAIL_STATUS_LIST");
    unsetenv("FAKE_GIT_ONE_WORKTREE_CHANGE");
    ServiceTest::TearDown();
  }

  teams::TeamService& svc() { return *app_->teams; }

  std::string team_row(const std::string& id) {
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) "
        "VALUES (?1, 'user:7', ?2, 'Squad', 'Add CSV export', 'feature-squad', 1)",
        {db::Value(id), db::Value(project_.id)}));
    return id;
  }

  // A member labelled `label` on a worktree and branch of its own (both
  // named after the label), the `order`-th created.
  std::string member(const std::string& team_id, const std::string& label, std::int64_t order) {
    const fs::path worktree = worktree_of(label);
    sh(repo_, "git worktree add -q -b " + label + " '" + worktree.string() + "'");
    const std::string id = stored_team_member(project_.id, team_id, label, order);
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute("UPDATE session SET worktree_path = ?1, branch = ?2 WHERE id = ?3",
                              {db::Value(worktree.string()), db::Value(label), db::Value(id)}));
    return id;
  }

  fs::path worktree_of(const std::string& label) const { return tmp_.path() / ("wt-" + label); }

  bool archived(const std::string& id) {
    auto s = app_->sessions->get(id);
    return s && s->status == types::SessionStatus::archived;
  }

  fs::path fail_status_;
  fs::path repo_;
  types::Project project_;
};

TEST_F(TeamArchiveTest, MembersThatMayHoldChangesAreNamedAndNothingIsArchived) {
  const std::string team = team_row("01TEAM");
  const std::vector<std::string> ids = {member(team, "lead", 1), member(team, "developer-1", 2),
                                  member(team, "developer-2", 3), member(team, "tester", 4),
                                  member(team, "developer-3", 5)};
  write_file(worktree_of("developer-1") / "notes.txt", "new\n");     // untracked
  write_file(worktree_of("tester") / "README.md", "changed\n");       // modified
  write_file(fail_status_, worktree_of("developer-2").string() + "\n");  // git cannot tell
  fs::remove_all(worktree_of("developer-3"));                         // nothing left to lose

  auto refused = run(svc().archive_team(team, false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_EQ(refused.error().message(),
            "Uncommitted changes in: Developer 1, Developer 2, Tester. Discard them to archive the team.");
  for (const auto& id : ids) EXPECT_FALSE(archived(id)) << id;
  EXPECT_TRUE(svc().team(team));
  EXPECT_TRUE(fs::exists(worktree_of("developer-2")));

  // With consent every member goes, the failing one included, and so does
  // the team; its feed stays.
  svc().post_team_message(team, "you", "lead", "Add CSV export", "goal");
  ASSERT_TRUE(run(svc().archive_team(team, true, false)));
  for (const auto& id : ids) EXPECT_TRUE(archived(id)) << id;
  auto gone = svc().team(team);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_not_found());
  EXPECT_EQ(gone.error().message(), "team not found");
  auto feed = svc().team_messages(team);
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->size(), 1u);
  EXPECT_EQ((*feed)[0].text, "Add CSV export");
  for (const char* label : {"lead", "developer-1", "developer-2", "tester"}) {
    wait_until([&] { return !fs::exists(worktree_of(label)); }, std::string("the worktree of ") + label);
  }
  auto again = run(svc().archive_team(team, true, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "team not found");
}

TEST_F(TeamArchiveTest, ACleanTeamIsArchivedWithoutConsentAndAMissingFolderIsNoObstacle) {
  const std::string team = team_row("01TEAM");
  const std::string lead = member(team, "lead", 1);
  const std::string dev = member(team, "developer-1", 2);
  fs::remove_all(worktree_of("developer-1"));

  ASSERT_TRUE(run(svc().archive_team(team, false, true)));
  EXPECT_TRUE(archived(lead));
  EXPECT_TRUE(archived(dev));
  EXPECT_FALSE(svc().team(team));
  // The lead's branch goes with its worktree, as asked.
  wait_until([&] { return !fs::exists(worktree_of("lead")); }, "the lead's worktree to go");
  wait_until([&] { return sh(repo_, "git branch --list lead").empty(); }, "the lead's branch to go");
}

TEST_F(TeamArchiveTest, ArchivingTheLastMemberSessionArchivesTheTeam) {
  const std::string team = team_row("01TEAM");
  const std::string lead = member(team, "lead", 1);
  const std::string dev = member(team, "developer-1", 2);

  ASSERT_TRUE(run(app_->archiver->archive(lead, false, false)));
  auto open = svc().team(team);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->members.size(), 1u);
  EXPECT_EQ(open->members[0].session_id, dev);

  ASSERT_TRUE(run(app_->archiver->archive(dev, false, false)));
  auto gone = svc().team(team);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "team not found");
}

}  // namespace
}  // namespace kelvo::sessions::testing
