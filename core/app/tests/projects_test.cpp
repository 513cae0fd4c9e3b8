/*
 * Runs project registration and editing against real git repositories made in the test's temporary
 * folder. A path goes in through `add`, where success is taken for granted, or through
 * `run(app_->projects->add_project(...))`, where the error text matters, and the returned project
 * or message is compared. Shell commands first bring each repository into the state a case needs,
 * such as a detached HEAD, a second worktree or a bare repository. Later checks read back through
 * the service, the event bus or git itself to see that refused or repeated calls left nothing
 * behind.
 */
#include <gtest/gtest.h>

#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

class ProjectsTest : public ServiceTest {};

TEST_F(ProjectsTest, RegistersTheMainCheckoutFromASubFolderOrWorktreeOnce) {
  const fs::path repo = make_repo("alpha");
  fs::create_directories(repo / "src/deep");
  // The relative path puts the second worktree beside the repository, outside its folder, so a
  // search up through parent folders alone would not lead to the main checkout.
  sh(repo, "git worktree add -q ../alpha-wt -b side");

  const types::Project first = add(repo / "src/deep");
  EXPECT_EQ(first.root_path, repo.string());
  EXPECT_EQ(first.name, "alpha");
  EXPECT_EQ(first.default_base_branch, "main");
  EXPECT_EQ(first.default_agent, std::nullopt);
  EXPECT_FALSE(first.has_config);
  EXPECT_EQ(first.trust, "none");

  // Subscribed only after the first registration, so that its own event cannot be counted below.
  auto events = bus_->subscribe_since(std::nullopt);
  EXPECT_EQ(add(repo).id, first.id);
  EXPECT_EQ(add(tmp_.path() / "alpha-wt").id, first.id);
  EXPECT_EQ(events.receiver.try_recv().index(), 3u) << "re-registering publishes nothing";
}

TEST_F(ProjectsTest, ConfigurationNamesTheProject) {
  const fs::path repo = make_repo();
  // Nothing in this test creates a branch `trunk`: registration takes the configured name as it
  // stands, whereas `update_project` demands one that resolves.
  write_file(repo / "kelvo.toml",
             "[project]\nname = \"Shiny\"\nbase_branch = \"trunk\"\ndefault_agent = \"shell\"\n");
  const types::Project p = add(repo);
  EXPECT_EQ(p.name, "Shiny");
  EXPECT_EQ(p.default_base_branch, "trunk");
  EXPECT_EQ(p.default_agent, "shell");
  EXPECT_TRUE(p.has_config);
}

TEST_F(ProjectsTest, UntrustedBaseBranchMustBeABranchName) {
  const fs::path repo = make_repo();
  // Git reads an argument with leading dashes as an option, and `--upload-pack` names a program to
  // run, so such a name must be refused before it reaches a git command.
  write_file(repo / "kelvo.toml", "[project]\nbase_branch = \"--upload-pack=touch x\"\n");
  auto p = run(app_->projects->add_project(repo.string(), "", false));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "project.base_branch --upload-pack=touch x in kelvo.toml is not a valid branch name");
}

TEST_F(ProjectsTest, DefaultBranchDetection) {
  // Current branch when there is no origin HEAD.
  const fs::path feature = make_repo("feature");
  // `main` still exists beside `develop`, so the result shows that the current branch goes before
  // the well-known names.
  sh(feature, "git checkout -q -b develop");
  EXPECT_EQ(add(feature).default_base_branch, "develop");

  // A detached HEAD without main but with master.
  const fs::path old = tmp_.path() / "old";
  fs::create_directories(old);
  // Detaching needs a commit, hence the empty one. After it there is no current branch, and
  // `master` is the one branch left to find.
  sh(old, "git init -q -b master && git commit -q --allow-empty -m x && git checkout -q --detach");
  EXPECT_EQ(add(old).default_base_branch, "master");

  // The remote's HEAD wins.
  const fs::path clone = tmp_.path() / "clone";
  // Relies on `feature` still being on `develop`: the clone's origin HEAD points there. The switch
  // to `elsewhere` then makes the current branch differ, so `develop` can only come from the
  // remote.
  sh(tmp_.path(), "git clone -q feature clone");
  sh(clone, "git checkout -q -b elsewhere");
  EXPECT_EQ(add(clone).default_base_branch, "develop");

  // Nothing to go on.
  const fs::path none = tmp_.path() / "none";
  fs::create_directories(none);
  // The order matters: git refuses to delete a checked-out branch, so HEAD is detached first. What
  // remains is a commit with no branch and no remote.
  sh(none, "git init -q -b topic && git commit -q --allow-empty -m x && git checkout -q --detach && git branch -D -q topic");
  auto p = run(app_->projects->add_project(none.string(), "", false));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "cannot determine the default branch; set project.base_branch in kelvo.toml");
}

