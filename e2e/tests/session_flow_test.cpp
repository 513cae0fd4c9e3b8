// The main road of one session, driven the way the desktop app and the web
// UI drive it: create a shell session from a prompt, follow it on the event
// WebSocket, watch and type into its terminal, review and checkpoint its
// changes, commit, and archive it.
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class HttpSessionFlowTest : public CoreTest {};

TEST_F(HttpSessionFlowTest, AShellSessionFromPromptToArchive) {
  auto project = add_project("repo");
  const std::string project_id = text_of(project, "id");
  EventStream events(*core);

  // Created at once, before anything slow happens.
  auto created = create_session(json::serialize(
      json::object{{"project_id", project_id}, {"prompt", "Add a greeting file"}, {"agent", "shell"}}));
  const std::string id = text_of(created, "id");
  EXPECT_EQ(text_of(created, "status"), "setting_up");
  EXPECT_EQ(text_of(created, "title"), "Add a greeting file");
  EXPECT_EQ(text_of(created, "branch"), "kelvo/add-a-greeting-file");
  EXPECT_EQ(text_of(created, "mode"), "terminal");
  EXPECT_EQ(text_of(created, "base_ref"), "main");
  const fs::path worktree = text_of(created, "worktree_path");
  EXPECT_EQ(worktree, core->data_dir() / "worktrees" / ("repo-" + project_id.substr(20)) / "add-a-greeting-file");
  EXPECT_EQ(created.at("ports").as_array().size(), 10u);

  // The event stream follows it to running.
  std::vector<std::string> statuses;
  auto seen = events.until("session_updated", [&](const json::object& e) {
    const auto& s = updated_session(e);
    if (text_of(s, "id") != id) return false;
    statuses.push_back(text_of(s, "status"));
    return statuses.back() == "running" || statuses.back() == "error";
  });
  ASSERT_FALSE(seen.empty()) << "no session_updated with running";
  EXPECT_EQ(statuses.front(), "setting_up");
  ASSERT_EQ(statuses.back(), "running") << core->log();
  EXPECT_TRUE(fs::is_directory(worktree));
  EXPECT_EQ(git(worktree, {"branch", "--show-current"}), "kelvo/add-a-greeting-file\n");

  // Input through the API reaches the shell.
  auto input = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"printf 'hello\\n' > greeting.txt"})");
  ASSERT_EQ(input.status, 204) << input.body;
  EXPECT_TRUE(input.body.empty());
  EXPECT_FALSE(input.header("content-type"));
  EXPECT_TRUE(eventually([&] { return read_file(worktree / "greeting.txt") == "hello\n"; }));

  // Review: the new file, and its two sides.
  auto changes = api->get("/api/v1/sessions/" + id + "/changes");
  ASSERT_EQ(changes.status, 200) << changes.body;
  EXPECT_EQ(changes.body,
            R"([{"path":"greeting.txt","status":"untracked","old_path":null,"additions":1,"deletions":0,)"
            R"("binary":false}])");
  auto diff = api->get("/api/v1/sessions/" + id + "/diff?path=greeting.txt");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(text_of(diff.json(), "old_text"), "");
  EXPECT_EQ(text_of(diff.json(), "new_text"), "hello\n");
  EXPECT_EQ(api->get("/api/v1/sessions/" + id + "/diff?path=../x").status, 400);

  // A checkpoint, none again for the same files, and a restore.
  auto cp = api->post_empty("/api/v1/sessions/" + id + "/checkpoints");
  ASSERT_EQ(cp.status, 200) << cp.body;
  const auto checkpoint = cp.json().as_object();
  EXPECT_EQ(text_of(checkpoint, "label"), "Manual checkpoint");
  const auto seq = checkpoint.at("seq").as_int64();
  EXPECT_EQ(git(worktree, {"rev-parse", "refs/kelvo/checkpoints/" + id + "/" + std::to_string(seq)}),
            text_of(checkpoint, "commit") + "\n");
  auto again = api->post_empty("/api/v1/sessions/" + id + "/checkpoints");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "null");
  auto list = api->get("/api/v1/sessions/" + id + "/checkpoints");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json().as_array().front(), checkpoint);

  write_file(worktree / "greeting.txt", "changed\n");
  write_file(worktree / "later.txt", "made after the checkpoint\n");
  auto restored = api->post_empty("/api/v1/sessions/" + id + "/checkpoints/" + std::to_string(seq) + "/restore");
  ASSERT_EQ(restored.status, 204) << restored.body;
  EXPECT_EQ(read_file(worktree / "greeting.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(worktree / "later.txt"));

  // Commit.
  auto commit = api->post("/api/v1/sessions/" + id + "/commit", R"({"message":"Add a greeting"})");
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(git(worktree, {"log", "-1", "--format=%H %s"}), text_of(commit.json(), "commit") + " Add a greeting\n");
  // Changes count from the session's base: the committed file is now added.
  EXPECT_EQ(api->get("/api/v1/sessions/" + id + "/changes").body,
            R"([{"path":"greeting.txt","status":"added","old_path":null,"additions":1,"deletions":0,"binary":false}])");

  // Archiving refuses to lose work without consent, and then removes it all.
  write_file(worktree / "scratch.txt", "unsaved\n");
  // Without a Content-Type whatever is sent is no body: both flags false.
  auto refused = api->send("POST", "/api/v1/sessions/" + id + "/archive", std::string(R"({"discard_changes":true})"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            R"({"type":"https://kelvo.invalid/problems/conflict","title":"The worktree has uncommitted changes. )"
            R"(Commit them, or confirm discarding them.","status":409,"detail":null})");
  // Still live. (A shell that has printed nothing for a few seconds counts
  // as idle, and on a busy machine the steps above take longer than that.)
  const std::string live = text_of(session(id), "status");
  EXPECT_TRUE(live == "running" || live == "idle") << live;
  EXPECT_TRUE(fs::exists(worktree / "scratch.txt"));
  // With one, the body must be JSON.
  auto unreadable = api->post("/api/v1/sessions/" + id + "/archive", "discard please");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << unreadable.body;

  auto archived = api->post("/api/v1/sessions/" + id + "/archive", R"({"discard_changes":true,"delete_branch":true})");
  ASSERT_EQ(archived.status, 204) << archived.body;
  EXPECT_EQ(text_of(session(id), "status"), "archived");
  EXPECT_EQ(api->get("/api/v1/sessions").body, "[]");
  EXPECT_EQ(api->get("/api/v1/sessions?include_archived=true").json().as_array().size(), 1u);
  const fs::path root = text_of(project, "root_path");
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(worktree) && git(root, {"branch", "--list", "kelvo/*"}).empty() &&
           git(root, {"for-each-ref", "refs/kelvo/"}).empty();
  })) << core->log();
  // A second archive changes nothing.
  EXPECT_EQ(api->post_empty("/api/v1/sessions/" + id + "/archive").status, 204);
  // Nothing of it runs again.
  auto resumed = api->post_empty("/api/v1/sessions/" + id + "/resume");
  EXPECT_EQ(resumed.status, 409) << resumed.body;
  EXPECT_EQ(resumed.title(), "the session is archived");
}

