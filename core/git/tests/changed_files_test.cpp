/*
 * Runs real git in a temporary repository and checks what changed_files, mark_conflicted and
 * run_streamed make of its output. SetUp commits a few files and keeps that commit's id in base_;
 * the tests then change the worktree, the index or the history and compare against that base or a
 * later one. Coroutines are driven to their end through sync, so the steps run strictly one after
 * another. Failure cases check the start of the error text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/git/diff_parsers.h"
#include "core/git/git.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "json/codec.h"
#include "testing/support/git_identity.h"
#include "testing/support/temp_dir.h"

namespace kelvo::git {
namespace {

namespace fs = std::filesystem;

// A repository whose first commit has files to modify, rename and delete.
class ChangedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::testing::use_test_git_identity();
    // Git looks for ~/.gitconfig under HOME, so the settings of the person running the tests stay
    // out of the results.
    setenv("HOME", repo_.c_str(), 1);
    write("keep.txt", "one\ntwo\n");
    write("gone.txt", "bye\n");
    write("old-name.txt", "a fairly long line so that rename detection is sure\nsecond line\n");
    write(".gitignore", "*.log\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-qm", "base"});
    base_ = sync(Git("git", repo_).rev_parse("HEAD")).value();
  }

  void write(const std::string& name, const std::string& text) { dir_.write(name, text); }
  // A failing ASSERT leaves this helper, not the test that called it; the failure is still
  // recorded.
  void git(std::vector<std::string> args) {
    auto r = sync(Git("git", repo_).run(std::move(args)));
    ASSERT_TRUE(r) << r.error().message();
  }
  template <class T>
  T sync(boost::asio::awaitable<T> task) {
    // Blocks until the task is done, so a temporary Git in the caller's expression outlives the
    // coroutine that uses it.
    return runtime::block_on(rt_, std::move(task));
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 1}};
  kelvo::testing::TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one reads dir_.
  const fs::path repo_ = dir_.path();
  std::string base_;
};

TEST_F(ChangedFilesTest, FollowsGitAndCountsUntrackedLines) {
  write("keep.txt", "one\nTWO\nthree\n");
  // Not staged, and neither is the edit of keep.txt, so the commit below leaves both out. They are
  // listed because the comparison is base against worktree, not base against HEAD.
  fs::remove(repo_ / "gone.txt");
  git({"mv", "old-name.txt", "new-name.txt"});
  write("added.txt", "x\ny\n");
  git({"add", "added.txt"});
  git({"commit", "-qm", "agent work"});
  write("b-notes.md", "a\nb\nc");                // no final newline: 3
  write("c-notes.md", "a\nb\nc\n");              // final newline: 3
  write("empty.txt", "");                        // 0
  // The length is given because a constructor from a plain literal would stop at the zero byte and
  // leave "ab".
  write("blob.bin", std::string("ab\0cd", 5));   // a zero byte: binary
  write("debug.log", "ignored\n");               // ignored: not listed

  auto files = sync(Git("git", repo_).changed_files(base_));
  ASSERT_TRUE(files) << files.error().message();
  // Untracked files sort in among the others.
  EXPECT_EQ(json::to_string(*files),
            "["
            R"({"path":"added.txt","status":"added","old_path":null,"additions":2,"deletions":0,"binary":false},)"
            R"({"path":"b-notes.md","status":"untracked","old_path":null,"additions":3,"deletions":0,"binary":false},)"
            R"({"path":"blob.bin","status":"untracked","old_path":null,"additions":null,"deletions":0,"binary":true},)"
            R"({"path":"c-notes.md","status":"untracked","old_path":null,"additions":3,"deletions":0,"binary":false},)"
            R"({"path":"empty.txt","status":"untracked","old_path":null,"additions":0,"deletions":0,"binary":false},)"
            R"({"path":"gone.txt","status":"deleted","old_path":null,"additions":0,"deletions":1,"binary":false},)"
            R"({"path":"keep.txt","status":"modified","old_path":null,"additions":2,"deletions":1,"binary":false},)"
            R"({"path":"new-name.txt","status":"renamed","old_path":"old-name.txt","additions":0,"deletions":0,"binary":false})"
            "]");
}

// Each kind of conflict a merge leaves (both changed, one changed what the
// other deleted, both added) reads `conflicted`, whatever the diff against
// the base makes of the file's worktree copy; a file the merge took cleanly
// keeps its own status.
TEST_F(ChangedFilesTest, FilesAMergeLeftInConflictReadConflicted) {
  // Committed before the new base is taken, so that this file reads as modified and not as added.
  write("clean.txt", "base\n");
  git({"add", "clean.txt"});
  git({"commit", "-qm", "one more"});
  const std::string base = sync(Git("git", repo_).rev_parse("HEAD")).value();
  git({"checkout", "-qb", "other"});
  write("keep.txt", "one\ntheirs\n");
  git({"rm", "-q", "gone.txt"});
  write("old-name.txt", "theirs\n");
  write("both.txt", "theirs\n");
  write("clean.txt", "base\ntheirs\n");
  git({"add", "-A"});
  git({"commit", "-qm", "theirs"});
  git({"checkout", "-q", "main"});
  write("keep.txt", "one\nours\n");
  write("gone.txt", "ours\n");
  git({"rm", "-q", "old-name.txt"});
  write("both.txt", "ours\n");
  git({"add", "-A"});
  git({"commit", "-qm", "ours"});
  // Called directly and not through the git helper, which would report the expected nonzero exit
  // as a test failure.
  auto merged = sync(Git("git", repo_).run({"merge", "-q", "other"}));
  ASSERT_FALSE(merged) << "the merge was to stop at its conflicts";

  auto files = sync(Git("git", repo_).changed_files(base));
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const ChangedFile& f : *files) statuses.emplace_back(f.path, f.status);
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, std::string>>{
                          {"both.txt", "conflicted"},      // added by both
                          {"clean.txt", "modified"},       // merged without a conflict
                          {"gone.txt", "conflicted"},      // changed here, deleted there
                          {"keep.txt", "conflicted"},      // changed by both
                          {"old-name.txt", "conflicted"},  // deleted here, changed there
                      }));
  for (const ChangedFile& f : *files) EXPECT_FALSE(f.old_path) << f.path;
}

TEST(MarkConflictedTest, KeepsCountsAndAddsWhatTheDiffLacks) {
  std::vector<ChangedFile> files(2);
  files[0] = {.path = "a", .status = kRenamed, .old_path = "was-a", .additions = 1, .deletions = 2};
  files[1] = {.path = "b", .status = kModified, .additions = 3, .deletions = 0};
  // "a" takes the new status and loses its old_path but keeps its counts 1 and 2; "b" is not named
  // and stays as it was; "same-as-base" has no row, so one is added without counts.
  mark_conflicted(files, {"a", "same-as-base"});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (ChangedFile{.path = "a", .status = kConflicted, .additions = 1, .deletions = 2}));
  EXPECT_EQ(files[1].status, kModified);
  EXPECT_EQ(files[2], (ChangedFile{.path = "same-as-base", .status = kConflicted}));
}

TEST_F(ChangedFilesTest, BinaryTrackedFilesHaveNoCounts) {
  write("img.bin", std::string("\0\1\2", 3));
  auto files = sync(Git("git", repo_).changed_files(base_));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // Staging moves the file from the untracked listing to the diff: deletions is now absent too,
  // where an untracked binary file reports 0.
  git({"add", "img.bin"});
  files = sync(Git("git", repo_).changed_files(base_));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0], (ChangedFile{"img.bin", kAdded, std::nullopt, std::nullopt, std::nullopt, true}));
}

TEST_F(ChangedFilesTest, StreamedOutputArrivesWholeAndInOrder) {
  std::string big;
  // The numbers with their newlines come to 1,288,890 bytes, and as no two lines are equal, a lost
  // or swapped piece would show.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + "\n";
  write("big.txt", big);
  git({"add", "big.txt"});
  git({"commit", "-qm", "big"});
  std::string got;
  std::size_t pieces = 0;
  std::function<void(std::string_view)> keep = [&](std::string_view p) {
    got.append(p);
    ++pieces;
  };
  auto r = sync(Git("git", repo_).run_streamed({"show", "HEAD:big.txt"}, keep));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u) << "delivered piece by piece";

  auto missing = sync(Git("git", repo_).run_streamed({"show", "HEAD:nope.txt"}, keep));
  ASSERT_FALSE(missing);
  // rfind with position 0 tries that one place, so a result of 0 means the message starts with
  // this text.
  EXPECT_EQ(missing.error().message().rfind("git show failed: fatal: ", 0), 0u) << missing.error().message();
  auto no_git = sync(Git("/nonexistent/git", repo_).run_streamed({"show"}, keep));
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error().message().rfind("running git (is it installed?) in " + repo_.string(), 0), 0u);
}

TEST_F(ChangedFilesTest, GitFailuresFailTheWholeList) {
  auto bad = sync(Git("git", repo_).changed_files("no-such-revision"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("git diff failed: ", 0), 0u) << bad.error().message();
  // A base that looks like an option is never read as one.
  auto option = sync(Git("git", repo_).changed_files("--output=x"));
  ASSERT_FALSE(option);
  // Taken as an option, the text would have made git diff write its output to x in the repository.
  EXPECT_FALSE(fs::exists(repo_ / "x"));
}

}  // namespace
}  // namespace kelvo::git
