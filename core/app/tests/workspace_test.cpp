/*
 * Exercises workspace creation, uploads and review comments through the application's services.
 * The tests compare the returned value or error with what is left on disk, in git or in the
 * session's events, so a refusal is also checked for traces. Calls that are asynchronous go
 * through run, which gives back their result.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/app/tests/session_fixture.h"

namespace kelvo::sessions::testing {
namespace {

class WorkspaceTest : public SessionTest {
 protected:
  // Hands the name over untrimmed, so that the service's own trimming is what gets tested. Without
  // a parent the workspace goes into the Kelvo folder under HOME.
  Result<types::Project> make(std::string name, std::optional<std::string> parent = std::nullopt,
                              std::optional<std::string> team = std::nullopt) {
    types::CreateWorkspace req;
    req.name = std::move(name);
    req.parent = std::move(parent);
    req.team = std::move(team);
    return run(app_->workspaces->create_workspace(std::move(req), ""));
  }
};

TEST_F(WorkspaceTest, NamesThatGiveNoFolder) {
  // Three spaces trim to an empty name, while "?!..." survives trimming but has no character a
  // folder name could be built from; hence two different messages.
  EXPECT_EQ(make("   ").error().message(), "give the workspace a name");
  EXPECT_EQ(make("?!...").error().message(), "use letters or digits in the name");
  // The default parent folder must not appear either: the name is checked before anything is
  // created.
  EXPECT_FALSE(fs::exists(tmp_.path() / "Kelvo"));
}

TEST_F(WorkspaceTest, NewRepositoryWithOneCommit) {
  // No identity of the user's own: the first commit still has one.
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) unsetenv(v);
  // Trimming gives the display name "Q3 Launch Plan!". The folder name is then lower-cased, with
  // hyphens for the spaces and the "!" dropped: q3-launch-plan.
  auto p = make("  Q3 Launch Plan! ");
  ASSERT_TRUE(p) << p.error().message();
  const fs::path folder = tmp_.path() / "Kelvo" / "q3-launch-plan";  // HOME is the test folder
  EXPECT_EQ(p->root_path, folder.string());
  EXPECT_EQ(p->name, "Q3 Launch Plan!");
  EXPECT_EQ(p->default_base_branch, "main");
  EXPECT_TRUE(p->has_config);
  EXPECT_EQ(read_file(folder / "kelvo.toml"), "[project]\nname = \"Q3 Launch Plan!\"\n");
  EXPECT_EQ(read_file(folder / "README.md"),
            "# Q3 Launch Plan!\n\nA Kelvo workspace. Put briefs, notes, data and drafts here; each team member "
            "works on its own copy and the lead brings the results together.\n");
  // A single line of output also proves that there is exactly one commit on main.
  EXPECT_EQ(sh(folder, "git log --format=%s main"), "Start the workspace\n");
  EXPECT_EQ(sh(folder, "git ls-tree --name-only main"), "README.md\nkelvo.toml\n");
  EXPECT_EQ(sh(folder, "git log -1 --format=%an main"), "Kelvo\n");
  // Empty output means that both files were committed and nothing is left modified or untracked.
  EXPECT_EQ(sh(folder, "git status --porcelain"), "");

  // Another spelling, but it also gives q3-launch-plan, which now holds files. The conflict
  // depends on the folder, not on the name.
  auto again = make("Q3 launch plan");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_conflict());
  EXPECT_EQ(again.error().message(),
            folder.string() + " already exists and isn't empty; add it as a project instead");
}

TEST_F(WorkspaceTest, ParentFolders) {
  // The leading "~" stands for HOME, and the missing levels deep and er are created on the way.
  auto home = make("Notes", std::string("~/deep/er"));
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->root_path, (tmp_.path() / "deep" / "er" / "notes").string());

  fs::create_directories(tmp_.path() / "empty" / "research");
  auto empty = make("Research", (tmp_.path() / "empty").string());
  ASSERT_TRUE(empty) << "an existing empty folder is used";

  // One hidden file is enough for the folder to count as not empty.
  write_file(tmp_.path() / "hidden" / "sales" / ".keep", "");
  auto hidden = make("Sales", (tmp_.path() / "hidden").string());
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().is_conflict());

  // Here the workspace's own path is taken by a regular file. That is refused too, but not as a
  // conflict, unlike a folder with content.
  write_file(tmp_.path() / "file" / "ops", "a file, not a folder");
  auto file = make("Ops", (tmp_.path() / "file").string());
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().is_conflict());
}

// The data folder holds the master token, the database and every
// session's worktree: no workspace is made in it, and nothing is created
// or committed there before the refusal.
TEST_F(WorkspaceTest, NeverInsideTheDataFolder) {
  // The message names the data folder by its resolved path, but the requested folder as it was
  // given, so only this side is made canonical.
  const std::string data = fs::canonical(data_).string();
  fs::create_directory_symlink(data_, tmp_.path() / "data-link");
  struct Case {
    fs::path parent;
    std::string name;
    std::string folder;  // the folder the name gives
    std::string where;   // the folder's place in the message
  };
  // The parents are the data folder itself, a folder below it, levels that don't exist yet, and a
  // link that leads into it, which comparing the paths as text would miss. In the last case the
  // parent is outside, but the name "Data" gives the data folder itself.
  const Case cases[] = {
      {data_, "Notes", "notes", " is inside Kelvo's data folder " + data},
      {data_ / "logs", "Notes", "notes", " is inside Kelvo's data folder " + data},
      {data_ / "new" / "deeper", "Notes", "notes", " is inside Kelvo's data folder " + data},
      {tmp_.path() / "data-link", "Notes", "notes", " is inside Kelvo's data folder " + data},
      {tmp_.path(), "Data", "data", " is Kelvo's data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent.string());
    auto made = make(c.name, c.parent.string());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is_invalid());
    EXPECT_EQ(made.error().message(), (c.parent / c.folder).string() + c.where + "; a project can't be there");
  }
  EXPECT_FALSE(fs::exists(data_ / "notes"));
  EXPECT_FALSE(fs::exists(data_ / "logs" / "notes"));
  // Would be left behind if the missing parent levels were created before the place is checked.
  EXPECT_FALSE(fs::exists(data_ / "new"));
  EXPECT_FALSE(fs::exists(data_ / ".git"));
  EXPECT_FALSE(fs::exists(data_ / "kelvo.toml"));
  EXPECT_TRUE(app_->projects->projects()->empty());
}

TEST_F(WorkspaceTest, AnyNameKeepsTheConfigurationValid) {
  // Quotes, a backslash, a control byte and a tab all need escaping in a TOML string. The space
  // after \x01 ends the hex escape.
  const std::string name = "say \"hi\" \\ to\x01 the\tteam";
  auto p = make(name);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, name);
  EXPECT_TRUE(p->config_diagnostics.empty());
  // Reading the file back shows that the escaping loses nothing: the parsed name equals the
  // original byte for byte.
  const toml::table parsed = toml::parse_file((fs::path(p->root_path) / "kelvo.toml").string());
  EXPECT_EQ(parsed["project"]["name"].value<std::string>(), name);
}

TEST_F(WorkspaceTest, TeamTemplates) {
  // Template names are case-sensitive. The refusal must leave no filled folder, or the second call
  // with the same name would end in a conflict.
  auto wrong = make("Launch", std::nullopt, std::string("Campaign"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unknown team template Campaign");
  auto p = make("Launch", std::nullopt, std::string("campaign"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(read_file(fs::path(p->root_path) / "kelvo.toml"),
            "[project]\nname = \"Launch\"\nteam = \"campaign\"\n");
}

class UploadsTest : public SessionTest {};

TEST_F(UploadsTest, SavedWithOrWithoutAProject) {
  const types::Project p = project_for(make_repo());
  // Both the project id and the file name are trimmed before use; the path below contains
  // neither's spaces.
  auto mine = app_->uploads->save_upload(std::string(" " + p.id + " "), "  notes.md  ", "abc");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->name, "notes.md");
  EXPECT_EQ(mine->size, 3u);
  EXPECT_EQ(mine->mime, "text/markdown");
  EXPECT_EQ(mine->path, (data_ / "uploads" / p.id / mine->id / "notes.md").string());
  EXPECT_EQ(read_file(mine->path), "abc");

  // A project id of only spaces counts as none, so the path has no project level. Of the given
  // name only the last part, report.PDF, is kept, and the type is found whatever the extension's
  // case.
  auto loose = app_->uploads->save_upload(std::string("  "), "docs/2024/report.PDF", "%PDF");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->path, (data_ / "uploads" / loose->id / "report.PDF").string());
  EXPECT_EQ(loose->mime, "application/pdf");

  // Reading takes only the upload's id and the file name, whether or not the upload belongs to a
  // project.
  EXPECT_EQ(app_->uploads->read_upload(mine->id, "notes.md"), "abc");
  EXPECT_EQ(app_->uploads->read_upload(loose->id, "report.PDF"), "%PDF");
  // A name of ".." must not lead to the folder above the upload.
  EXPECT_FALSE(app_->uploads->read_upload(mine->id, ".."));

  auto twice = app_->uploads->save_upload(std::nullopt, "notes.md", "abc");
  ASSERT_TRUE(twice);
  EXPECT_NE(twice->id, loose->id);
}

TEST_F(UploadsTest, RefusalsStoreNothing) {
  EXPECT_EQ(app_->uploads->save_upload(std::string("no-such-project"), "a.txt", "").error().message(),
            "project not found")
      << "the project is looked at before the size";
  EXPECT_EQ(app_->uploads->save_upload(std::nullopt, "a.txt", "").error().message(), "the file is empty");
  // The limit is 25 * 1024 * 1024 = 26,214,400 bytes, so this is one byte too many.
  EXPECT_EQ(app_->uploads->save_upload(std::nullopt, "a.txt", std::string(26'214'401, 'x')).error().message(),
            "files can be at most 25 MB");
  EXPECT_EQ(app_->uploads->save_upload(std::nullopt, std::string(256, 'n'), "x").error().message(),
            "the file name can be at most 255 bytes");
  // Even the uploads folder is missing, so it is made only once an upload has passed the checks.
  EXPECT_FALSE(fs::exists(data_ / "uploads"));
  EXPECT_FALSE(app_->uploads->read_upload("x", "a.txt"));
}

class CommentsTest : public SessionTest {};

TEST_F(CommentsTest, SentToTheAgentAsOneLine) {
  const types::Session s = running_session(project_for(make_repo()));
  // One comment has a line number and a line break in its text, the other has no line; the two
  // checks below show how each is treated.
  std::vector<types::ReviewComment> comments = {{"src/a.rs", 12, "Rename\nthis"},
                                                {"README.md", std::nullopt, "Typo"}};
  ASSERT_TRUE(run(app_->agent->send_comments(s.id, comments)));
  auto events = events_of(s.id, "review_comments");
  ASSERT_EQ(events.size(), 1u);
  // The recorded event keeps the comments as they were given, with the line break and a null line.
  EXPECT_EQ(events[0], boost::json::parse(R"([{"line":12,"path":"src/a.rs","text":"Rename\nthis"},)"
                                          R"({"line":null,"path":"README.md","text":"Typo"}])"));
  auto inputs = events_of(s.id, "input");
  ASSERT_EQ(inputs.size(), 1u);
  // In the agent's input the line break becomes a space, and the place is written [path:line], or
  // [path] when there is no line.
  EXPECT_EQ(inputs[0].at("text"),
            "Please address these review comments on your changes: [src/a.rs:12] Rename this [README.md] Typo");
}

TEST_F(CommentsTest, NothingRecordedWhenNothingIsDelivered) {
  const types::Session s = running_session(project_for(make_repo()));
  EXPECT_EQ(run(app_->agent->send_comments(s.id, {})).error().message(), "no comments to send");
  EXPECT_TRUE(run(app_->agent->send_comments("nope", {{"a", 1, "x"}})).error().is_not_found());
  app_->sessions->procs().agent(s.id)->kill();
  // Waits for the process to end, since a send right after the kill could still reach it.
  run(app_->sessions->procs().agent(s.id)->wait());
  EXPECT_FALSE(run(app_->agent->send_comments(s.id, {{"a", 1, "x"}})));
  // The event is recorded only after delivery, so neither the empty list nor the failed send
  // leaves one.
  EXPECT_TRUE(events_of(s.id, "review_comments").empty());
}

}  // namespace
}  // namespace kelvo::sessions::testing