// Once archived, a session's worktree is gone and its agent never runs
// again: every action that needs either is refused as such, starting and
// changing nothing, while what the session left stays readable.
TEST_F(HttpSessionFlowTest, AnArchivedSessionRefusesWhatNeedsItsWorktreeOrAgent) {
  auto project = add_project("repo", {{"kelvo.toml", "[setup]\nscript = \"true\"\n[run.web]\ncmd = \"sleep 300\"\n"}});
  const std::string trust = "/api/v1/projects/" + text_of(project, "id") + "/config/trust";
  auto approved = api->post(trust, json::serialize(json::object{{"hash", text_of(api->get(trust).json(), "hash")}}));
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto created = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Work"}, {"agent", "shell"}}));
  const std::string id = text_of(created, "id");
  const std::string at = "/api/v1/sessions/" + id;
  const fs::path worktree = text_of(created, "worktree_path");
  wait_session(id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");
  write_file(worktree / "notes.txt", "work\n");
  ASSERT_EQ(api->post_empty(at + "/checkpoints").status, 200);
  auto archived = api->post(at + "/archive", R"({"discard_changes":true})");
  ASSERT_EQ(archived.status, 204) << archived.body;
  ASSERT_TRUE(eventually([&] { return !fs::exists(worktree); })) << core->log();

  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;  // JSON
  } cases[] = {
      {"POST", "/services/web/start", std::nullopt},
      {"POST", "/services/web/stop", std::nullopt},
      {"POST", "/input", R"({"text":"hello"})"},
      {"POST", "/interrupt", std::nullopt},
      {"POST", "/comments", R"({"comments":[{"path":"notes.txt","text":"Why?"}]})"},
      {"POST", "/resume", std::nullopt},
      {"POST", "/setup", std::nullopt},
      {"POST", "/terminal", std::nullopt},
      {"POST", "/commit", R"({"message":"Save"})"},
      {"POST", "/push", std::nullopt},
      {"POST", "/pr", std::nullopt},
      {"POST", "/checkpoints", std::nullopt},
      {"POST", "/checkpoints/1/restore", std::nullopt},
      {"POST", "/open", R"({"target":"folder"})"},
      {"POST", "/permission", R"({"request_id":"r1","decision":"allow"})"},
      {"PUT", "/permission-mode", R"({"mode":"plan"})"},
      {"PUT", "/model", R"({"model":"","effort":"high"})"},
      {"PUT", "/title", R"({"title":"Renamed"})"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.path;
    const HeaderList type = c.body ? HeaderList{{"Content-Type", "application/json"}} : HeaderList{};
    auto refused = api->send(c.method, at + c.path, c.body, type);
    EXPECT_EQ(refused.status, 409) << what << ": " << refused.body;
    EXPECT_EQ(refused.title(), "the session is archived") << what;
  }

  // Nothing was started or changed.
  const json::object after = session(id);
  EXPECT_TRUE(after.at("processes").as_array().empty()) << json::serialize(after);
  for (const auto& service : after.at("services").as_array()) EXPECT_EQ(text_of(service, "status"), "stopped");
  EXPECT_EQ(text_of(after, "title"), "Work");
  for (const char* kept : {"model", "effort", "permission_mode"}) EXPECT_EQ(after.at(kept), created.at(kept)) << kept;
  EXPECT_FALSE(fs::exists(worktree));

  // What it left stays readable, and what asks nothing of it still works.
  EXPECT_EQ(api->get(at).status, 200);
  auto checkpoints = api->get(at + "/checkpoints");
  ASSERT_EQ(checkpoints.status, 200);
  EXPECT_EQ(checkpoints.array().size(), 1u);
  EXPECT_EQ(api->get(at + "/chat").status, 200);
  EXPECT_EQ(api->post_empty(at + "/read").status, 204);
  EXPECT_EQ(api->post_empty(at + "/archive").status, 204);
}

TEST_F(HttpSessionFlowTest, ReadingNamingAndMarkingRead) {
  auto project = add_project("repo");
  auto a = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "First"}, {"agent", "shell"}}));
  auto b = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Second"}, {"agent", "shell"}}));
  const std::string id = text_of(a, "id");
  for (const auto& s : {a, b}) {
    wait_session(text_of(s, "id"), [](const json::object& x) { return text_of(x, "status") == "running"; },
                 "running");
  }
  const auto before = session(id).at("updated_at").as_int64();

  auto renamed = api->put("/api/v1/sessions/" + id + "/title", R"({"title":" \n Renamed\t "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(text_of(renamed.json(), "title"), "Renamed");
  EXPECT_EQ(text_of(session(id), "title"), "Renamed");
  EXPECT_GE(renamed.json().at("updated_at").as_int64(), before);
  // Most recently updated first.
  auto list = api->get("/api/v1/sessions").array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GE(list[0].at("updated_at").as_int64(), list[1].at("updated_at").as_int64());

  auto blank = api->put("/api/v1/sessions/" + id + "/title", R"({"title":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.title(), "the title is empty");

  for (int i = 0; i < 2; ++i) {
    auto read = api->post_empty("/api/v1/sessions/" + id + "/read");
    EXPECT_EQ(read.status, 204);
    EXPECT_TRUE(read.body.empty());
  }
  EXPECT_EQ(session(id).at("unread"), false);

  // A session without chat has an empty transcript.
  EXPECT_EQ(api->get("/api/v1/sessions/" + id + "/chat").body, "[]");
}

TEST_F(HttpSessionFlowTest, ControlOfAShellSession) {
  auto project = add_project("repo");
  auto s = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Control"}, {"agent", "shell"}}));
  const std::string id = text_of(s, "id");
  wait_session(id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");
  const fs::path worktree = text_of(s, "worktree_path");

  // Empty input is the submit key alone.
  EXPECT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":""})").status, 204);
  // A resume while the agent runs starts nothing new.
  const std::string agent = process_of(session(id), "agent");
  auto resumed = api->post_empty("/api/v1/sessions/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(process_of(resumed.json().as_object(), "agent"), agent);

  // Ending the shell ends the agent: input is refused until a resume.
  EXPECT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":"exit"})").status, 204);
  wait_session(id, [&](const json::object& x) {
    for (const auto& p : x.at("processes").as_array()) {
      if (text_of(p, "id") == agent) return text_of(p, "status") == "exited";
    }
    return true;
  }, "its agent exited");
  auto refused = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"echo hi"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.title(), "the agent is not running; resume it first");
  auto again = api->post_empty("/api/v1/sessions/" + id + "/resume");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text_of(again.json(), "status"), "running");
  EXPECT_NE(process_of(again.json().as_object(), "agent"), agent);
  EXPECT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":"touch resumed.txt"})").status, 204);
  EXPECT_TRUE(eventually([&] { return fs::exists(worktree / "resumed.txt"); }));

  EXPECT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);

  // No setup script, no origin remote.
  auto setup = api->post_empty("/api/v1/sessions/" + id + "/setup");
  EXPECT_EQ(setup.status, 400);
  EXPECT_EQ(setup.title(), "this project has no [setup] script in kelvo.toml");
  auto push = api->post_empty("/api/v1/sessions/" + id + "/push");
  EXPECT_EQ(push.status, 400);
  EXPECT_EQ(push.title(), "this repository has no `origin` remote");
}

