/*
 * Runs a session's setup end to end: a repository with a kelvo.toml is registered as a project,
 * the config is approved by its hash, and a shell session is created whose worktree is then
 * prepared in the background. Because creation returns before that work ends, the tests poll the
 * stored session for a status before they look at anything else. Results are read from the
 * worktree's files, the setup log and exit file under data_, the session's fields and its event
 * kinds. Approval belongs to the config's content, so a test that expects its script to run writes
 * kelvo.toml first, approves it next and creates the session last.
 */
#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

class SetupTest : public ServiceTest {
 protected:
  // Returns the session as it was at creation, with id and worktree_path already set but setup and
  // agent possibly still to come. Callers take those two from it and get later state through
  // wait_status or wait_for.
  types::Session shell_session(const types::Project& p, const std::string& prompt = "work") {
    return create({.project_id = p.id, .prompt = prompt, .agent = "shell"});
  }
};

// The copy list mixes a plain file, a name with no source, a relative and an absolute path that
// leave the repository, and a folder. README.md in the symlink list is already in each worktree
// because it is committed.
constexpr const char* kSetupToml = R"([setup]
script = "echo ran > setup-ran.txt"
copy = [".env", "missing.txt", "../escape", "/etc/hostname", "conf"]
symlink = ["node_modules", "README.md"]
)";

TEST_F(SetupTest, CommandsRunOnlyAfterApproval) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", kSetupToml);
  // These three are written after the repository was made and are not committed, so a worktree can
  // get them through copy or symlink but not from git.
  write_file(repo / ".env", "SECRET=1\n");
  write_file(repo / "conf/a/b.txt", "deep\n");
  write_file(repo / "node_modules/pkg/index.js", "x\n");
  const types::Project project = add(repo);
  EXPECT_EQ(project.trust, "needs_approval");

  // Awaiting approval: no copies, links or script, agent started anyway.
  const types::Session held = shell_session(project, "held");
  // The agent starts after the point where setup would run, so once the session is running the
  // absences checked below are final and not just early.
  const types::Session running = wait_status(held.id, types::SessionStatus::running);
  const fs::path held_tree = held.worktree_path;
  EXPECT_FALSE(fs::exists(held_tree / "setup-ran.txt"));
  EXPECT_FALSE(fs::exists(held_tree / ".env"));
  // symlink_status looks at the link itself; a plain exists() follows it and would miss a link
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(held_tree / "node_modules")));
  // A withheld setup leaves the status unset, which differs from the pending that a team session
  // gets.
  EXPECT_EQ(running.setup_status, std::nullopt);
  EXPECT_EQ(event_kinds(held.id), (std::vector<std::string>{"created", "setup_needs_approval", "agent_started"}));

  // Approved: everything runs.
  auto trust = app_->trust->config_trust(project.id).value();
  ASSERT_TRUE(trust.hash);
  ASSERT_TRUE(app_->trust->approve_config(project.id, *trust.hash));
  // A second session is needed: the held one has already passed its setup and started its agent.
  const types::Session s = shell_session(project, "approved");
  const types::Session done = wait_status(s.id, types::SessionStatus::running);
  const fs::path tree = s.worktree_path;
  // The script writes to a relative path, so finding the file here also shows that it ran with the
  // worktree as its working directory.
  EXPECT_EQ(read_file(tree / "setup-ran.txt"), "ran\n");
  EXPECT_EQ(read_file(tree / ".env"), "SECRET=1\n");
  EXPECT_EQ(read_file(tree / "conf/a/b.txt"), "deep\n");
  EXPECT_FALSE(fs::exists(tree / "missing.txt"));
  // Joined to a worktree directly under worktrees, "../escape" would name this path.
  EXPECT_FALSE(fs::exists(data_ / "worktrees" / "escape"));
  EXPECT_TRUE(fs::is_symlink(tree / "node_modules"));
  // The link points at the repository's own folder, so sessions share one node_modules with it
  // instead of each holding a copy.
  EXPECT_EQ(fs::read_symlink(tree / "node_modules"), repo / "node_modules");
  EXPECT_FALSE(fs::is_symlink(tree / "README.md")) << "a committed file stays as it is";
  EXPECT_EQ(done.setup_status, types::SetupStatus::done);
  // The exit file holds the bare code as text, without a newline.
  EXPECT_EQ(read_file(data_ / "logs" / s.id / "setup.exit"), "0");
  EXPECT_EQ(event_kinds(s.id), (std::vector<std::string>{"created", "setup", "agent_started"}));

  // A changed command needs approval again.
  write_file(repo / "kelvo.toml", std::string(kSetupToml) + "[env]\nMODE = \"dev\"\n");
  EXPECT_EQ(app_->projects->project(project.id)->trust, "needs_approval");
  EXPECT_TRUE(app_->sessions->config_needs_approval(s.id));
  // The difference is taken against the approved config: the [setup] part is unchanged, so the new
  // MODE key under [env] is the one item listed, as "env.MODE".
  const auto changes = app_->trust->config_trust(project.id)->changes;
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].item, "env.MODE");
  EXPECT_EQ(changes[0].change, "added");
}