TEST_F(ProjectsTest, InitMakesARepositoryWithAFirstCommit) {
  // The core's own identity, not one from the environment.
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
    // Git prefers these variables to any configured name, so a value left here would hide the
    // identity checked in the log below.
    unsetenv(name);
  }
  const fs::path empty = tmp_.path() / "fresh";
  fs::create_directories(empty);
  write_file(empty / "notes.txt", "x");
  // The last argument allows a repository to be made; the surrounding spaces must be trimmed, or
  // the path would name no folder.
  const types::Project p = run(app_->projects->add_project("  " + empty.string() + "  ", "", true)).value();
  EXPECT_EQ(p.root_path, empty.string());
  EXPECT_EQ(p.default_base_branch, "main");
  EXPECT_EQ(sh(empty, "git log --format=%s%n%an%n%cn"), "Start with Kelvo\nKelvo\nKelvo\n");
  // Files already in the folder become tracked in the new repository.
  EXPECT_EQ(sh(empty, "git ls-files"), "notes.txt\n");

  // A folder already in a repository is left as it is.
  kelvo::testing::use_test_git_identity();
  const fs::path repo = make_repo();
  EXPECT_EQ(run(app_->projects->add_project(repo.string(), "", true))->id, add(repo).id);
  // A count of one shows that no starting commit was added to the existing history.
  EXPECT_EQ(sh(repo, "git rev-list --count HEAD"), "1\n");
}