TEST_F(HttpSessionFlowTest, PushGoesToOrigin) {
  auto origin = tmp / "origin.git";
  git(tmp.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  auto project = add_project("repo");
  const fs::path root = text_of(project, "root_path");
  git(root, {"remote", "add", "origin", origin.string()});
  auto s = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Push me"}, {"agent", "shell"}}));
  const std::string id = text_of(s, "id");
  wait_session(id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");

  auto push = api->post_empty("/api/v1/sessions/" + id + "/push");
  ASSERT_EQ(push.status, 200) << push.body;
  EXPECT_NE(text_of(push.json(), "output").find("kelvo/push-me"), std::string::npos) << push.body;
  EXPECT_FALSE(git(origin, {"branch", "--list", "kelvo/push-me"}).empty());
}

TEST_F(HttpSessionFlowTest, ServicesAndSetupOfASession) {
  auto plain = add_project("plain");
  auto configured = add_project("configured", {{"kelvo.toml", "[run.web]\ncmd = \"sleep 300\"\n"}});
  auto a = create_session(json::serialize(
      json::object{{"project_id", text_of(plain, "id")}, {"prompt", "Plain"}, {"agent", "shell"}}));
  auto b = create_session(json::serialize(
      json::object{{"project_id", text_of(configured, "id")}, {"prompt", "Configured"}, {"agent", "shell"}}));
  const std::string plain_id = text_of(a, "id");
  const std::string configured_id = text_of(b, "id");
  for (const auto& id : {plain_id, configured_id}) {
    wait_session(id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");
  }

  auto unknown = api->post_empty("/api/v1/sessions/" + plain_id + "/services/db/start");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.title(), "no [run.db] in kelvo.toml");
  // The configured service's command is not approved yet: not startable.
  auto pending = api->post_empty("/api/v1/sessions/" + configured_id + "/services/web/start");
  EXPECT_EQ(pending.status, 409);
  EXPECT_EQ(pending.title(),
            "The commands in this project's kelvo.toml are new or changed. Review and approve them in Kelvo (Review "
            "setup commands) first.");
  // Stopping what does not run is fine, and answers the session.
  for (const char* name : {"web", "nothing"}) {
    auto stopped = api->post_empty("/api/v1/sessions/" + configured_id + "/services/" + name + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(text_of(stopped.json(), "id"), configured_id);
  }

  // Setup needs a script, and commands that await approval come first.
  auto none = api->post_empty("/api/v1/sessions/" + plain_id + "/setup");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.title(), "this project has no [setup] script in kelvo.toml");
  auto unapproved = api->post_empty("/api/v1/sessions/" + configured_id + "/setup");
  EXPECT_EQ(unapproved.status, 409);
  EXPECT_EQ(unapproved.title(), "the commands in this project's kelvo.toml need your approval first");
}

TEST_F(HttpSessionFlowTest, TerminalsShowTheShellAndTakeInput) {
  auto project = add_project("repo");
  auto s = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Watch"}, {"agent", "shell"}}));
  const std::string id = text_of(s, "id");
  auto running = wait_session(id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");

  // The agent's terminal shows what input through the API makes it do.
  const std::string agent = process_of(running, "agent");
  ASSERT_FALSE(agent.empty());
  Ws screen(core->port(), "/api/v1/ws/pty/" + agent, core->token());
  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"j({"text":"echo made-$((40+2))"})j").status, 204);
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    while (auto f = screen.next(std::chrono::milliseconds(50))) shown += f->data;
    return shown.find("made-42") != std::string::npos;
  })) << shown;

  // A user terminal is reused while it runs, and replaced once it ended.
  auto first = api->post_empty("/api/v1/sessions/" + id + "/terminal");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string shell = text_of(first.json(), "process_id");
  EXPECT_EQ(text_of(api->post_empty("/api/v1/sessions/" + id + "/terminal").json(), "process_id"), shell);
  {
    Ws terminal(core->port(), "/api/v1/ws/pty/" + shell, core->token());
    terminal.send_text("exit\r");
    wait_session(id, [&](const json::object& x) {
      for (const auto& p : x.at("processes").as_array()) {
        if (text_of(p, "id") == shell) return text_of(p, "status") == "exited";
      }
      return true;
    }, "its terminal exited");
  }
  auto second = api->post_empty("/api/v1/sessions/" + id + "/terminal");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(text_of(second.json(), "process_id"), shell);
}