// Entries that name no path of the repository are skipped, and the setup's
// output says so ahead of the script's own, in its log and its terminal.
TEST_F(SetupTest, EntriesOutsideTheRepositoryAreToldInTheSetupOutput) {
  // `told` is the exact text expected ahead of the script's output; when empty it also marks the
  // row as the one without skipped entries.
  struct Case {
    const char* name;
    const char* entries;
    std::string told;
  } cases[] = {
      {"all inside", "copy = [\".env\"]\nsymlink = [\"node_modules\"]\n", ""},
      {"some outside",
       "copy = [\"../escape\", \".env\", \"/etc/hostname\", \"\"]\nsymlink = [\"node_modules\", \"../up\"]\n",
       "kelvo: skipped [setup] copy \"../escape\": not a path inside the repository\r\n"
       "kelvo: skipped [setup] copy \"/etc/hostname\": not a path inside the repository\r\n"
       "kelvo: skipped [setup] copy \"\": not a path inside the repository\r\n"
       "kelvo: skipped [setup] symlink \"../up\": not a path inside the repository\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows run against the same services, so each needs a repository folder of its own.
    const fs::path repo = make_repo(std::string("repo-") + (c.told.empty() ? "inside" : "outside"));
    write_file(repo / "kelvo.toml", std::string("[setup]\nscript = \"echo done\"\n") + c.entries);
    write_file(repo / ".env", "SECRET=1\n");
    write_file(repo / "node_modules/pkg/index.js", "x\n");
    const types::Project project = add(repo);
    ASSERT_TRUE(app_->trust->approve_config(project.id, *app_->trust->config_trust(project.id)->hash));
    const types::Session s = shell_session(project);
    const types::Session running = wait_status(s.id, types::SessionStatus::running);
    EXPECT_EQ(running.setup_status, types::SetupStatus::done);
    EXPECT_EQ(read_file(fs::path(s.worktree_path) / ".env"), "SECRET=1\n");

    const fs::path log = data_ / "logs" / s.id / "setup.log";
    // A running session does not promise that the log's last line has been written, so the exact
    // comparison below waits for it. echo ends its line with a bare newline; the "\r" is added by
    // the terminal the script runs in.
    wait_until([&] { return read_file(log).ends_with("done\r\n"); }, "the script's output in its log");
    // Equality also pins the order, copy entries before symlink entries and each in list order,
    // and that accepted entries such as .env produce no line.
    EXPECT_EQ(read_file(log), c.told + "done\r\n");
    // The ended setup process can still be looked up by its kind, and its recent output has to
    // match the log, skip lines included.
    const auto setups = app_->sessions->procs().of_kind(s.id, "setup");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0]->recent_output(), c.told + "done\r\n");
  }
}

TEST_F(SetupTest, FailingScriptEndsInErrorWithoutAgent) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[setup]\nscript = \"echo broken; exit 3\"\n");
  const types::Project project = add(repo);
  ASSERT_TRUE(app_->trust->approve_config(project.id, *app_->trust->config_trust(project.id)->hash));

  const types::Session s = shell_session(project);
  // Waits for both fields at once: a snapshot taken on the error status alone could come before
  // unread is set.
  const types::Session failed = wait_for(
      s.id, [](const types::Session& x) { return x.status == types::SessionStatus::error && x.unread; },
      "the failure and its attention");
  EXPECT_EQ(failed.last_error,
            "Setup script failed (exit code 3). See the setup log; fix kelvo.toml or resume to start the "
            "agent anyway.");
  EXPECT_TRUE(failed.unread);
  EXPECT_EQ(failed.setup_status, types::SetupStatus::failed);
  EXPECT_EQ(read_file(data_ / "logs" / s.id / "setup.exit"), "3");
  for (const auto& p : failed.processes) EXPECT_NE(p.kind, "agent");
  EXPECT_EQ(event_kinds(s.id), (std::vector<std::string>{"created", "setup"}));

  // Resume starts the agent anyway.
  ASSERT_TRUE(run(app_->agent->start_agent(s.id, true)));
  // No polling is needed, since the status is already stored when start_agent returns. The failed
  // script is not run again.
  EXPECT_EQ(app_->sessions->get(s.id)->status, types::SessionStatus::running);
}

