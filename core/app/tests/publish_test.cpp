#include <gtest/gtest.h>

#include "core/changes/publish/pr_text.h"
#include "core/app/tests/session_fixture.h"

namespace kelvo::sessions::testing {
namespace {

class PublishTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The log lies in the test's own folder, so the runs counted are those of this test.
    gh_log_ = tmp_.path() / "gh.log";
    setenv("FAKE_GH_LOG", gh_log_.c_str(), 1);
    unsetenv("FAKE_GH_FAIL");
    unsetenv("FAKE_GH_CREATE_OUTPUT");
    unsetenv("FAKE_GH_VIEW_JSON");
    // In front of the old PATH, not instead of it: `gh` resolves to the script while git and the
    // shell tools are still found.
    const std::string path = (fs::path(KELVO_TEST_FIXTURES) / "fake-gh").string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
  }

  // A repository with a bare `origin` in the test's folder.
  fs::path repo_with_origin() {
    const fs::path repo = make_repo();
    const fs::path bare = tmp_.path() / "origin.git";
    sh(tmp_.path(), "git init -q --bare origin.git");
    // Pushing main gives the bare repository the base branch that `--base main` names.
    sh(repo, "git remote add origin '" + bare.string() + "' && git push -q origin main");
    return repo;
  }

  // Each run of the fake gh: working folder, prompt switch, then arguments.
  std::vector<std::vector<std::string>> gh_runs() {
    std::vector<std::vector<std::string>> runs;
    const std::string text = read_file(gh_log_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      // A record is fields each ended by a NUL, then 0x1e and a newline. The bytes `/r NUL pr NUL
      // 0x1e newline` give the one run {"/r", "pr"}. With NUL as the end mark, an empty argument
      // and a body of several lines both come back whole.
      const std::size_t end = text.find("\x1e\n", pos);
      std::vector<std::string> fields;
      std::string_view rec(text.data() + pos, end - pos);
      while (!rec.empty()) {
        const std::size_t nul = rec.find('\0');
        fields.emplace_back(rec.substr(0, nul));
        rec.remove_prefix(nul + 1);
      }
      runs.push_back(std::move(fields));
      // Steps over the two bytes of the record's end mark; an empty log never enters the loop and
      // gives no runs.
      pos = end + 2;
    }
    return runs;
  }

  fs::path gh_log_;
};

TEST_F(PublishTest, PushNeedsAnOrigin) {
  // make_repo alone has no remote, so the push is refused before anything is recorded.
  const types::Session s = running_session(project_for(make_repo()));
  auto pushed = run(app_->publishing->push(s.id));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "this repository has no `origin` remote");
  EXPECT_TRUE(events_of(s.id, "push").empty());
}

TEST_F(PublishTest, PushSendsTheBranchAndSetsItsUpstream) {
  const fs::path repo = repo_with_origin();
  const types::Session s = running_session(project_for(repo));
  write_file(fs::path(s.worktree_path) / "f.txt", "x\n");
  ASSERT_TRUE(run(app_->changes->commit(s.id, "work")));

  auto pushed = run(app_->publishing->push(s.id));
  ASSERT_TRUE(pushed) << pushed.error().message();
  // Asks the bare repository itself, so the commit must really have arrived there.
  EXPECT_EQ(trimmed(sh(tmp_.path() / "origin.git", "git rev-parse " + s.branch)),
            trimmed(sh(s.worktree_path, "git rev-parse HEAD")));
  EXPECT_EQ(trimmed(sh(s.worktree_path, "git rev-parse --abbrev-ref @{upstream}")), "origin/" + s.branch);
  auto events = events_of(s.id, "push");
  ASSERT_EQ(events.size(), 1u);
  // The raw string stops after the opening quote of the value: branch `b` gives `{"branch":"b"}`.
  // Comparing parsed JSON ignores spacing.
  EXPECT_EQ(events[0], boost::json::parse(R"({"branch":")" + s.branch + "\"}"));

  // Nothing new to send: git's notice, trimmed.
  auto again = run(app_->publishing->push(s.id));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ends_with("Everything up-to-date")) << *again;
  EXPECT_EQ(*again, trimmed(*again));
}