TEST_F(ProjectsTest, RegistrationFailures) {
  const fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  write_file(tmp_.path() / "file", "x");

  // Even with permission to make a repository, a missing folder is not created.
  auto missing = run(app_->projects->add_project((tmp_.path() / "nope").string(), "", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (tmp_.path() / "nope").string() + " is not a folder");

  auto a_file = run(app_->projects->add_project((tmp_.path() / "file").string(), "", true));
  ASSERT_FALSE(a_file);
  EXPECT_EQ(a_file.error().message(), (tmp_.path() / "file").string() + " is not a folder");

  auto outside = run(app_->projects->add_project(plain.string(), "", false));
  ASSERT_FALSE(outside);
  // Only the start is compared, since the rest is git's own wording.
  EXPECT_TRUE(outside.error().message().starts_with(plain.string() + " is not inside a git repository: git rev-parse failed: "))
      << outside.error().message();

  const fs::path bare = tmp_.path() / "bare.git";
  sh(tmp_.path(), "git init -q --bare bare.git");
  auto bare_result = run(app_->projects->add_project(bare.string(), "", false));
  ASSERT_FALSE(bare_result);
  EXPECT_EQ(bare_result.error().message(), "bare repositories are not supported");
}

TEST_F(ProjectsTest, RepositoryPathMustBeValidUtf8) {
  // The byte 0xff occurs in no valid UTF-8 text.
  const std::string bad_name = "bad\xff-repo";
  const fs::path repo = make_repo(bad_name);
  fs::create_directories(repo / "src");
  fs::create_directory_symlink(repo, tmp_.path() / "good-link");
  // The message stays valid UTF-8 itself: the single bad byte is shown as U+FFFD, the three bytes
  // ef bf bd.
  const std::string expected =
      "the repository path is not valid UTF-8: " + (tmp_.path() / "bad\xef\xbf\xbd-repo").string();
  // Named as it is, from a sub-folder, and through a link whose own name is
  // fine: the repository's folder decides.
  for (const fs::path& given : {repo, repo / "src", tmp_.path() / "good-link"}) {
    auto p = run(app_->projects->add_project(given.string(), "", false));
    ASSERT_FALSE(p) << given;
    EXPECT_EQ(p.error().message(), expected) << given;
  }
  EXPECT_TRUE(app_->projects->projects()->empty());
}

TEST_F(ProjectsTest, GitVersionCheck) {
  // The cases sit around the limit: 2.37.1 fails and 2.38.0 passes. 3.0 passes although its minor
  // number is below 38, so the major number has to be compared first.
  struct Case {
    const char* output;
    const char* error;  // empty: accepted
  } cases[] = {
      {"git version 2.37.1", "git 2.37 is too old; Kelvo needs git 2.38 or newer"},
      {"git version 2.38.0", ""},
      {"git version 3.0", ""},
      {"git version", "unrecognised `git --version` output"},
      {"git version x.y", "unrecognised `git --version` output"},
  };
  const fs::path repo = make_repo();
  const fs::path fake = tmp_.path() / "fake-git";
  for (const auto& c : cases) {
    write_file(fake, std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then echo '") + c.output +
                         "'; exit 0; fi\nexec git \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    setenv("KELVO_GIT", fake.c_str(), 1);
    // A new service for each case, made once `KELVO_GIT` is set, keeps one case's git from
    // deciding the next.
    auto svc = make();
    auto p = run(svc->projects->add_project(repo.string(), "", false));
    if (*c.error) {
      ASSERT_FALSE(p) << c.output;
      EXPECT_EQ(p.error().message(), c.error);
    } else {
      // The streamed text is evaluated only when the check fails, so `error()` is not called on a
      // success.
      EXPECT_TRUE(p) << c.output << ": " << p.error().message();
    }
  }
}

// A default base branch is checked when it is set: every session start
// that names no base takes it, and one git cannot resolve failed them all.
TEST_F(ProjectsTest, ADefaultBaseBranchMustNameACommit) {
  const types::Project p = add(make_repo("delta"));
  // The explicit length 9 keeps the NUL and what follows; without it the string would end at
  // `main`, a branch that exists. The last name is 20,971,520 characters long.
  const struct {
    std::string branch;
    std::string refused;  // the start of the error
  } cases[] = {
      {"nowhere", "branch nowhere not found in "},
      {std::string("main\0junk", 9), "default_base_branch must not contain a NUL character"},
      {std::string(20 * 1024 * 1024, 'b'), "default_base_branch is longer than git takes"},
  };
  for (const auto& c : cases) {
    auto refused = run(app_->projects->update_project(p.id, types::UpdateProject{.default_base_branch = c.branch}));
    ASSERT_FALSE(refused) << c.refused;
    EXPECT_TRUE(refused.error().message().starts_with(c.refused)) << refused.error().message();
    // Each refusal must leave the stored branch untouched.
    EXPECT_EQ(app_->projects->project(p.id)->default_base_branch, "main");
  }
  auto kept = run(app_->projects->update_project(p.id, types::UpdateProject{.default_base_branch = " main "}));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->default_base_branch, "main");
}

TEST_F(ProjectsTest, ListUpdateAndLookup) {
  const types::Project gamma = add(make_repo("gamma"));
  const types::Project alpha = add(make_repo("alpha"));
  const types::Project beta = add(make_repo("Beta"));
  std::vector<std::string> names;
  const auto listed = app_->projects->projects().value();
  for (const auto& p : listed) names.push_back(p.name);
  // Sorted without regard to case: by byte value `Beta` would come before `alpha`.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma"}));

  types::UpdateProject blank_name{.name = "  "};
  auto refused = run(app_->projects->update_project(alpha.id, blank_name));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a project needs a name");

  // Blank values differ by field: a blank name is refused, a blank branch keeps the old one, and a
  // blank agent clears the setting.
  types::UpdateProject change{.name = " Renamed ", .default_base_branch = "", .default_agent = " shell "};
  types::Project changed = run(app_->projects->update_project(alpha.id, change)).value();
  EXPECT_EQ(changed.name, "Renamed");
  EXPECT_EQ(changed.default_base_branch, "main");  // a blank branch is ignored
  EXPECT_EQ(changed.default_agent, "shell");
  changed = run(app_->projects->update_project(alpha.id, types::UpdateProject{.default_agent = "  "})).value();
  EXPECT_EQ(changed.default_agent, std::nullopt);

  // A failure half-way leaves nothing changed.
  {
    auto conn = db_->lock();
    // The trigger aborts an update that sets `default_agent`. ABORT undoes just its own statement,
    // so a name written by an earlier statement would survive unless both share a transaction.
    ASSERT_TRUE(conn->execute(
        "CREATE TRIGGER refuse_agent BEFORE UPDATE OF default_agent ON project "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        {}));
  }
  auto half = run(app_->projects->update_project(alpha.id, types::UpdateProject{.name = "Half", .default_agent = "x"}));
  ASSERT_FALSE(half);
  // `Half` was valid by itself, so finding `Renamed` shows that the name was not kept without the
  // agent.
  EXPECT_EQ(app_->projects->project(alpha.id)->name, "Renamed");

  auto missing = app_->projects->project("01NOPE");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(), "project not found");
  (void)gamma;
  (void)beta;
}

}  // namespace
}  // namespace kelvo::sessions::testing
