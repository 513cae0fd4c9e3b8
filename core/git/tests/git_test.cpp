/*
 * Exercises Git against a real repository with one commit, and against missing programs and
 * folders. Git objects are made per call, bound to the folder the command runs in, and their
 * coroutines are run to the end by sync. worktree_add also takes a guard on registry_, the mutex
 * that stands for the repository's lock. Expected failures are checked by their text and, where
 * the caller has to be told why, by is_invalid.
 */
#include "core/git/git.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/log/capture.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "testing/support/git_identity.h"
#include "testing/support/temp_dir.h"

namespace kelvo::git {
namespace {

namespace fs = std::filesystem;

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::testing::use_test_git_identity();
    // Keeps the ~/.gitconfig of the person running the tests out of git's reach.
    setenv("HOME", tmp_.c_str(), 1);
    repo_ = tmp_ / "repo";
    fs::create_directories(repo_);
    ASSERT_TRUE(ok(git(repo_).run({"init", "-q", "-b", "main"})));
    std::ofstream(repo_ / "a.txt") << "a\n";
    ASSERT_TRUE(ok(git(repo_).run({"add", "-A"})));
    ASSERT_TRUE(ok(git(repo_).run({"commit", "-qm", "first"})));
  }

  Git git(const fs::path& dir) { return Git("git", dir); }

  template <class T>
  T sync(boost::asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }
  // Records git's own message before returning false, so a surrounding ASSERT_TRUE stops the test
  // with the reason already shown.
  bool ok(boost::asio::awaitable<Result<GitOutput>> task) {
    auto r = sync(std::move(task));
    if (!r) ADD_FAILURE() << r.error().message();
    return r.has_value();
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 1}};
  runtime::AsyncMutex registry_;
  kelvo::testing::TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  const fs::path tmp_ = dir_.path();
  fs::path repo_;
};

TEST_F(GitTest, RunsWithTheFixedEnvironment) {
  // An alias beginning with ! runs a shell command, so the output is the environment as git passes
  // it on.
  std::vector<std::string> show{"-c", "alias.e=!env", "e"};
  auto out = sync(git(repo_).run(show));
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(out->out.find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
  EXPECT_NE(out->out.find("LC_ALL=C\n"), std::string::npos);

  // An extra pair replaces a fixed one for that run only.
  auto replaced = sync(git(repo_).run(show, {{"LC_ALL", "en_US.UTF-8"}}));
  EXPECT_NE(replaced->out.find("LC_ALL=en_US.UTF-8\n"), std::string::npos);

  // Standard input is empty, never the core's own.
  std::vector<std::string> read_stdin{"-c", "alias.r=!cat", "r"};
  // cat echoes its input, so an empty result shows there was none to read.
  EXPECT_EQ(sync(git(repo_).run(read_stdin))->out, "");
}

TEST_F(GitTest, FailureTexts) {
  auto bad = sync(git(repo_).rev_parse("nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "git rev-parse failed: fatal: Needed a single revision");

  // The message names the first argument after "git"; with no arguments, nothing stands between
  // the two spaces.
  auto empty = sync(git(repo_).run({}));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("git  failed: ")) << empty.error().message();

  auto missing = sync(Git(tmp_ / "no-such-git", repo_).run({"status"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("running git (is it installed?) in " + repo_.string() + ": "))
      << missing.error().message();
  // Both report a git that cannot start as false, the same answer as for a missing branch or an
  // unchanged tree.
  EXPECT_FALSE(sync(Git(tmp_ / "no-such-git", repo_).branch_exists("main")));
  EXPECT_FALSE(sync(Git(tmp_ / "no-such-git", repo_).is_dirty()));

  // A missing working folder fails at launch like a missing program, and its message opens the
  // same way.
  auto nowhere = sync(git(tmp_ / "missing-dir").run({"status"}));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message().starts_with("running git (is it installed?) in ")) << nowhere.error().message();
  // The user's git and folders: the caller is told why (400), not 500.
  EXPECT_TRUE(missing.error().is_invalid());
  EXPECT_TRUE(nowhere.error().is_invalid());
  auto streamed = sync(git(tmp_ / "missing-dir").run_streamed({"status"}, [](std::string_view) {}));
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().is_invalid()) << streamed.error().message();
}

TEST_F(GitTest, ProgramFromTheEnvironment) {
  unsetenv("KELVO_GIT");
  EXPECT_EQ(git_program_from_env(), "git");
  setenv("KELVO_GIT", "/opt/git/bin/git", 1);
  EXPECT_EQ(git_program_from_env(), "/opt/git/bin/git");
  // The byte \xff cannot occur in UTF-8; such a value falls back to plain "git".
  setenv("KELVO_GIT", "bad\xff", 1);
  EXPECT_EQ(git_program_from_env(), "git");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("KELVO_GIT");
}

TEST_F(GitTest, Queries) {
  EXPECT_TRUE(sync(git(repo_).branch_exists("main")));
  EXPECT_FALSE(sync(git(repo_).branch_exists("other")));
  EXPECT_FALSE(sync(git(tmp_).branch_exists("main")));
  ASSERT_TRUE(ok(git(repo_).run({"branch", "feature/x"})));
  auto names = sync(git(repo_).branches());
  ASSERT_TRUE(names);
  // main was created first, so this is name order, not creation order.
  EXPECT_EQ(*names, (std::vector<std::string>{"feature/x", "main"}));
  EXPECT_FALSE(sync(git(tmp_).branches()));

  auto head = sync(git(repo_).rev_parse("HEAD"));
  ASSERT_TRUE(head);
  // A full SHA-1 id in hex: 20 bytes, two digits each.
  EXPECT_EQ(head->size(), 40u);
  // An option-looking revision is never read as an option.
  auto option = sync(git(repo_).rev_parse("--output=x"));
  ASSERT_FALSE(option);
  EXPECT_FALSE(fs::exists(repo_ / "x"));

  EXPECT_FALSE(sync(git(repo_).is_dirty()));
  std::ofstream(repo_ / ".gitignore") << "ignored\n";
  EXPECT_TRUE(sync(git(repo_).is_dirty()));  // untracked counts
  // The rule file is committed first, so that the ignored file below is the sole change left in
  // the worktree.
  ASSERT_TRUE(ok(git(repo_).run({"add", ".gitignore"})));
  ASSERT_TRUE(ok(git(repo_).run({"commit", "-qm", "ignore"})));
  std::ofstream(repo_ / "ignored") << "x";
  EXPECT_FALSE(sync(git(repo_).is_dirty()));
  EXPECT_FALSE(sync(git(tmp_ / "missing").is_dirty()));
}

TEST_F(GitTest, CommonDir) {
  fs::create_directories(repo_ / "sub/dir");
  // The result is the top folder of the repository, not its .git folder.
  EXPECT_EQ(sync(git(repo_ / "sub/dir").common_dir()).value(), repo_);

  ASSERT_TRUE(sync(git(repo_).worktree_add("side", tmp_ / "wt", "HEAD", registry_.try_lock())));
  fs::create_directories(tmp_ / "wt/deep");
  fs::create_directory_symlink(tmp_ / "wt", tmp_ / "link");
  // The path goes through a symbolic link into a linked worktree, and still leads to the main
  // repository.
  EXPECT_EQ(sync(git(tmp_ / "link/deep").common_dir()).value(), repo_);

  ASSERT_TRUE(ok(git(tmp_).run({"init", "-q", "--bare", "bare.git"})));
  auto bare = sync(git(tmp_ / "bare.git").common_dir());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "bare repositories are not supported");

  fs::create_directories(tmp_ / "plain");
  auto plain = sync(git(tmp_ / "plain").common_dir());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with((tmp_ / "plain").string() +
                                                  " is not inside a git repository: git rev-parse failed: "))
      << plain.error().message();
}