TEST_F(SetupTest, ASetupCutShortByShutdownIsLeftForRecovery) {
  // Must exist before the shutdown, because the message it records is what the test waits for.
  log::Capture logs;
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[setup]\nscript = \"sleep 60\"\n");
  const types::Project project = add(repo);
  ASSERT_TRUE(app_->trust->approve_config(project.id, *app_->trust->config_trust(project.id)->hash));
  const types::Session s = shell_session(project);
  // The shutdown has to hit a script that is really running; its 60 seconds leave ample time for
  // that.
  wait_for(
      s.id, [](const types::Session& x) { return x.setup_status == types::SetupStatus::running; }, "setup running");

  // The exit kills the script; that is no failure of the session, and no
  // agent may start behind the exit's back.
  app_->sessions->procs().shutdown();
  // The predicate ignores the session, since the stop changes nothing in it to wait for; wait_for
  // serves here to poll the captured log.
  wait_for(s.id, [&](const types::Session&) { return !logs.with_message("session setup stopped by shutdown").empty(); },
           "the setup to stop");
  const types::Session after = app_->sessions->get(s.id).value();
  // The session keeps setting_up, the state from which recover() below moves it to idle.
  EXPECT_EQ(after.status, types::SessionStatus::setting_up);
  EXPECT_EQ(after.last_error, std::nullopt);
  EXPECT_FALSE(after.unread);
  for (const auto& p : after.processes) EXPECT_NE(p.kind, "agent");
  // The same call starts the agent after a failed script, but once the processes are shut down it
  // is refused.
  auto refused = run(app_->agent->start_agent(s.id, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "shutting down");

  // The next start recovers it like any session the exit interrupted.
  ASSERT_TRUE(app_->recovery->recover());
  const types::Session recovered = app_->sessions->get(s.id).value();
  EXPECT_EQ(recovered.status, types::SessionStatus::idle);
  EXPECT_EQ(recovered.last_error, "Kelvo was restarted. Resume to continue the agent.");
}

TEST_F(SetupTest, RunSetupAgainAndItsRefusals) {
  const fs::path repo = make_repo();
  // The script runs until the test lets it end.
  write_file(repo / "kelvo.toml",
             "[setup]\nscript = \"while [ ! -f go ]; do sleep 0.05; done; echo again >> count.txt\"\n");
  const types::Project project = add(repo);
  // Created before approval, so its own setup is withheld and the run_setup calls below are the
  // first to reach the script.
  const types::Session held = shell_session(project);
  wait_status(held.id, types::SessionStatus::running);

  // Not approved: the script is withheld.
  auto refused = run(app_->setup->run_setup(held.id));
  ASSERT_FALSE(refused);
  // A conflict is something approval can resolve; the missing script at the end is reported as a
  // different kind of error.
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_EQ(refused.error().message(), kUnapprovedCommands);

  ASSERT_TRUE(app_->trust->approve_config(project.id, *app_->trust->config_trust(project.id)->hash));
  // The first run is started in the background; a second one while it runs
  // is refused.
  std::promise<Result<int>> first;
  auto first_result = first.get_future();
  // The service and the id are passed as parameters and not captured, because parameters are
  // copied into the coroutine's frame while captures die with the temporary lambda. `out` is a
  // reference, so `first` must outlive the set_value call.
  runtime::spawn(rt_, [](std::shared_ptr<lifecycle::Setup> svc, std::string id,
                         std::promise<Result<int>>& out) -> boost::asio::awaitable<void> {
    out.set_value(co_await svc->run_setup(id));
  }(app_->setup, held.id, first));
  // Without this wait the second call could get in first and run the script itself.
  wait_for(
      held.id, [](const types::Session& s) { return s.setup_status == types::SetupStatus::running; }, "setup running");
  auto second = run(app_->setup->run_setup(held.id));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "setup is already running");
  // The script looks for "go" relative to the worktree every 0.05 seconds, so this file ends its
  // loop.
  write_file(fs::path(held.worktree_path) / "go", "");
  // Blocks until the background run has finished; the value is the script's exit code.
  EXPECT_EQ(first_result.get().value(), 0);
  // The script appends, so a single line proves that the refused second call did not run it.
  EXPECT_EQ(read_file(fs::path(held.worktree_path) / "count.txt"), "again\n");
  EXPECT_EQ(app_->sessions->get(held.id)->setup_status, types::SetupStatus::done);

  // No script at all.
  write_file(repo / "kelvo.toml", "[project]\nname = \"x\"\n");
  // kelvo.toml is read again on the call, so the edit counts without registering the project anew.
  auto none = run(app_->setup->run_setup(held.id));
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().is_conflict());
  EXPECT_EQ(none.error().message(), "this project has no [setup] script in kelvo.toml");
}