TEST_F(HttpSessionFlowTest, ACodexSessionIsAChatWhosePromptRunsAsOneTurn) {
  // Codex defaults to chat; the prompt runs as one `codex exec` turn.
  auto project = add_project("repo");
  auto created = api->post("/api/v1/sessions", json::serialize(json::object{
                                                   {"project_id", text_of(project, "id")}, {"prompt", "Fix it"}, {"agent", "codex"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(text_of(created.json(), "mode"), "chat");
  const std::string id = text_of(created.json(), "id");
  std::string chat;
  EXPECT_TRUE(eventually([&] {
    chat = api->get("/api/v1/sessions/" + id + "/chat").body;
    return chat.find("\"kind\":\"turn_end\"") != std::string::npos;
  })) << chat;
  wait_session(id, [](const json::object& s) { return s.at("status") == "idle"; }, "idle");
}

// A data folder named relative to the core's working folder, on the
// command line or in KELVO_DATA_DIR: the sessions' worktrees go into it,
// not into the project's repository, where git runs.
class RelativeDataDirTest : public CoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  CoreOptions core_options() override {
    CoreOptions options;
    options.data_dir_as = "data";  // the core runs in the test's folder, beside the repository
    options.data_dir_from_env = GetParam();
    return options;
  }
};

TEST_P(RelativeDataDirTest, SessionsWorkInItAndNothingLandsInTheProject) {
  auto project = add_project("repo");
  const fs::path root = text_of(project, "root_path");
  auto created = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Add a greeting file"}, {"agent", "shell"}}));
  const std::string id = text_of(created, "id");
  const fs::path worktree = text_of(created, "worktree_path");
  EXPECT_TRUE(worktree.is_absolute()) << worktree;
  EXPECT_EQ(worktree.parent_path().parent_path(), core->data_dir() / "worktrees");
  auto set_up = wait_session(id, [](const json::object& s) { return text_of(s, "status") != "setting_up"; }, "set up");
  EXPECT_EQ(text_of(set_up, "status"), "running") << json::serialize(set_up);
  EXPECT_TRUE(fs::is_directory(worktree / ".git") || fs::is_regular_file(worktree / ".git"));
  EXPECT_EQ(git(root, {"status", "--porcelain", "--ignored"}), "") << "the repository holds nothing of the core's";
  EXPECT_FALSE(fs::exists(root / "data"));
}

// A data folder named with "..": every path the core shows names it as the
// folder it is, without the "..".
class DotDotDataDirTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    fs::create_directories(tmp / "work");
    CoreOptions options;
    options.data_dir_as = "work/../kdata";
    return options;
  }
};

TEST_F(DotDotDataDirTest, ThePathsShownNameTheFolderItIs) {
  const fs::path data = tmp / "kdata";
  ASSERT_EQ(core->data_dir(), data);
  EXPECT_NE(core->log().find("data_dir=" + data.string() + " "), std::string::npos) << core->log();
  auto project = add_project("repo");
  auto created = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Add a greeting file"}, {"agent", "shell"}}));
  const fs::path worktree = text_of(created, "worktree_path");
  EXPECT_EQ(worktree.parent_path().parent_path(), data / "worktrees") << worktree;
  // A project can't be there, named either way.
  for (const std::string& named : {(tmp / "work" / ".." / "kdata").string(), data.string()}) {
    auto refused = api->post("/api/v1/projects", json::serialize(json::object{{"path", named}, {"init", true}}));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.title(), named + " is Kelvo's data folder; a project can't be there");
  }
}

