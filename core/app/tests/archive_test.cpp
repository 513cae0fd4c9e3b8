/*
 * Drives archiving of sessions and removal of projects against real git repositories, worktrees
 * and agent processes, and checks what goes and what stays. Each archive call is judged in two
 * stages: the result it returns, with the session's status and its "archived" event, and then the
 * clean-up, which goes on after the call and takes the teardown, the worktree, the checkpoint refs
 * and the port leases. Tests must therefore wait for the clean-up before they look at the disk or
 * at git. The second flag of archive allows uncommitted work to be discarded and the third deletes
 * the branch. Project removal runs through the same steps for the project's sessions, so its tests
 * reuse the helpers here.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log/capture.h"
#include "core/pty/proc.h"
#include "core/app/tests/session_fixture.h"
#include "testing/support/pids.h"

namespace kelvo::sessions::testing {
namespace {

class ArchiveTest : public SessionTest {
 protected:
  // The end of the clean-up is seen through the session's rows in port_lease. The leases go even
  // when the worktree could not be removed, so a return from here does not prove that the folder
  // is gone; check that separately.
  void wait_cleaned(const types::Session& s) {
    wait_until([&] { return count("SELECT COUNT(*) FROM port_lease WHERE session_id = ?1", s.id) == 0; },
               "the ports to be released");
  }

  // Empty both when the service holds no agent process for the session and when the process has no
  // pid. Read it before archiving if the pid is needed afterwards.
  std::optional<std::uint32_t> agent_pid(const std::string& id) {
    auto proc = app_->sessions->procs().agent(id);
    return proc ? proc->pid() : std::nullopt;
  }

  // The branch's name when it exists, else "".
  std::string branch(const fs::path& repo, const std::string& name) {
    // The name goes into the shell command unquoted, so it must be free of spaces and shell
    // characters. Git prints nothing and still succeeds when no branch matches, which gives the ""
    // for a missing one.
    return trimmed(sh(repo, "git branch --list --format='%(refname:short)' " + name));
  }

  // Each line holds the branch and the commit it points to, so comparing two results shows a moved
  // branch as well as an added or deleted one.
  std::string all_branches(const fs::path& repo) {
    return sh(repo, "git for-each-ref --format='%(refname) %(objectname)' refs/heads");
  }

  // Signal 0 delivers nothing; kill only reports whether the process could be signalled. A process
  // that has ended but was not yet waited for still counts as alive, so an expected end has to be
  // polled for.
  static bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

  // Lists the checkpoint refs below the session's own folder, and gives "" when there are none.
  std::string refs(const fs::path& repo, const std::string& id) {
    return sh(repo, "git for-each-ref refs/kelvo/checkpoints/" + id);
  }
};

// A refusal must come before any side effect: the status, the running agent and the event list are
// all checked to be as they were.
TEST_F(ArchiveTest, DirtyWorktreeNeedsConsent) {
  const fs::path repo = make_repo();
  const types::Session s = running_session(project_for(repo));
  // A file git has never seen is enough to make the worktree dirty; no tracked file needs to
  // change.
  write_file(fs::path(s.worktree_path) / "untracked.txt", "work\n");

  auto refused = run(app_->archiver->archive(s.id, false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_EQ(refused.error().message(),
            "The worktree has uncommitted changes. Commit them, or confirm discarding them.");
  EXPECT_NE(app_->sessions->get(s.id)->status, types::SessionStatus::archived);
  const auto pid = agent_pid(s.id);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive(*pid)) << "the agent keeps running";
  EXPECT_TRUE(events_of(s.id, "archived").empty());
}

TEST_F(ArchiveTest, IgnoredFilesAreNotUncommittedWork) {
  const fs::path repo = make_repo();
  write_file(repo / ".gitignore", "*.log\n");
  // The rule is committed before the session exists, so that the session's worktree is checked out
  // with it. Otherwise x.log would count as an untracked file and the archive would be refused.
  sh(repo, "git add -A && git commit -qm ignore");
  const types::Session s = running_session(project_for(repo));
  write_file(fs::path(s.worktree_path) / "x.log", "noise\n");
  ASSERT_TRUE(run(app_->archiver->archive(s.id, false, false)));
  wait_cleaned(s);
  EXPECT_FALSE(fs::exists(s.worktree_path));
}

TEST_F(ArchiveTest, WithConsentEverythingGoesButTheBranch) {
  const fs::path repo = make_repo();
  const types::Session s = running_session(project_for(repo));
  write_file(fs::path(s.worktree_path) / "untracked.txt", "work\n");
  ASSERT_TRUE(run(app_->checkpoints->checkpoint(s.id, "Manual checkpoint")));
  // Makes sure that a ref exists now, or the later check that it is gone would pass without
  // proving anything.
  ASSERT_NE(refs(repo, s.id), "");
  // Taken while the agent still runs, since the pid is needed after archiving to see the process
  // end.
  const auto pid = agent_pid(s.id);
  ASSERT_TRUE(pid);

  ASSERT_TRUE(run(app_->archiver->archive(s.id, true, false)));
  EXPECT_EQ(app_->sessions->get(s.id)->status, types::SessionStatus::archived);
  auto archived = events_of(s.id, "archived");
  ASSERT_EQ(archived.size(), 1u);
  // The payload records the two flags of the call: true for discarding changes, false for deleting
  // the branch.
  EXPECT_EQ(archived[0], boost::json::parse(R"({"delete_branch":false,"discard_changes":true})"));

  wait_cleaned(s);
  EXPECT_FALSE(fs::exists(s.worktree_path));
  EXPECT_EQ(refs(repo, s.id), "");
  EXPECT_EQ(branch(repo, s.branch), s.branch);
  // Removing the folder alone would leave git's own record of the worktree behind, so the list is
  // checked as well as the disk.
  EXPECT_EQ(sh(repo, "git worktree list --porcelain").find(s.worktree_path), std::string::npos);
  // The end of the agent is not tied to the release of the ports, so it gets a wait of its own.
  wait_until([&] { return !alive(*pid); }, "the agent to end");
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint WHERE session_id = ?1", s.id), 1) << "rows stay";

  // A second archive changes nothing.
  ASSERT_TRUE(run(app_->archiver->archive(s.id, true, true)));
  // The second call asks for the branch to be deleted, yet the session is already archived and its
  // worktree gone: no second event is written and the branch stays.
  EXPECT_EQ(events_of(s.id, "archived").size(), 1u);
  EXPECT_EQ(branch(repo, s.branch), s.branch);
}

// Ending the agent's leader is not enough: what it started must be ended too, even when it ignores
// the polite signals and outlives its parent.
TEST_F(ArchiveTest, AProcessOfTheAgentIgnoringTermEndsAfterItsLeader) {
  // The agent ends on TERM; the process it started ignores TERM and HUP.
  const fs::path pid_file = tmp_.path() / "member.pid";
  const std::string pid_path = pid_file.string();
  // The pid is written to a temporary name and then moved, so the wait below never sees a file
  // that exists but is still empty. The exec keeps the shell's pid for sleep, and ignored signals
  // stay ignored across it, so the number in the file is that of the process which has to be
  // killed.
  const std::string member = "sh -c 'trap \"\" TERM HUP; echo $$ > " + pid_path + ".tmp; mv " + pid_path +
                             ".tmp " + pid_path + "; exec sleep 1000'";
  // The command itself contains single and double quotes, hence the triple-quoted TOML string. The
  // "& wait" puts the member in the background and keeps the outer shell alive as its parent.
  const types::Project p = project_for(make_repo(), "[agents.parent]\ncmd = '''" + member + " & wait'''\n");
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "parent"});
  wait_until([&] { return fs::exists(pid_file); }, "the agent's process");
  const pid_t pid = std::stoi(read_file(pid_file));

  ASSERT_TRUE(run(app_->archiver->archive(s.id, true, false)));
  wait_until([&] { return !kelvo::testing::pid_running(pid); }, "the agent's process to end");
}

// The commit leaves the worktree clean, so no consent to discard is needed, but the branch now
// holds a commit that is merged nowhere. Git's ordinary branch deletion would refuse that, so the
// test shows that asking for the deletion is consent enough.
TEST_F(ArchiveTest, DeleteBranchRemovesUnmergedWork) {
  const fs::path repo = make_repo();
  const types::Session s = running_session(project_for(repo));
  write_file(fs::path(s.worktree_path) / "f.txt", "x\n");
  ASSERT_TRUE(run(app_->changes->commit(s.id, "unmerged")));
  ASSERT_TRUE(run(app_->archiver->archive(s.id, false, true)));
  wait_cleaned(s);
  EXPECT_EQ(branch(repo, s.branch), "");
}

// The last checkpoint ref of the repository takes the folders git kept it
// in along; a ref of the user's beside them, and its folder, stay.
TEST_F(ArchiveTest, TheLastCheckpointLeavesNoFolderBehind) {
  const fs::path repo = make_repo();
  const fs::path kelvo_refs = repo / ".git" / "refs" / "kelvo";
  const types::Project p = project_for(repo);
  const types::Session a = running_session(p, "First");
  const types::Session b = running_session(p, "Second");
  // Both sessions need a checkpoint, so that the first archive finds another session's ref beside
  // its own and must leave the shared folder in place.
  for (const types::Session* s : {&a, &b}) {
    write_file(fs::path(s->worktree_path) / "f.txt", s->id);
    ASSERT_TRUE(run(app_->checkpoints->checkpoint(s->id, "Manual checkpoint")));
  }
  ASSERT_TRUE(run(app_->archiver->archive(a.id, true, false)));
  wait_cleaned(a);
  EXPECT_EQ(refs(repo, a.id), "");
  EXPECT_NE(refs(repo, b.id), "");
  // Looks for the ref as a file on disk, which is how git keeps a newly written ref.
  EXPECT_TRUE(fs::exists(kelvo_refs / "checkpoints" / b.id));
  ASSERT_TRUE(run(app_->archiver->archive(b.id, true, false)));
  wait_cleaned(b);
  EXPECT_EQ(refs(repo, b.id), "");
  // With the last ref gone, not only "checkpoints" but also the "kelvo" folder above it is
  // removed.
  EXPECT_FALSE(fs::exists(kelvo_refs));

  const fs::path other = make_repo("other");
  // This ref lies under refs/kelvo but outside checkpoints, so the "kelvo" folder is not empty
  // when the last checkpoint goes and has to survive.
  sh(other, "git update-ref refs/kelvo/mine HEAD");
  const types::Session c = running_session(project_for(other), "Third");
  write_file(fs::path(c.worktree_path) / "f.txt", c.id);
  ASSERT_TRUE(run(app_->checkpoints->checkpoint(c.id, "Manual checkpoint")));
  ASSERT_TRUE(run(app_->archiver->archive(c.id, true, false)));
  wait_cleaned(c);
  EXPECT_EQ(refs(other, c.id), "");
  EXPECT_FALSE(fs::exists(other / ".git" / "refs" / "kelvo" / "checkpoints"));
  EXPECT_EQ(trimmed(sh(other, "git for-each-ref --format='%(refname)' refs/kelvo")), "refs/kelvo/mine");
}

TEST_F(ArchiveTest, WorktreeRemovedByHand) {
  const fs::path repo = make_repo();
  // The teardown would leave its marker one level above the worktree, where it can still be looked
  // for when the worktree itself does not exist.
  const types::Session s = running_session(project_for(repo, "[teardown]\nscript = \"touch ../teardown-ran\"\n"));
  ASSERT_TRUE(run(app_->checkpoints->checkpoint(s.id, "Manual checkpoint")));
  fs::remove_all(s.worktree_path);
  // Passes without consent: a folder that is missing has no uncommitted work to lose.
  ASSERT_TRUE(run(app_->archiver->archive(s.id, false, false)));
  wait_cleaned(s);
  EXPECT_EQ(refs(repo, s.id), "");
  // Git still had the worktree on record after the folder was deleted by hand, so the clean-up
  // must drop that record too.
  EXPECT_EQ(sh(repo, "git worktree list --porcelain").find(s.worktree_path), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(s.worktree_path).parent_path() / "teardown-ran")) << "no teardown";
  EXPECT_TRUE(events_of(s.id, "teardown").empty());
}

// When the state cannot be read, archiving takes the careful side and asks for consent, with the
// same kind of error as for known changes.
TEST_F(ArchiveTest, UnreadableWorktreeCountsAsPossiblyDirty) {
  const types::Session s = running_session(project_for(make_repo()));
  // The worktree's link to its repository is broken: git status fails.
  write_file(fs::path(s.worktree_path) / ".git", "gitdir: /nonexistent\n");
  auto refused = run(app_->archiver->archive(s.id, false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_NE(refused.error().message().find("uncommitted changes"), std::string::npos);
  EXPECT_NE(app_->sessions->get(s.id)->status, types::SessionStatus::archived);
  // Consent makes the unknown state irrelevant, so a broken worktree cannot block archiving for
  // good.
  ASSERT_TRUE(run(app_->archiver->archive(s.id, true, false)));
}

// The event carries the script's own exit code, here 3, and the removal of the worktree goes on
// regardless of it.
TEST_F(ArchiveTest, TeardownRunsAndItsExitCodeIsRecorded) {
  const types::Session s = running_session(project_for(make_repo(), "[teardown]\nscript = \"exit 3\"\n"));
  ASSERT_TRUE(run(app_->archiver->archive(s.id, false, false)));
  wait_cleaned(s);
  auto teardown = events_of(s.id, "teardown");
  ASSERT_EQ(teardown.size(), 1u);
  EXPECT_EQ(teardown[0], boost::json::parse(R"({"exit_code":3})"));
  EXPECT_FALSE(fs::exists(s.worktree_path)) << "a failing teardown does not stop the clean-up";
}

TEST_F(ArchiveTest, TeardownThatOverrunsIsStopped) {
  using namespace std::chrono_literals;
  log::Capture logs;
  int attempts = 0;
  // The limit has to be short enough to be hit and long enough for the script to start. The
  // callback returns false when the script was stopped before it wrote its number, as that attempt
  // proves nothing about the kill, and true once the checks have been made on a script that really
  // ran.
  try_limits_until_it_ran(1s, [&](std::chrono::milliseconds limit) {
    app_->archiver->set_teardown_limit(limit);
    // Each attempt gets its own repository and marker, repo0, repo1 and so on, so that the count
    // of runs below is not mixed with those of an earlier attempt.
    const std::string name = "repo" + std::to_string(attempts++);
    const fs::path marker = tmp_.path() / (name + ".pids");
    // Ignores the polite signal, so only the kill that follows ends it;
    // each run adds its number to the marker before it hangs.
    const types::Session s = running_session(project_for(
        make_repo(name), "[teardown]\nscript = \"trap '' TERM; echo $$ >> '" + marker.string() + "'; sleep 1000\"\n"));
    // The capture spans all attempts, so the messages are counted before and after, and exactly
    // one more is expected.
    const std::size_t timed_out = logs.with_message("teardown timed out").size();
    const auto started = std::chrono::steady_clock::now();
    // The macros that leave a test early need a function returning void; this lambda returns a
    // bool, so it uses the ones that carry on.
    EXPECT_TRUE(run(app_->archiver->archive(s.id, true, false)));
    wait_cleaned(s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(fs::exists(s.worktree_path));
    EXPECT_EQ(logs.with_message("teardown timed out").size(), timed_out + 1);
    EXPECT_TRUE(events_of(s.id, "teardown").empty()) << "it never ended by itself";
    const std::string written = read_file(marker);
    if (written.empty()) return false;
    // The script appends one line per run, so one newline means the teardown was not started a
    // second time.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << "ran once: " << written;
    // Only a lower bound is checked, since a loaded machine can take any time longer.
    EXPECT_GE(took, limit);
    EXPECT_FALSE(kelvo::testing::pid_running(static_cast<pid_t>(std::stol(written))))
        << "the teardown was stopped before the worktree went";
    return true;
  });
}

// The dirty check passes because the file does not exist yet; the teardown creates it afterwards.
// The removal must notice this on its own and not rely on the earlier answer.
TEST_F(ArchiveTest, WorktreeDirtiedAfterTheCheckIsKeptAndArchivingAgainRetries) {
  log::Capture logs;
  const fs::path repo = make_repo();
  const types::Session s = running_session(project_for(repo, "[teardown]\nscript = \"echo late > late.txt\"\n"));
  ASSERT_TRUE(run(app_->archiver->archive(s.id, false, false)));
  wait_until([&] { return !logs.with_message("archive cleanup failed").empty(); }, "the clean-up to stop");
  // The clean-up stopped at the removal: the new file is kept, but the
  // ports go all the same.
  wait_cleaned(s);
  EXPECT_EQ(read_file(fs::path(s.worktree_path) / "late.txt"), "late\n");
  // Ties the failure to its session, so that a log reader can tell which worktree was left.
  EXPECT_EQ(logs.with_message("archive cleanup failed")[0].field("session"), s.id);

  // Archiving again tries the clean-up again, with the same care for the
  // work left in the folder.
  auto refused = run(app_->archiver->archive(s.id, false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_TRUE(fs::exists(fs::path(s.worktree_path) / "late.txt"));
  ASSERT_TRUE(run(app_->archiver->archive(s.id, true, false)));
  // Waits for the folder and not for the leases: those went in the first clean-up, so wait_cleaned
  // would return at once.
  wait_until([&] { return !fs::exists(s.worktree_path); }, "the worktree to go");
  EXPECT_EQ(sh(repo, "git worktree list --porcelain").find(s.worktree_path), std::string::npos);
  // The retry runs the clean-up again without recording a second "archived" event.
  EXPECT_EQ(events_of(s.id, "archived").size(), 1u) << "archived once";
}

// Git refuses to remove a worktree with a populated submodule unless it is forced, even when
// nothing has changed in it. Archiving must manage this without asking for consent.
TEST_F(ArchiveTest, CleanWorktreeWithAPopulatedSubmoduleIsRemoved) {
  log::Capture logs;
  const fs::path lib = make_repo("lib");
  const fs::path repo = make_repo();
  // Git blocks local paths as submodule sources by default, so the setting is passed for this one
  // command.
  sh(repo, "git -c protocol.file.allow=always submodule add -q '" + lib.string() + "' lib && git commit -qm lib");
  const types::Session s = running_session(project_for(repo));
  const fs::path worktree = s.worktree_path;
  // A new worktree has only an empty folder for the submodule; this fills it, and the check that
  // follows makes sure it did.
  sh(worktree, "git -c protocol.file.allow=always submodule update -q --init");
  ASSERT_TRUE(fs::exists(worktree / "lib" / "README.md"));
  ASSERT_TRUE(run(app_->archiver->archive(s.id, false, true)));
  wait_cleaned(s);
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_EQ(branch(repo, s.branch), "");
  EXPECT_TRUE(logs.with_message("archive cleanup failed").empty());
}

TEST_F(ArchiveTest, ArchivingASessionThatSharesAnotherLiveOnesNamesLeavesItsWork) {
  // Rows as an older version could leave them: a failed session holding
  // the branch, or the branch and the folder, of a live one.
  const fs::path repo = make_repo();
  const types::Session live =
      running_session(project_for(repo, "[teardown]\nscript = \"touch ../teardown-ran\"\n"));
  const fs::path worktree = live.worktree_path;
  write_file(worktree / "wip.txt", "mine\n");
  // The folder is an SQL expression, pasted into the SELECT below: the live session's own path, or
  // that path with "-gone" added, which names a folder that does not exist.
  struct Case {
    const char* name;
    const char* folder_sql;
  } cases[] = {
      {"branch and folder", "worktree_path"},
      {"branch", "worktree_path || '-gone'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string twin = "01TWINSESSION0000000000000" + std::to_string(n++);
    {
      // The block ends before archive is called, so the database lock is not held while the
      // service needs the database.
      auto conn = db_->lock();
      // Copies the live session's row and replaces the id, the status and, in the second case, the
      // folder. The new id also serves as the hook token.
      ASSERT_TRUE(conn->execute(
          std::string("INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, "
                      "worktree_path, status, hook_token, created_at, updated_at) "
                      "SELECT ?2, project_id, title, slug, agent, mode, branch, base_ref, ") +
              c.folder_sql + ", 'error', ?2, created_at, updated_at FROM session WHERE id = ?1",
          {db::Value(live.id), db::Value(twin)}));
      // A lease, so that the end of its clean-up can be seen.
      ASSERT_TRUE(conn->execute("INSERT INTO port_lease(port, session_id, label) VALUES (?1, ?2, 'KELVO_PORT')",
                                {db::Value(n), db::Value(twin)}));
    }
    // Both consents are given, the harshest request possible, and still nothing that the live
    // session uses may be touched.
    ASSERT_TRUE(run(app_->archiver->archive(twin, true, true)));
    wait_until([&] { return count("SELECT COUNT(*) FROM port_lease WHERE session_id = ?1", twin) == 0; },
               "the clean-up to end");
    EXPECT_EQ(read_file(worktree / "wip.txt"), "mine\n");
    EXPECT_EQ(branch(repo, live.branch), live.branch);
    EXPECT_FALSE(fs::exists(worktree.parent_path() / "teardown-ran")) << "no teardown in another's folder";
  }
  EXPECT_NE(app_->sessions->get(live.id)->status, types::SessionStatus::archived);
  // The live session's agent must have survived as well, not only its files.
  const auto pid = agent_pid(live.id);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive(*pid));
}

// Adds nothing of its own; it gives the project tests their own suite name while they keep the
// archive helpers.
class RemoveProjectTest : public ArchiveTest {};

// A removed project is hidden and not forgotten: looking it up gives "not found", but adding the
// same repository returns the same id.
TEST_F(RemoveProjectTest, WithoutSessionsTheProjectIsArchivedAtOnce) {
  const fs::path repo = make_repo();
  const types::Project p = project_for(repo);
  ASSERT_TRUE(run(app_->projects->remove_project(p.id, false, false)));
  EXPECT_TRUE(app_->projects->projects()->empty());
  EXPECT_TRUE(app_->projects->project(p.id).error().is_not_found());
  // An id that names no project on the list, as every other operation
  // answers it: none, or one removed already.
  for (const std::string& gone : {std::string("no-such-project"), p.id}) {
    auto again = run(app_->projects->remove_project(gone, false, false));
    ASSERT_FALSE(again) << gone;
    EXPECT_TRUE(again.error().is_not_found()) << again.error().message();
  }
  EXPECT_EQ(add(repo).id, p.id) << "registering again brings it back";
}

// The two flags open two separate gates: the first lets live sessions be archived, the second lets
// their uncommitted work be discarded. The calls go through false/false, true/false and true/true,
// and only the last succeeds.
TEST_F(RemoveProjectTest, LiveSessionsNeedArchiving) {
  const fs::path repo = make_repo();
  const types::Project p = project_for(repo);
  const types::Session a = running_session(p, "First");
  const types::Session b = running_session(p, "Second");
  write_file(fs::path(b.worktree_path) / "wip.txt", "wip\n");

  auto refused = run(app_->projects->remove_project(p.id, false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_EQ(refused.error().message(), "this project still has 2 session(s); archive them first");

  // Only the second session is dirty, yet the clean first one must stay live too. So the sessions
  // have to be checked before any of them is archived.
  auto dirty = run(app_->projects->remove_project(p.id, true, false));
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().message(), "Uncommitted changes in: Second. Discard them to remove the project.");
  // (The shell may have gone quiet meanwhile: running or idle, not archived.)
  EXPECT_NE(app_->sessions->get(a.id)->status, types::SessionStatus::archived) << "nothing archived";
  EXPECT_EQ(app_->projects->projects()->size(), 1u);

  // Taken while both sessions exist, so their branches are in the list and must still be there, at
  // the same commits, after the removal.
  const std::string branches = all_branches(repo);
  ASSERT_TRUE(run(app_->projects->remove_project(p.id, true, true)));
  EXPECT_EQ(app_->sessions->get(a.id)->status, types::SessionStatus::archived);
  EXPECT_EQ(app_->sessions->get(b.id)->status, types::SessionStatus::archived);
  EXPECT_TRUE(app_->projects->projects()->empty());
  wait_cleaned(a);
  wait_cleaned(b);
  EXPECT_EQ(all_branches(repo), branches) << "branches stay";
  EXPECT_EQ(read_file(repo / "README.md"), "hello\n");
}

TEST_F(RemoveProjectTest, MissingWorktreeIsNotDirty) {
  const types::Project p = project_for(make_repo());
  const types::Session s = running_session(p);
  fs::remove_all(s.worktree_path);
  ASSERT_TRUE(run(app_->projects->remove_project(p.id, true, false)));
  EXPECT_EQ(app_->sessions->get(s.id)->status, types::SessionStatus::archived);
}

// The removal itself succeeds, since the worktree was clean when asked; the clean-up then stops at
// the late file. If consent were assumed because the project goes away, the file would be lost.
TEST_F(RemoveProjectTest, ConsentIsPassedOnAsGiven) {
  // Without consent, a worktree that becomes dirty during the clean-up is
  // not removed with its new file.
  log::Capture logs;
  const types::Project p = project_for(make_repo(), "[teardown]\nscript = \"echo late > late.txt\"\n");
  const types::Session s = running_session(p);
  ASSERT_TRUE(run(app_->projects->remove_project(p.id, true, false)));
  wait_until([&] { return !logs.with_message("archive cleanup failed").empty(); }, "the clean-up to stop");
  EXPECT_EQ(read_file(fs::path(s.worktree_path) / "late.txt"), "late\n");
}

}  // namespace
}  // namespace kelvo::sessions::testing
