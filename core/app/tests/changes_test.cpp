/*
 * Exercises listing, diffing and committing a session's changes on real git repositories in a
 * temporary folder. A typical test builds a repository, starts a session on it, edits the
 * session's worktree directly and then asks app_->changes what it sees. The order matters: files
 * meant for the old side must be committed before the session starts, because its starting commit
 * is what changes are compared with. Outcomes are read from the returned values, from git run in
 * the worktree and from the session's stored events.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/git/file_sides.h"
#include "core/app/tests/session_fixture.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

class ChangesTest : public SessionTest {
 protected:
  // A repository whose base has a few files to modify, rename and delete.
  fs::path repo_with_files() {
    const fs::path repo = make_repo();
    write_file(repo / "keep.txt", "one\ntwo\n");
    write_file(repo / "gone.txt", "bye\n");
    write_file(repo / "old-name.txt", "a fairly long line so that rename detection is sure\nsecond line\n");
    write_file(repo / ".gitignore", "*.log\n");
    // Committed as the last step, so all four files are part of the base that a session started
    // afterwards compares with.
    sh(repo, "git add -A && git commit -qm base");
    return repo;
  }
};

// Moves both sides after the start: a commit on the project's branch and one in the session.
// Comparing with the project's current tip would wrongly bring upstream.txt into the list.
TEST_F(ChangesTest, ListIsAgainstTheCommitTheSessionStartedFrom) {
  const fs::path repo = repo_with_files();
  const types::Session s = running_session(project_for(repo));
  // The project's branch moves on; the session's list does not change.
  write_file(repo / "upstream.txt", "later\n");
  sh(repo, "git add -A && git commit -qm later");
  write_file(fs::path(s.worktree_path) / "added.txt", "x\ny\n");
  // Once committed, the file no longer shows in git status, so the list has to look back past the
  // session's HEAD.
  sh(s.worktree_path, "git add added.txt && git commit -qm 'agent work'");
  auto files = run(app_->changes->changed_files(s.id));
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  // Two added lines, x and y, and none removed.
  EXPECT_EQ((*files)[0], (git::ChangedFile{"added.txt", git::kAdded, std::nullopt, 2, 0, false}));
}

TEST_F(ChangesTest, MissingWorktreeIsAnErrorNotAnEmptyList) {
  const types::Session s = running_session(project_for(make_repo()));
  // Gives the session a real change first, so an empty list after the removal would hide work.
  write_file(fs::path(s.worktree_path) / "new.txt", "x\n");
  fs::remove_all(s.worktree_path);
  const std::string missing = "the session's worktree is missing (" + s.worktree_path + ")";
  auto files = run(app_->changes->changed_files(s.id));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), missing);
  auto diff = run(app_->changes->diff(s.id, "new.txt"));
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message(), missing);
  EXPECT_EQ(run(app_->changes->changed_files("nope")).error().message(), "session not found");
}

// Covers an edit, an untracked file, a deletion and a rename, none of them committed. Only the
// rename is staged, by git mv, so the diff must not depend on staging.
TEST_F(ChangesTest, DiffSidesOfNewDeletedAndRenamedFiles) {
  const types::Session s = running_session(project_for(repo_with_files()));
  const fs::path wt = s.worktree_path;
  write_file(wt / "keep.txt", "one\n2\n");
  write_file(wt / "fresh.txt", "new\n");
  fs::remove(wt / "gone.txt");
  sh(wt, "git mv old-name.txt new-name.txt");

  struct Case {
    std::string path, old_text, new_text;
  };
  // Each side is looked up under the path asked for. The renamed file therefore has an empty old
  // side, as its text was under old-name.txt in the base, and a path on neither side gives two
  // empty texts, not an error.
  const Case cases[] = {
      {"keep.txt", "one\ntwo\n", "one\n2\n"},
      {"fresh.txt", "", "new\n"},
      {"gone.txt", "bye\n", ""},
      {"new-name.txt", "", "a fairly long line so that rename detection is sure\nsecond line\n"},
      {"never-there.txt", "", ""},
  };
  for (const Case& c : cases) {
    auto d = run(app_->changes->diff(s.id, c.path));
    ASSERT_TRUE(d) << c.path;
    EXPECT_EQ(d->path, c.path);
    EXPECT_EQ(d->old_text, c.old_text) << c.path;
    EXPECT_EQ(d->new_text, c.new_text) << c.path;
    EXPECT_FALSE(d->binary) << c.path;
  }
}

// Two rules with different reach: a side over the limit is blanked alone, while a zero byte in
// either side blanks both. Both set the binary flag.
TEST_F(ChangesTest, DiffSizeLimitAndZeroBytes) {
  const fs::path repo = make_repo();
  write_file(repo / "big.txt", "small base\n");
  // The explicit length of 3 is needed; built from the literal alone, the string would stop at the
  // zero byte and hold just "x".
  write_file(repo / "nul.bin", std::string("x\0y", 3));
  sh(repo, "git add -A && git commit -qm base");
  const types::Session s = running_session(project_for(repo));
  const fs::path wt = s.worktree_path;

  // The limit is inclusive: exactly kDiffSideLimit bytes still come back as text, and one byte
  // more, below, does not.
  write_file(wt / "big.txt", std::string(git::kDiffSideLimit, 'a'));
  auto at_limit = run(app_->changes->diff(s.id, "big.txt"));
  ASSERT_TRUE(at_limit);
  EXPECT_FALSE(at_limit->binary);
  EXPECT_EQ(at_limit->new_text.size(), git::kDiffSideLimit);

  write_file(wt / "big.txt", std::string(git::kDiffSideLimit + 1, 'a'));
  auto over = run(app_->changes->diff(s.id, "big.txt"));
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->binary);
  EXPECT_EQ(over->new_text, "");
  // The small side survives when only the other one is too big.
  EXPECT_EQ(over->old_text, "small base\n");

  // The same rules for a base side that is streamed from git.
  const std::string late_nul = std::string(git::kDiffSideLimit + 10, 'b') + std::string(1, '\0');
  write_file(repo / "big-base.txt", std::string(git::kDiffSideLimit + 1, 'b'));
  write_file(repo / "late-nul.txt", late_nul);
  sh(repo, "git add -A && git commit -qm 'big files'");
  // A second session is needed because the first one started before these two files were
  // committed, so its base lacks them.
  const types::Session t = running_session(project_for(repo), "Second");
  write_file(fs::path(t.worktree_path) / "big-base.txt", "small now\n");
  write_file(fs::path(t.worktree_path) / "late-nul.txt", "small now\n");
  auto big_base = run(app_->changes->diff(t.id, "big-base.txt"));
  ASSERT_TRUE(big_base);
  EXPECT_TRUE(big_base->binary);
  EXPECT_EQ(big_base->old_text, "");
  EXPECT_EQ(big_base->new_text, "small now\n");
  auto nul_base = run(app_->changes->diff(t.id, "late-nul.txt"));
  ASSERT_TRUE(nul_base);
  EXPECT_TRUE(nul_base->binary);
  EXPECT_EQ(nul_base->new_text, "") << "a zero byte past the limit still hides both sides";

  // Back in the first session, whose base holds the zero byte: the new side is plain text and is
  // hidden all the same.
  write_file(wt / "nul.bin", "text now\n");
  auto nul = run(app_->changes->diff(s.id, "nul.bin"));
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->binary);
  EXPECT_EQ(nul->old_text, "");
  EXPECT_EQ(nul->new_text, "");
}

// A link counts as a small text made of its target path. Following it instead would show content
// from outside the worktree.
TEST_F(ChangesTest, LinksShowTheirTargetTextAndAreNeverReadThrough) {
  const types::Session s = running_session(project_for(repo_with_files()));
  const fs::path wt = s.worktree_path;
  const fs::path outside = tmp_.path() / "outside";
  const fs::path secret = outside / "secret.txt";
  write_file(secret, "secret\nlines\n");
  fs::create_symlink(secret, wt / "leak.txt");      // a new link to a file outside
  fs::create_directory_symlink(outside, wt / "out"); // a new link to a folder outside
  fs::remove(wt / "keep.txt");
  fs::create_symlink(secret, wt / "keep.txt");      // a tracked file turned into a link

  auto files = run(app_->changes->changed_files(s.id));
  ASSERT_TRUE(files) << files.error().message();
  for (const char* link : {"leak.txt", "out"}) {
    const auto it = std::find_if(files->begin(), files->end(), [&](const auto& f) { return f.path == link; });
    ASSERT_NE(it, files->end()) << link;
    // The linked folder is listed as one entry like the linked file, not expanded into its
    // contents. The target path counts as one added line although it has no newline.
    EXPECT_EQ(*it, (git::ChangedFile{link, git::kUntracked, std::nullopt, 1, 0, false})) << "one line of target text";
  }

  struct Case {
    std::string path, old_text, new_text;
  };
  // keep.txt shows its old file text against the new target path. The last row passes through the
  // linked folder to a file that does exist, and still yields two empty sides.
  const Case cases[] = {
      {"leak.txt", "", secret.string()},
      {"keep.txt", "one\ntwo\n", secret.string()},
      {"out", "", outside.string()},
      {"out/secret.txt", "", ""},
  };
  for (const Case& c : cases) {
    auto d = run(app_->changes->diff(s.id, c.path));
    ASSERT_TRUE(d) << c.path;
    EXPECT_EQ(d->old_text, c.old_text) << c.path;
    EXPECT_EQ(d->new_text, c.new_text) << c.path;
    EXPECT_FALSE(d->binary) << c.path;
  }
}

TEST_F(ChangesTest, DiffRefusesPathsOutsideTheWorktree) {
  const types::Session s = running_session(project_for(make_repo()));
  // The third path starts inside but climbs out: "a" goes one level down, the first ".." returns
  // to the top and the second leaves it.
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"../x", R"(invalid path "../x")"},
           {"/etc/passwd", R"(invalid path "/etc/passwd")"},
           {"a/../../b", R"(invalid path "a/../../b")"},
       }) {
    auto d = run(app_->changes->diff(s.id, path));
    ASSERT_FALSE(d) << path;
    EXPECT_EQ(d.error().message(), message);
  }
  // The empty path passes: the old side is git's listing of the top folder.
  auto top = run(app_->changes->diff(s.id, ""));
  ASSERT_TRUE(top);
  EXPECT_NE(top->old_text.find("README.md"), std::string::npos);
  EXPECT_EQ(top->new_text, "");
  EXPECT_EQ(run(app_->changes->diff("nope", "README.md")).error().message(), "session not found");
}

// Both refusals must leave no trace: the same HEAD and no commit event.
TEST_F(ChangesTest, CommitRefusesEmptyMessagesAndEmptyChanges) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  const std::string head = sh(wt, "git rev-parse HEAD");
  write_file(wt / "new.txt", "x\n");

  // The session is loaded first: an unknown id wins over an empty message.
  EXPECT_TRUE(run(app_->changes->commit("nope", "   ")).error().is_not_found());
  EXPECT_EQ(run(app_->changes->commit(s.id, " \n\t ")).error().message(), "commit message is empty");
  EXPECT_EQ(sh(wt, "git status --porcelain"), "?? new.txt\n") << "git did not run";

  // Leaves the worktree equal to HEAD, so this time a valid message meets no changes.
  fs::remove(wt / "new.txt");
  EXPECT_EQ(run(app_->changes->commit(s.id, "nothing")).error().message(), "nothing to commit");
  EXPECT_EQ(sh(wt, "git rev-parse HEAD"), head);
  EXPECT_TRUE(events_of(s.id, "commit").empty());
}

TEST_F(ChangesTest, CommitStagesEverythingWithTheUsersIdentity) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  write_file(wt / "untracked.txt", "x\n");
  // The number returned here is a marker. Had the commit published nothing, the publish at the end
  // would get exactly before + 1; a larger number shows an event in between.
  const std::uint64_t before = bus_->publish(types::ProjectsChangedEvent{});

  auto sha = run(app_->changes->commit(s.id, "  Add the file  "));
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, trimmed(sh(wt, "git rev-parse HEAD")));
  EXPECT_EQ(sh(wt, "git status --porcelain"), "");
  EXPECT_EQ(sh(wt, "git log -1 --format='%an <%ae>'"), "Test <test@example.com>\n");
  auto events = events_of(s.id, "commit");
  ASSERT_EQ(events.size(), 1u);
  // The event keeps the message as it was given, outer spaces included. Comparing parsed JSON
  // makes the order of the keys irrelevant.
  EXPECT_EQ(events[0], boost::json::parse(R"({"message":"  Add the file  ","sha":")" + *sha + "\"}"));
  EXPECT_GT(bus_->publish(types::ProjectsChangedEvent{}), before + 1) << "the session was published again";
}

// What a kill leaves of a worktree git was still adding: its mark, part of
// the files, no index. A commit from it would delete every file it lacks on
// the session's branch; it is refused, and the branch stays as it was.
TEST_F(ChangesTest, NothingIsCommittedFromAWorktreeGitNeverFinished) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  // In a linked worktree .git is a file, not a folder, so git is asked where the worktree's own
  // data is kept.
  const fs::path admin = trimmed(sh(wt, "git rev-parse --absolute-git-dir"));
  const std::string head = sh(wt, "git rev-parse HEAD");
  // Rebuilds the state of an interrupted checkout by hand: git's "initializing" lock, no index and
  // a tracked file absent. Staging everything now would record README.md as deleted.
  write_file(admin / "locked", "initializing");
  fs::remove(admin / "index");
  fs::remove(wt / "README.md");

  auto sha = run(app_->changes->commit(s.id, "work"));
  ASSERT_FALSE(sha);
  EXPECT_TRUE(sha.error().is_conflict());
  EXPECT_EQ(sha.error().message(),
            "the session's worktree was never finished (Kelvo stopped while git was checking it out): a commit from "
            "it would delete every file it lacks. Archive this session and start a new one.");
  EXPECT_EQ(sh(wt, "git rev-parse HEAD"), head);
  EXPECT_TRUE(events_of(s.id, "commit").empty());
}

TEST_F(ChangesTest, FailedCommitLeavesChangesStaged) {
  const types::Session s = running_session(project_for(make_repo()));
  const fs::path wt = s.worktree_path;
  write_file(wt / "f.txt", "x\n");
  // Hooks are in the git folder shared by the repository's worktrees, not in the one belonging to
  // this worktree.
  const fs::path hook = fs::path(trimmed(sh(wt, "git rev-parse --git-common-dir"))) / "hooks" / "pre-commit";
  write_file(hook, "#!/bin/sh\necho 'refused by hook' >&2\nexit 1\n");
  // Git ignores a hook that is not executable, and the commit would then succeed.
  fs::permissions(hook, fs::perms::owner_all);

  auto sha = run(app_->changes->commit(s.id, "msg"));
  ASSERT_FALSE(sha);
  // What the hook wrote to stderr becomes the end of the error message.
  EXPECT_EQ(sha.error().message(), "git commit failed: refused by hook");
  // An A in the first column means staged: files are added before git commit runs, and a failed
  // commit does not undo that.
  EXPECT_EQ(sh(wt, "git status --porcelain"), "A  f.txt\n");
}

}  // namespace
}  // namespace kelvo::sessions::testing