TEST_F(GitTest, WorktreeAddAndSubmodules) {
  // Without the repository's lock nothing is run.
  auto unlocked = sync(git(repo_).worktree_add("feature", tmp_ / "wt", "main", runtime::AsyncMutex::Guard()));
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().message(), "adding a worktree without the repository's lock");
  EXPECT_FALSE(fs::exists(tmp_ / "wt"));

  // The turn is given back once git is done, the failed add's too.
  ASSERT_TRUE(sync(git(repo_).worktree_add("feature", tmp_ / "wt", "main", registry_.try_lock())));
  EXPECT_TRUE(fs::exists(tmp_ / "wt/a.txt"));
  EXPECT_TRUE(sync(git(repo_).branch_exists("feature")));
  // No upstream is set.
  EXPECT_FALSE(sync(git(tmp_ / "wt").run({"rev-parse", "--abbrev-ref", "feature@{upstream}"})));

  // The branch "feature" exists by now, so git refuses to create it again.
  auto again = sync(git(repo_).worktree_add("feature", tmp_ / "wt2", "main", registry_.try_lock()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("git worktree failed: ")) << again.error().message();
  // Succeeds if the guards handed to the earlier adds have been released.
  EXPECT_TRUE(registry_.try_lock().owns_lock());

  // A submodule that cannot be fetched only leaves a warning.
  std::ofstream(repo_ / ".gitmodules") << "[submodule \"lib\"]\n\tpath = lib\n\turl = /nonexistent/lib.git\n";
  ASSERT_TRUE(ok(git(repo_).run({"add", ".gitmodules"})));
  // Mode 160000 marks a submodule entry; --cacheinfo puts it into the index directly, so the
  // made-up commit id need not exist.
  ASSERT_TRUE(ok(git(repo_).run({"-c", "protocol.file.allow=always", "update-index", "--add", "--cacheinfo",
                                 "160000,0123456789012345678901234567890123456789,lib"})));
  ASSERT_TRUE(ok(git(repo_).run({"commit", "-qm", "sub"})));
  log::Capture capture;
  ASSERT_TRUE(sync(git(repo_).worktree_add("with-sub", tmp_ / "wt3", "main", registry_.try_lock())));
  EXPECT_EQ(capture.with_message("submodule init failed").size(), 1u);
}

TEST(Trimmed, DropsAsciiWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"abc123\n", "abc123"},
      {"\r\n origin/main \n", "origin/main"},
      {"a b\tc", "a b\tc"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII white space
  };
  // Inner blanks stay, as "a b\tc" shows; the no-break space is two bytes, both outside ASCII, and
  // stays too.
  for (const auto& [text, want] : cases) EXPECT_EQ(trimmed(text), want);
}

}  // namespace
}  // namespace kelvo::git