TEST_F(SetupTest, TeamSessionsLeaveTheScriptForLater) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[setup]\nscript = \"touch ran\"\n");
  const types::Project project = add(repo);
  ASSERT_TRUE(app_->trust->approve_config(project.id, *app_->trust->config_trust(project.id)->hash));
  {
    // The inner block gives the connection back before create() below has to store a session.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) "
        "VALUES ('T1', '', ?1, 't', 'g', 'x', 0)",
        {db::Value(project.id)}));
  }
  // The pair holds the team's id and the member's role; passing it is what makes the stored
  // session one of kind "team".
  auto s = run(app_->creation->create({.project_id = project.id, .prompt = "x", .agent = "shell"}, "",
                                 std::make_pair(std::string("T1"), std::string("developer-1"))));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, "team");
  EXPECT_EQ(s->role, "developer-1");
  const types::Session running = wait_status(s->id, types::SessionStatus::running);
  // The config is approved, yet the script is neither run nor dropped: pending records that it is
  // still owed.
  EXPECT_EQ(running.setup_status, types::SetupStatus::pending);
  EXPECT_FALSE(fs::exists(fs::path(s->worktree_path) / "ran"));
}

TEST_F(SetupTest, AutoStartedServicesComeUpInNameOrderBeforeTheAgent) {
  const fs::path repo = make_repo();
  // web stands before api in the file, so the order expected below cannot come from the file's
  // order.
  write_file(repo / "kelvo.toml", "[run.web]\ncmd = \"sleep 60\"\n[run.api]\ncmd = \"sleep 60\"\n");
  const types::Project project = add(repo);
  ASSERT_TRUE(app_->trust->approve_config(project.id, *app_->trust->config_trust(project.id)->hash));
  types::Settings settings;
  settings.auto_start_services = true;
  ASSERT_TRUE(app_->settings->save_settings(settings));

  const types::Session s = shell_session(project);
  const types::Session running = wait_status(s.id, types::SessionStatus::running);
  std::vector<std::string> kinds;
  for (const auto& p : running.processes) kinds.push_back(p.kind);
  // A service's process kind is "run:" followed by its name, so [run.api] gives "run:api".
  EXPECT_EQ(kinds, (std::vector<std::string>{"run:api", "run:web", "agent"}));
  ASSERT_EQ(running.services.size(), 2u);
  EXPECT_EQ(running.services[0].status, types::ServiceStatus::running);
  EXPECT_EQ(running.services[1].status, types::ServiceStatus::running);
}

TEST_F(SetupTest, MissingWorktreeFolderFailsTheSetup) {
  const fs::path repo = make_repo();
  const types::Project project = add(repo);
  // The worktrees folder cannot be made: a file stands where it belongs.
  write_file(data_ / "worktrees", "not a folder");
  // The session is stored before its worktree is made, so the failure shows up as the session's
  // status and not as a refused creation.
  const types::Session s = shell_session(project);
  const types::Session failed = wait_for(
      s.id, [](const types::Session& x) { return x.status == types::SessionStatus::error && x.unread; },
      "the failure and its attention");
  // Compares the start alone, as the rest is the reason for the failure. A missing error becomes
  // "" and fails the check without throwing.
  EXPECT_TRUE(failed.last_error.value_or("").starts_with("creating " + (data_ / "worktrees").string()))
      << failed.last_error.value_or("");
}

}  // namespace
}  // namespace kelvo::sessions::testing