// A data folder inside a git work tree: unless the repository ignores it,
// a `git add` there would commit the master token. The core says so
// plainly when it starts, and runs all the same: the folder may be one the
// user never adds from (a dotfiles repository in the home folder, which
// ignores what it does not track, holds the default data folder).
struct InWorkTree {
  const char* name;
  const char* gitignore;  // the repository's .gitignore; none when null
  bool said;
};

class DataDirInWorkTreeTest : public CoreTest, public ::testing::WithParamInterface<InWorkTree> {
 protected:
  CoreOptions core_options() override {
    fs::create_directories(tmp / "repo");
    git(tmp / "repo", {"init", "-q"});
    if (GetParam().gitignore) write_file(tmp / "repo" / ".gitignore", GetParam().gitignore);
    CoreOptions options;
    options.data_dir_as = "repo/kdata";
    return options;
  }
};

TEST_P(DataDirInWorkTreeTest, IsSaidPlainlyUnlessTheRepositoryIgnoresIt) {
  const std::string log = core->log();
  const std::size_t said = log.find(
      "the data dir is inside a git work tree that does not ignore it: a `git add` there would commit the master "
      "token, the database and the account's sign-in; ignore it in that repository or choose another data dir");
  EXPECT_EQ(said != std::string::npos, GetParam().said) << log;
  if (said != std::string::npos) {
    EXPECT_NE(log.find("work_tree=" + (tmp / "repo").string(), said), std::string::npos) << log;
    // A warning: the line's head says so.
    const std::size_t newline = log.rfind('\n', said);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    EXPECT_NE(log.substr(begin, said - begin).find(" WARN "), std::string::npos) << log;
  }
  EXPECT_EQ(api->get("/api/v1/projects").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Repositories, DataDirInWorkTreeTest,
                         ::testing::Values(InWorkTree{"NotIgnored", nullptr, true},
                                           InWorkTree{"IgnoredByName", "/kdata/\n", false},
                                           InWorkTree{"EverythingIgnored", "*\n", false},
                                           InWorkTree{"OtherFilesIgnored", "*.log\n", true}),
                         [](const ::testing::TestParamInfo<InWorkTree>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Named, RelativeDataDirTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("InTheEnvironment") : std::string("OnTheCommandLine");
                         });

}  // namespace
}  // namespace kelvo::e2e
