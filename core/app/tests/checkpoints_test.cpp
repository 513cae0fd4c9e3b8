/*
 * Exercises checkpoints of a session's worktree against real git repositories: each is a commit of
 * the files under a ref of its own, which a restore writes back later. The tests start a session
 * whose agent is a long sleep, change files in its worktree, take or restore checkpoints, and read
 * the outcome from git, the checkpoint table and the session's events. Snapshots are built in an
 * index file private to the session, so those of one session must not overlap. A restore first
 * takes a checkpoint of the state it replaces, unless nothing changed since the last one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/runtime/task.h"
#include "core/app/tests/session_fixture.h"

namespace kelvo::sessions::testing {
namespace {

class CheckpointsTest : public SessionTest {
 protected:
  // The project's kelvo.toml names an agent that never counts as gone
  // quiet: one that does takes a checkpoint of its own, and however steadily
  // an agent prints, a loaded machine can hold its output back past the
  // quiet time, so that checkpoint would land between the ones these tests
  // take.
  types::Project project_for(const fs::path& repo) {
    // The agent sleeps for 100000 seconds, about 28 hours, and its quiet time is ten times that,
    // so neither its exit nor its silence falls within a test. The file ends up in the repository,
    // which is why kelvo.toml appears in the checkpoints' trees.
    return SessionTest::project_for(repo, "[agents.steady]\ncmd = \"sleep 100000\"\nidle_seconds = 1000000\n");
  }

  // The agent name must match the one that project_for puts into kelvo.toml. Waiting for the
  // running status lets the tests write into the worktree straight away.
  types::Session running_session(const types::Project& project) {
    types::CreateSession req{.project_id = project.id, .prompt = "work"};
    req.title = "Work";
    req.agent = "steady";
    const types::Session s = create(req);
    return wait_status(s.id, types::SessionStatus::running);
  }

  // An empty result means that nothing had changed. A failed call comes back empty too, but has
  // already failed the test through the EXPECT, so EXPECT_FALSE(take(...)) does not hide an error.
  std::optional<types::Checkpoint> take(const std::string& id, const std::string& label = "Manual checkpoint") {
    auto cp = run(app_->checkpoints->checkpoint(id, label));
    EXPECT_TRUE(cp) << cp.error().message();
    return cp ? *cp : std::nullopt;
  }

  std::string git(const fs::path& dir, const std::string& args) { return trimmed(sh(dir, "git " + args)); }

  // The file names of a commit's tree.
  std::set<std::string> tree_files(const fs::path& dir, const std::string& commit) {
    std::set<std::string> out;
    std::istringstream in(sh(dir, "git ls-tree -r --name-only " + commit));
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }
};

TEST_F(CheckpointsTest, TakesSnapshotsWithoutTouchingTheWorktree) {
  const fs::path repo = make_repo();
  write_file(repo / ".gitignore", "*.log\n");
  sh(repo, "git add -A && git commit -qm ignore");
  const types::Session s = running_session(project_for(repo));
  const fs::path wt = s.worktree_path;
  // One file for each state git knows: edited but not staged, newly staged, untracked and ignored.
  // The first three belong in the checkpoint, the ignored one does not.
  write_file(wt / "README.md", "edited\n");
  write_file(wt / "staged.txt", "staged\n");
  sh(wt, "git add staged.txt");
  write_file(wt / "untracked.txt", "u\n");
  write_file(wt / "debug.log", "ignored\n");

  const std::string head = git(wt, "rev-parse HEAD");
  // Left untrimmed, because a leading space has a meaning in this output. It also runs before the
  // index is read below: git status may rewrite the index to refresh its cached file times, which
  // would look like a change made by the checkpoint.
  const std::string status = sh(wt, "git status --porcelain");
  // In a linked worktree .git is a file and the index lies elsewhere, so git is asked for the
  // path. Should the answer be absolute, the / operator drops wt and uses it alone.
  const std::string index = read_file(wt / git(wt, "rev-parse --git-path index"));

  auto first = take(s.id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->label, "Manual checkpoint");
  // The ref ends in the checkpoint's number and keeps the commit reachable. No branch contains it,
  // and git may prune commits that nothing refers to.
  EXPECT_EQ(git(wt, "rev-parse refs/kelvo/checkpoints/" + s.id + "/1"), first->commit);
  EXPECT_EQ(git(wt, "rev-parse " + first->commit + "^"), head) << "the parent is HEAD";
  EXPECT_EQ(tree_files(wt, first->commit),
            (std::set<std::string>{".gitignore", "README.md", "kelvo.toml", "staged.txt", "untracked.txt"}));
  EXPECT_EQ(git(wt, "show " + first->commit + ":README.md"), "edited");

  EXPECT_EQ(git(wt, "rev-parse HEAD"), head);
  EXPECT_EQ(git(wt, "rev-parse " + s.branch), head) << "the branch does not move";
  EXPECT_EQ(sh(wt, "git status --porcelain"), status);
  EXPECT_EQ(read_file(wt / git(wt, "rev-parse --git-path index")), index) << "the index is untouched";
  // The private index goes with its snapshot. On a slow machine the agent
  // may go quiet meanwhile, and the checkpoint that follows uses it again.
  wait_until([&] { return !fs::exists(app_->checkpoints->checkpoint_index(s.id)); }, "the private index removed");

  auto events = events_of(s.id, "checkpoint");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], boost::json::parse(R"({"commit":")" + first->commit + R"(","seq":1})"));
}

TEST_F(CheckpointsTest, UnchangedTreeGivesNothingAndOlderContentStillCounts) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  ASSERT_TRUE(take(s.id));  // the first is always taken
  EXPECT_FALSE(take(s.id)) << "nothing changed";
  // The call that found nothing changed left neither a row nor an event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint WHERE session_id = ?1", s.id), 1);
  EXPECT_EQ(events_of(s.id, "checkpoint").size(), 1u);

  write_file(wt / "a.txt", "a\n");
  auto second = take(s.id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 2);
  fs::remove(wt / "a.txt");  // back to the content of checkpoint 1
  auto third = take(s.id);
  ASSERT_TRUE(third) << "compared with the last checkpoint, not the first";
  EXPECT_EQ(third->seq, 3);

  auto listed = app_->checkpoints->checkpoints(s.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // The list runs from newest to oldest.
  EXPECT_EQ((*listed)[0].seq, 3);
  EXPECT_EQ((*listed)[2].seq, 1);
  EXPECT_EQ(app_->checkpoints->checkpoints("nope").error().message(), "session not found");
}

TEST_F(CheckpointsTest, NothingForAMissingWorktree) {
  const types::Session s = running_session(project_for(make_repo()));
  fs::remove_all(s.worktree_path);
  auto cp = run(app_->checkpoints->checkpoint(s.id, "Agent went quiet"));
  // A vanished worktree is a success that holds no checkpoint, so callers have to test the result
  // first and then the optional inside it. An unknown session is an error.
  ASSERT_TRUE(cp);
  EXPECT_FALSE(*cp);
  EXPECT_TRUE(run(app_->checkpoints->checkpoint("nope", "x")).error().is_not_found());
}

TEST_F(CheckpointsTest, RestoreBringsBackTheSnapshot) {
  const fs::path repo = make_repo();
  write_file(repo / ".gitignore", "*.log\n");
  write_file(repo / "tracked.txt", "v1\n");
  sh(repo, "git add -A && git commit -qm base");
  const types::Session s = running_session(project_for(repo));
  const fs::path wt = s.worktree_path;
  // This file is never added to git, so once it is deleted below only the checkpoint still has its
  // content.
  write_file(wt / "mine.txt", "mine\n");
  auto cp = take(s.id);
  ASSERT_TRUE(cp);

  // The first two changes are undone from the checkpoint's content. The next two files are unknown
  // to the checkpoint and get deleted, staged or not. The ignored one is in no snapshot, so
  // deleting it would lose it for good.
  write_file(wt / "tracked.txt", "v2\n");
  fs::remove(wt / "mine.txt");
  write_file(wt / "later/untracked.txt", "later\n");
  write_file(wt / "later-tracked.txt", "t\n");
  sh(wt, "git add later-tracked.txt");
  write_file(wt / "keep.log", "ignored\n");

  ASSERT_TRUE(run(app_->checkpoints->restore_checkpoint(s.id, cp->seq)));
  EXPECT_EQ(read_file(wt / "tracked.txt"), "v1\n");
  EXPECT_EQ(read_file(wt / "mine.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(wt / "later/untracked.txt"));
  EXPECT_FALSE(fs::exists(wt / "later-tracked.txt"));
  EXPECT_TRUE(fs::is_directory(wt / "later")) << "folders stay";
  EXPECT_EQ(read_file(wt / "keep.log"), "ignored\n") << "ignored files survive";

  // "Before restore" captured the state that the restore replaced.
  auto listed = app_->checkpoints->checkpoints(s.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].label, "Before restore");
  EXPECT_EQ(git(wt, "show " + (*listed)[0].commit + ":tracked.txt"), "v2");
  auto restores = events_of(s.id, "restore");
  ASSERT_EQ(restores.size(), 1u);
  // The event names the checkpoint that was restored, 1, not the "Before restore" one taken on the
  // way, which is 2.
  EXPECT_EQ(restores[0], boost::json::parse(R"({"commit":")" + cp->commit + R"(","seq":1})"));
}

TEST_F(CheckpointsTest, RestoreNeverReachesThroughALink) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  const fs::path outside = tmp_.path() / "outside";
  // Same names as the files in sub, but other content, so both a deletion and a write that went
  // through the link would show here.
  write_file(outside / "f.txt", "outside f\n");
  write_file(outside / "g.txt", "outside g\n");
  auto without_sub = take(s.id);
  ASSERT_TRUE(without_sub);
  write_file(wt / "sub/f.txt", "f\n");
  write_file(wt / "sub/g.txt", "g\n");
  sh(wt, "git add -A && git commit -qm sub");
  auto with_sub = take(s.id);
  ASSERT_TRUE(with_sub);
  // The folder becomes a link to one outside the worktree, and is ignored.
  fs::remove_all(wt / "sub");
  fs::create_directory_symlink(outside, wt / "sub");
  // Without a trailing slash the pattern matches a link as well; "sub/" would match only a real
  // folder, which a link is not to git.
  write_file(wt / ".gitignore", "sub\n");

  // Deleting: the index still names sub/f.txt and sub/g.txt, which the
  // checkpoint lacks; beneath the link they are the outside files.
  ASSERT_TRUE(run(app_->checkpoints->restore_checkpoint(s.id, without_sub->seq)));
  EXPECT_EQ(read_file(outside / "f.txt"), "outside f\n");
  EXPECT_EQ(read_file(outside / "g.txt"), "outside g\n");

  // Writing: the checkpoint's sub/f.txt lands in a folder of the worktree.
  ASSERT_TRUE(run(app_->checkpoints->restore_checkpoint(s.id, with_sub->seq)));
  EXPECT_EQ(read_file(outside / "f.txt"), "outside f\n");
  EXPECT_FALSE(fs::is_symlink(wt / "sub"));
  EXPECT_EQ(read_file(wt / "sub/f.txt"), "f\n");
}

TEST_F(CheckpointsTest, RestoreCutShortIsReportedAtTheNextStart) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  auto cp = take(s.id);
  ASSERT_TRUE(cp);

  // A restore that finishes leaves nothing for the next start to report.
  write_file(wt / "later.txt", "later\n");
  ASSERT_TRUE(run(app_->checkpoints->restore_checkpoint(s.id, cp->seq)));
  // make() builds another core on the same stored sessions, and recover() does what a start does
  // with restores left open.
  ASSERT_TRUE(make()->recovery->recover());
  EXPECT_NE(app_->sessions->get(s.id)->status, types::SessionStatus::error);

  // A core whose git stops inside the restore's checkout until released:
  // while it is stopped there, the worktree is what a crash would leave.
  write_file(wt / "later.txt", "later\n");
  const fs::path reached = tmp_.path() / "reached";
  const fs::path gate = tmp_.path() / "gate";
  // Opening a fifo for reading blocks until someone opens it for writing, which is what holds the
  // fake git below.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path slow_git = tmp_.path() / "slow-git";
  // For checkout-index the real git runs first, then the file "reached" appears, then the script
  // waits at the gate. The files are thus already written while the restore still counts as
  // unfinished. Other commands go straight to git.
  write_file(slow_git, "#!/bin/sh\nif [ \"$1\" = checkout-index ]; then\n  git \"$@\" || exit 1\n  : > '" +
                           reached.string() + "'\n  read _ < '" + gate.string() +
                           "'\n  exit 0\nfi\nexec git \"$@\"\n");
  fs::permissions(slow_git, fs::perms::owner_all);
  // The variable is set only while this core is built, so that it alone uses the slow git; app_
  // and the later core keep the ordinary one.
  setenv("KELVO_GIT", slow_git.c_str(), 1);
  auto crashing = make();
  unsetenv("KELVO_GIT");
  std::atomic<bool> finished{false};
  // The restore blocks until the gate opens, so it needs a thread of its own while the test plays
  // the next start.
  std::thread restoring([&] {
    (void)runtime::block_on(rt_, crashing->checkpoints->restore_checkpoint(s.id, cp->seq));
    finished = true;
  });
  // Watching "finished" too ends the wait early if the restore returns without reaching the
  // checkout.
  wait_until([&] { return finished || fs::exists(reached); }, "the restore's checkout");
  if (fs::exists(reached)) {
    auto next = make();
    // Only EXPECT is used until the join: an ASSERT would return with the thread still joinable,
    // and its destructor would then end the whole program. The restore would also stay blocked at
    // the gate.
    EXPECT_TRUE(next->recovery->recover());
    const types::Session after = next->sessions->get(s.id).value_or(types::Session{});
    EXPECT_EQ(after.status, types::SessionStatus::error);
    EXPECT_EQ(after.last_error,
              "A restore of checkpoint 1 was cut short when Kelvo stopped; the worktree may be half-restored. "
              "Restore the checkpoint again before you continue.");
    // Opening the gate's writing end (and closing it) lets the fake go on.
    std::ofstream(gate).close();
  } else {
    ADD_FAILURE() << "the restore ended before its checkout";
  }
  restoring.join();
}

TEST_F(CheckpointsTest, RestoreOfUnknownOrUnchangedCheckpoints) {
  const types::Session s = running_session(project_for(make_repo()));
  auto missing = run(app_->checkpoints->restore_checkpoint(s.id, 7));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "checkpoint not found");
  EXPECT_TRUE(missing.error().is_not_found());
  // The checkpoint is looked up before the current state is saved, so a wrong number costs no
  // snapshot.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint WHERE session_id = ?1", s.id), 0) << "no Before restore";
  EXPECT_EQ(run(app_->checkpoints->restore_checkpoint("nope", 1)).error().message(), "session not found");

  ASSERT_TRUE(take(s.id));
  ASSERT_TRUE(run(app_->checkpoints->restore_checkpoint(s.id, 1)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint WHERE session_id = ?1", s.id), 1)
      << "nothing changed, so no new checkpoint";
  // A restore that had nothing to change is still recorded as a restore.
  EXPECT_EQ(events_of(s.id, "restore").size(), 1u);
}

TEST_F(CheckpointsTest, ConcurrentCheckpointsNeverLoseFiles) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  for (int i = 0; i < 200; ++i) write_file(wt / ("f" + std::to_string(i) + ".txt"), std::to_string(i));

  // Many snapshots at once, each after a change of its own; they share one
  // index file, so overlapping ones would see each other's half-built index.
  constexpr int kTakers = 8;
  std::vector<std::thread> takers;
  // Each thread writes only its own, already existing slot, so the vector needs no lock. A slot
  // that was never filled keeps its error and fails the check below.
  std::vector<Result<std::optional<types::Checkpoint>>> results(kTakers, Error("not run"));
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      write_file(wt / ("t" + std::to_string(t) + ".txt"), "x");
      results[t] = runtime::block_on(rt_, app_->checkpoints->checkpoint(s.id, "Agent turn finished"));
    });
  }
  for (auto& th : takers) th.join();

  std::set<std::int64_t> seqs;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    // A taker may rightly get nothing: if another's snapshot already included its file, the tree
    // has not changed since. The number of checkpoints therefore varies, and only its agreement
    // with the list is checked.
    if (*r) seqs.insert((**r).seq);
  }
  auto listed = app_->checkpoints->checkpoints(s.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), seqs.size());
  for (const auto& cp : *listed) {
    const auto files = tree_files(wt, cp.commit);
    for (int i = 0; i < 200; ++i) {
      // The f files were there before the first snapshot, so each checkpoint must have all 200; a
      // missing one points to a half-built index. The t files are not checked, as which of them a
      // snapshot has depends on timing.
      ASSERT_EQ(files.count("f" + std::to_string(i) + ".txt"), 1u) << "checkpoint " << cp.seq;
    }
  }
}

TEST_F(CheckpointsTest, RestoreUnderLoadKeepsTheCheckpointsFiles) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  for (int i = 0; i < 100; ++i) write_file(wt / ("f" + std::to_string(i) + ".txt"), "v1");
  auto cp = take(s.id);
  ASSERT_TRUE(cp);
  write_file(wt / "extra.txt", "later");

  // Automatic checkpoints keep arriving while the restore runs.
  std::atomic<bool> done{false};
  std::thread load([&] {
    while (!done) (void)runtime::block_on(rt_, app_->checkpoints->checkpoint(s.id, "Agent went quiet"));
  });
  auto restored = run(app_->checkpoints->restore_checkpoint(s.id, cp->seq));
  // The thread is stopped and joined before the ASSERT, which would otherwise return past a
  // joinable thread when the restore failed.
  done = true;
  load.join();
  ASSERT_TRUE(restored) << restored.error().message();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(read_file(wt / ("f" + std::to_string(i) + ".txt")), "v1") << i;
  // The file has to go even if one of the concurrent checkpoints took it in meanwhile.
  EXPECT_FALSE(fs::exists(wt / "extra.txt"));
}

TEST_F(CheckpointsTest, DeferredCheckpointRunsInTheBackground) {
  const types::Session s = running_session(project_for(make_repo()));
  write_file(fs::path(s.worktree_path) / "x.txt", "x");
  app_->checkpoints->checkpoint_later(s.id, "Agent turn finished");
  // checkpoint_later hands back no result to wait for, so the row in the table is the sign that it
  // ran.
  wait_until([&] { return count("SELECT COUNT(*) FROM checkpoint WHERE session_id = ?1", s.id) > 0; },
             "the checkpoint");
  auto listed = app_->checkpoints->checkpoints(s.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].label, "Agent turn finished");
}

TEST_F(CheckpointsTest, IndexPathIsInTheStateFolder) {
  // No session "S" exists: the path is composed from the id alone, without a lookup.
  EXPECT_EQ(app_->checkpoints->checkpoint_index("S"), data_ / "logs" / "S" / "checkpoint.index");
  EXPECT_FALSE(fs::exists(data_ / "logs" / "S")) << "composing the path creates nothing";
}

}  // namespace
}  // namespace kelvo::sessions::testing