TEST_F(PublishTest, CreatesThePullRequestWithGh) {
  const fs::path repo = repo_with_origin();
  const types::Session s = running_session(project_for(repo), "Login form");
  // Left uncommitted on purpose, which is why the generated body below lists it as untracked.
  write_file(fs::path(s.worktree_path) / "f.txt", "x\n");

  auto created = run(app_->publishing->create_pr(s.id, types::CreatePr{}));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->pr_url, "https://github.com/example/repo/pull/1");

  auto runs = gh_runs();
  ASSERT_EQ(runs.size(), 1u);
  // The first two fields are the working folder, here the repository and not the worktree, and the
  // prompt switch. An empty request takes its title from the session and its body from the task
  // and the changes.
  const std::vector<std::string> expected = {
      repo.string(), "GH_PROMPT_DISABLED=1", "pr", "create", "--head", s.branch, "--base", "main",
      "--title", "Login form", "--body",
      "## Task\n\ndo the work\n\n## Changes\n\n1 file(s) changed\n- `f.txt` (untracked)\n\n_Agent: shell_"};
  EXPECT_EQ(runs[0], expected);
  // The test never calls push, so the branch can be in `origin` only because create_pr sent it.
  EXPECT_EQ(trimmed(sh(tmp_.path() / "origin.git", "git branch --list --format='%(refname:short)' " + s.branch)),
            s.branch)
      << "pushed first";
  auto events = events_of(s.id, "pr_created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], boost::json::parse(R"({"url":"https://github.com/example/repo/pull/1"})"));
  EXPECT_EQ(app_->sessions->get(s.id)->pr_url, "https://github.com/example/repo/pull/1");
}

TEST_F(PublishTest, RequestTitleBodyAndDraft) {
  const types::Session s = running_session(project_for(repo_with_origin()), "Session title");
  types::CreatePr req;
  // A blank title falls back to the session's, but an empty body is a given value and is passed on
  // as it is, unlike an absent one.
  req.title = "   ";
  req.body = "";
  req.draft = true;
  // The address must be picked from the second line and lose its carriage return.
  setenv("FAKE_GH_CREATE_OUTPUT", "Creating pull request for x into main\nhttps://h/o/r/pull/9\r\n", 1);
  auto created = run(app_->publishing->create_pr(s.id, req));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->pr_url, "https://h/o/r/pull/9");
  auto runs = gh_runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> tail(runs[0].end() - 5, runs[0].end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--title", "Session title", "--body", "", "--draft"}));
}

TEST_F(PublishTest, GhFailuresLeaveThePullRequestUnset) {
  const types::Session s = running_session(project_for(repo_with_origin()));

  setenv("FAKE_GH_FAIL", "1", 1);
  setenv("FAKE_GH_STDERR", "  a pull request for branch already exists  ", 1);
  auto failed = run(app_->publishing->create_pr(s.id, types::CreatePr{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "gh pr create failed: a pull request for branch already exists");
  // The next attempt exits normally, so what it meets is an output without an address, which
  // counts as a failure too.
  unsetenv("FAKE_GH_FAIL");

  setenv("FAKE_GH_CREATE_OUTPUT", "done, nothing to show\n", 1);
  auto silent = run(app_->publishing->create_pr(s.id, types::CreatePr{}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "gh did not print a PR URL");
  EXPECT_FALSE(app_->sessions->get(s.id)->pr_url);
  EXPECT_TRUE(events_of(s.id, "pr_created").empty());
}

TEST_F(PublishTest, StatusAsksGhEveryTime) {
  const types::Session s = running_session(project_for(repo_with_origin()));
  auto early = run(app_->publishing->pr_status(s.id));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "no pull request for this session yet");
  EXPECT_TRUE(gh_runs().empty()) << "gh did not run";

  ASSERT_TRUE(run(app_->publishing->create_pr(s.id, types::CreatePr{})));
  const fs::path view = tmp_.path() / "view.json";
  write_file(view, R"({"url":"https://github.com/example/repo/pull/1","state":"OPEN","isDraft":false,
    "statusCheckRollup":[{"name":"build","status":"COMPLETED","conclusion":"SUCCESS","detailsUrl":"https://ci/1"}]})");
  setenv("FAKE_GH_VIEW_JSON", view.c_str(), 1);
  auto status = run(app_->publishing->pr_status(s.id));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->state, "OPEN");
  EXPECT_EQ(status->checks_summary, "passing");
  ASSERT_EQ(status->checks.size(), 1u);
  auto runs = gh_runs();
  // One run for the create and one for the view: the early status call added none.
  ASSERT_EQ(runs.size(), 2u);
  // Skips the working folder and the prompt switch.
  EXPECT_EQ(std::vector<std::string>(runs[1].begin() + 2, runs[1].end()),
            (std::vector<std::string>{"pr", "view", "https://github.com/example/repo/pull/1", "--json",
                                      "url,state,isDraft,statusCheckRollup"}));

  // An earlier good answer does not cover for a failing run: the error is returned instead.
  setenv("FAKE_GH_FAIL", "1", 1);
  setenv("FAKE_GH_STDERR", "not logged in", 1);
  EXPECT_EQ(run(app_->publishing->pr_status(s.id)).error().message(), "gh pr view failed: not logged in");
}

TEST_F(PublishTest, WithoutGhEverythingSaysHowToInstallIt) {
  // No such session exists, yet the answer is about `gh`: its presence is checked before the
  // session is looked up.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(run(app_->publishing->create_pr("no-such-session", types::CreatePr{})).error().message(),
            changes::gh_not_installed_message());
  EXPECT_EQ(run(app_->publishing->pr_status("no-such-session")).error().message(), changes::gh_not_installed_message());
}

}  // namespace
}  // namespace kelvo::sessions::testing
