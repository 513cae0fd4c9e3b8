/*
 * Drives session creation end to end against real git repositories and a private database. Tests
 * make a repository, register it as a project, then create sessions through the fixture's create,
 * which expects success, or through the creation service directly when a refusal or raw result
 * matters. Success is judged twice: on the record returned while setup is still under way, and on
 * the state reached after waiting. Refusals are judged by the exact message and by the absence of
 * rows, branches and events left behind.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

class CreateTest : public ServiceTest {
 protected:
  // The statement must yield a row with an integer in its first column, because both results are
  // unwrapped unchecked. COUNT(*) qualifies even on an empty table, where it gives 0.
  std::int64_t count(const std::string& sql) {
    auto conn = db_->lock();
    return conn->query_row(sql, {}, [](const db::Row& r) { return r.int64(0); }).value().value();
  }
};

TEST_F(CreateTest, ShellSessionMainRoad) {
  const fs::path repo = make_repo("My Repo");
  const types::Project project = add(repo);

  // No title is given, so it comes from the prompt: the first line without its heading and bold
  // marks gives "Fix the login form", and that in turn gives fix-the-login-form for both the
  // branch and the folder.
  types::CreateSession req{.project_id = project.id, .prompt = "# Fix the **login** form\nand more"};
  req.agent = "shell";
  const types::Session s = create(req);

  EXPECT_EQ(s.status, types::SessionStatus::setting_up);
  EXPECT_EQ(s.title, "Fix the login form");
  EXPECT_EQ(s.branch, "kelvo/fix-the-login-form");
  EXPECT_EQ(s.base_ref, "main");
  EXPECT_EQ(s.mode, types::SessionMode::terminal);
  EXPECT_EQ(s.permission_mode, "acceptEdits");
  EXPECT_EQ(s.kind, "solo");
  // The folder joins the repository's name in lower case, its space turned into a dash, with the
  // last six characters of the project id.
  const std::string project_dir = "my-repo-" + project.id.substr(project.id.size() - 6);
  EXPECT_EQ(s.worktree_path, (data_ / "worktrees" / project_dir / "fix-the-login-form").string());
  // Ten leased ports in walking order from the first (consecutive unless a
  // port is in use elsewhere, which parallel tests may do).
  ASSERT_EQ(s.ports.size(), 10u);
  int walked = 0;
  for (std::size_t i = 1; i < s.ports.size(); ++i) {
    // Ports wrap within a range of 8000, so the distance is taken modulo 8000: from 48999 to 41000
    // is -7999 + 8000 = 1. Two equal neighbours would give 0 and fail the check below.
    const int step = (s.ports[i] - s.ports[i - 1] + 8000) % 8000;
    EXPECT_GE(step, 1);
    walked += step;
  }
  // A total under 8000 means the walk never came round to its first port again, so all ten ports
  // are distinct.
  EXPECT_LT(walked, 8000);
  {
    auto conn = db_->lock();
    // Text order matches port order here: the bare KELVO_PORT sorts before its suffixed forms, and
    // the suffixes stay at one digit.
    auto leases = conn->query("SELECT port, label FROM port_lease WHERE session_id = ?1 ORDER BY label",
                              {db::Value(s.id)}, [](const db::Row& r) {
                                return std::to_string(r.int64(0).value()) + "=" + r.text(1).value();
                              });
    ASSERT_EQ(leases->size(), 10u);
    EXPECT_EQ(leases->at(0), std::to_string(s.ports[0]) + "=KELVO_PORT");
    EXPECT_EQ(leases->at(9), std::to_string(s.ports[9]) + "=KELVO_PORT_9");
  }

  // Creation returns before setup ends, so the worktree, the branch and the agent process can only
  // be checked from here on.
  const types::Session running = wait_status(s.id, types::SessionStatus::running);
  EXPECT_TRUE(fs::is_regular_file(fs::path(s.worktree_path) / "README.md"));
  EXPECT_EQ(sh(repo, "git branch --list --format='%(refname:short)' kelvo/fix-the-login-form"),
            "kelvo/fix-the-login-form\n");
  ASSERT_EQ(running.processes.size(), 1u);
  EXPECT_EQ(running.processes[0].kind, "agent");
  EXPECT_EQ(running.processes[0].status, types::ProcessStatus::running);
  EXPECT_EQ(running.setup_status, std::nullopt);
  EXPECT_EQ(event_kinds(s.id), (std::vector<std::string>{"created", "agent_started"}));
}

TEST_F(CreateTest, NamesAvoidTakenBranchesAndFolders) {
  const fs::path repo = make_repo();
  const types::Project project = add(repo);
  sh(repo, "git branch kelvo/fix-login && git branch kelvo/fix-login-2");
  const std::string project_dir = "repo-" + project.id.substr(project.id.size() - 6);
  // A plain folder that git doesn't know as a worktree; its name must still count as taken.
  fs::create_directories(data_ / "worktrees" / project_dir / "fix-login");

  types::CreateSession req{.project_id = project.id, .prompt = "whatever"};
  req.title = "Fix login";
  req.agent = "shell";
  const types::Session s = create(req);
  EXPECT_EQ(s.title, "Fix login");
  // Branch and folder are numbered separately. The bare branch name and -2 exist, so the branch
  // gets -3, while only the bare folder exists, so the folder gets -2.
  EXPECT_EQ(s.branch, "kelvo/fix-login-3");
  EXPECT_EQ(fs::path(s.worktree_path).filename(), "fix-login-2");
}

TEST_F(CreateTest, SimultaneousCreationsWithOnePromptGetTheirOwnNames) {
  const fs::path repo = make_repo();
  const types::Project project = add(repo);
  constexpr int kCount = 8;
  // Sized up front so that each thread writes only its own slot, without a lock and without the
  // vector moving.
  std::vector<std::optional<Result<types::Session>>> results(kCount);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCount; ++i) {
      callers.emplace_back([&, i] {
        // run blocks its calling thread until the creation finishes, so overlapping creations need
        // a thread each.
        results[i] = run(app_->creation->create({.project_id = project.id, .prompt = "Dup test", .agent = "shell"}, "",
                                           std::nullopt));
      });
    }
    for (auto& t : callers) t.join();
  }
  // The names creations one after the other would have got, each once.
  std::set<std::string> branches, folders, expected_branches, expected_folders;
  for (int i = 0; i < kCount; ++i) {
    // The first name has no suffix and the second gets -2, so eight creations end at -8.
    const std::string suffix = i == 0 ? "" : "-" + std::to_string(i + 1);
    expected_branches.insert("kelvo/dup-test" + suffix);
    expected_folders.insert("dup-test" + suffix);
  }
  std::vector<std::string> ids;
  for (auto& r : results) {
    ASSERT_TRUE(*r) << r->error().message();
    branches.insert((*r)->branch);
    folders.insert(fs::path((*r)->worktree_path).filename().string());
    ids.push_back((*r)->id);
  }
  // Sets ignore which caller got which name, yet a name handed out twice would leave fewer than
  // eight entries and fail.
  EXPECT_EQ(branches, expected_branches);
  EXPECT_EQ(folders, expected_folders);
  // So every setup makes its own branch and worktree.
  for (const std::string& id : ids) wait_started(id);
}

TEST_F(CreateTest, DefaultsFromRequestFileAndSettings) {
  const fs::path repo = make_repo();
  // Written after the repository's only commit, so these values come from the project's folder.
  // The empty prefix yields a branch without kelvo/, and extra = 0 leaves one port instead of ten.
  write_file(repo / "kelvo.toml", "[project]\nbranch_prefix = \"\"\n[ports]\nextra = 0\n");
  const types::Project project = add(repo);

  types::Settings settings;
  settings.effort = "high";
  settings.models["claude-code"] = "sonnet";
  settings.permission_mode = "plan";
  settings.ai_titles = false;
  ASSERT_TRUE(app_->settings->save_settings(settings));

  // A prompt and a title of nothing but whitespace count as missing, which leads to "New session".
  types::CreateSession req{.project_id = project.id, .prompt = "  \n "};
  req.title = "   ";
  req.effort = "";  // empty falls back to the settings
  req.mode = "terminal";  // no chat process: the settings are all this is about
  const types::Session s = create(req);
  EXPECT_EQ(s.agent, "claude-code");
  EXPECT_EQ(s.mode, types::SessionMode::terminal);
  EXPECT_EQ(s.title, "New session");
  EXPECT_EQ(s.branch, "new-session");
  // The agent was left unset and became claude-code, and the settings' model is looked up under
  // that name.
  EXPECT_EQ(s.model, "sonnet");
  EXPECT_EQ(s.effort, "high");
  EXPECT_EQ(s.permission_mode, "plan");
  EXPECT_EQ(s.ports.size(), 1u);

  types::CreateSession odd{.project_id = project.id, .prompt = "x", .mode = "terminal"};
  odd.title = "  padded  ";
  const types::Session t = create(odd);
  // Whitespace only matters when deciding whether a title is blank; a title with text is stored
  // unchanged.
  EXPECT_EQ(t.title, "  padded  ");
}

TEST_F(CreateTest, RefusalsStoreNothing) {
  const fs::path repo = make_repo();
  const types::Project project = add(repo);
  // Each error is the whole expected message. An agent or mode that is set but empty is refused,
  // whereas leaving it unset picks a default. The NUL case passes its length of 6 because a plain
  // literal would end at "main".
  struct Case {
    const char* name;
    types::CreateSession req;
    const char* error;
  } cases[] = {
      {"project", {.project_id = "01MISSING", .prompt = "x"}, "project not found"},
      {"agent", {.project_id = project.id, .prompt = "x", .agent = "nope"}, "unknown agent nope"},
      {"empty agent", {.project_id = project.id, .prompt = "x", .agent = ""}, "unknown agent "},
      {"model", {.project_id = project.id, .prompt = "x", .agent = "claude-code", .model = "gpt-5"},
       "gpt-5 isn't a model claude-code knows"},
      {"chat shell", {.project_id = project.id, .prompt = "x", .agent = "shell", .mode = "chat"},
       "shell supports only terminal mode"},
      {"mode", {.project_id = project.id, .prompt = "x", .agent = "shell", .mode = ""}, "unknown mode "},
      {"permission", {.project_id = project.id, .prompt = "x", .agent = "shell", .permission_mode = "yolo"},
       "unknown permission mode yolo"},
      {"chat after a fault", {.project_id = project.id, .prompt = "x", .mode = "chat", .permission_mode = "yolo"},
       "unknown permission mode yolo"},
      // Refused as setting it later is, rather than stored as none.
      {"effort", {.project_id = project.id, .prompt = "x", .agent = "shell", .effort = "bogus"}, "unknown effort bogus"},
      {"base with a NUL", {.project_id = project.id, .prompt = "x", .agent = "shell", .base = std::string("main\0x", 6)},
       "base must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    auto s = run(app_->creation->create(c.req, "", std::nullopt));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
  // Callers can tell this refusal by its category as well as by its text.
  auto missing = run(app_->creation->create({.project_id = "01MISSING", .prompt = "x"}, "", std::nullopt));
  EXPECT_TRUE(missing.error().is_not_found());

  // A base that names no commit: the message, then git's own error.
  auto base = run(app_->creation->create({.project_id = project.id, .prompt = "x", .agent = "shell", .base = "nope"},
                                    "", std::nullopt));
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message(),
            "base nope not found: git rev-parse failed: fatal: Needed a single revision");
  // An empty base is looked up and refused, not replaced by a default. The two spaces in the
  // message surround the empty name, and git's own text after it is left open.
  auto empty_base = run(app_->creation->create({.project_id = project.id, .prompt = "x", .agent = "shell", .base = ""},
                                          "", std::nullopt));
  ASSERT_FALSE(empty_base);
  EXPECT_TRUE(empty_base.error().message().starts_with("base  not found: ")) << empty_base.error().message();

  // The database is new for each test and no creation here succeeded, so whole-table counts must
  // be zero.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM port_lease"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_event"), 0);
  EXPECT_EQ(sh(repo, "git branch --list 'kelvo/*'"), "");
}

// Prefix and slug join to --output=/tmp/x/fix, which git could read as an option because of its
// leading dashes. The name must be refused before a session is stored.
TEST_F(CreateTest, UntrustedPrefixCannotReachGitAsAnOption) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[project]\nbranch_prefix = \"--output=/tmp/x/\"\n");
  const types::Project project = add(repo);
  auto s = run(app_->creation->create({.project_id = project.id, .prompt = "fix", .agent = "shell"}, "", std::nullopt));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "--output=/tmp/x/fix is not a valid branch name");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 0);
}

TEST_F(CreateTest, FailedPortLeaseLeavesNoGhost) {
  const fs::path repo = make_repo();
  const types::Project project = add(repo);
  // Every port of the range already leased to another session.
  const types::Session holder = create({.project_id = project.id, .prompt = "hold", .agent = "shell"});
  {
    auto conn = db_->lock();
    // Clears the holder's own leases first, since the insert below covers their ports again. It
    // fills 41000 to 48999, which is 8000 rows; the 49000 in the error message is the exclusive
    // end.
    ASSERT_TRUE(conn->execute("DELETE FROM port_lease", {}));
    ASSERT_TRUE(conn->execute(
        "WITH RECURSIVE p(n) AS (SELECT 41000 UNION ALL SELECT n + 1 FROM p WHERE n < 48999) "
        "INSERT INTO port_lease(port, session_id, label) SELECT n, ?1, 'x' FROM p",
        {db::Value(holder.id)}));
  }
  // Subscribed before the failing creation, so whatever that publishes is queued for the loop at
  // the end.
  auto events = bus_->subscribe_since(std::nullopt);
  auto s = run(app_->creation->create({.project_id = project.id, .prompt = "second", .agent = "shell"}, "",
                                 std::nullopt));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no free ports left in 41000..49000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 1);
  // The holder is left out because its own setup records events at its own pace.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_event WHERE session_id <> '" + holder.id + "'"), 0);
  // The holder's own setup may publish; nothing else is.
  for (;;) {
    // Takes only what is already queued, without waiting; any alternative other than the first
    // means there is no event to read, which ends the loop.
    auto r = events.receiver.try_recv();
    if (r.index() != 0) break;
    const auto* u = std::get_if<types::SessionUpdatedEvent>(&std::get<0>(r)->event);
    EXPECT_TRUE(u != nullptr && u->session.id == holder.id) << types::event_type(std::get<0>(r)->event);
  }
}

}  // namespace
}  // namespace kelvo::sessions::testing
