// The handlers against a session service of their own, for the roads that
// need state a client cannot set up through the API alone: approved
// commands in kelvo.toml, and a store that fails or is held by another
// process.
#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>

#include <boost/json.hpp>

#include "base/env.h"
#include "core/api/changes/handlers.h"
#include "core/api/chat/handlers.h"
#include "core/api/hooks/handlers.h"
#include "core/api/projects/handlers.h"
#include "core/api/services/handlers.h"
#include "core/api/sessions/handlers.h"
#include "core/app/tests/fixture.h"
#include "core/log/capture.h"
#include "core/server/body.h"
#include "core/server/trace.h"

namespace kelvo::api::sessions {
namespace {

namespace fs = std::filesystem;
using kelvo::sessions::testing::ServiceTest;
using types::SessionStatus;
using chat::chat_items;
using hooks::hook;
using hooks::hook_tool;
using hooks::kHookEventBodyLimit;
using hooks::kToolCallBodyLimit;
using projects::update_project;
using services::start_service;
using services::stop_service;

// Calls handlers as plain functions, with no routing in between: a test builds the request and its
// path parameters by hand and gets the finished Response back.
class HandlersTest : public ServiceTest {
 protected:
  // Reads the token straight from the table while holding the connection lock. The session must
  // exist, as the result and the row in it are both unwrapped without a check.
  std::string hook_token_of(const std::string& session_id) {
    auto conn = db_->lock();
    return *conn->query_row("SELECT hook_token FROM session WHERE id = ?1", {db::Value(session_id)},
                            [](const db::Row& r) { return r.text(0); })
                .value();
  }

  // Only the database, the bus and the app are filled in; the other slots are null, so a handler
  // that needs one of them cannot be tested through this state.
  app::AppState state() { return app::AppState{*db_, bus_, nullptr, nullptr, nullptr, app_, nullptr}; }

  // Calls `handler` with a request for `method` and the path parameters;
  // a body is sent with "application/json" unless it is absent.
  Response call(awaitable<Response> (*handler)(State, Request&), server::Method method,
                server::PathParams params, std::optional<std::string> body = std::nullopt) {
    // The path can stay "/" because handlers take their ids from `params`, which the router would
    // otherwise have filled.
    Request req(method, "/");
    req.params = std::move(params);
    if (body) {
      req.headers.add("content-type", "application/json");
      req.set_body(server::fixed_body(std::move(*body)));
    }
    // The handler's coroutine holds `req` by reference, so it has to be run to its end here, while
    // the local is alive.
    return run(handler(state(), req));
  }

  // For problem answers only: parsing throws on an empty body, and the lookup throws on a record
  // without a title.
  static std::string title(const Response& r) {
    return std::string(boost::json::parse(r.body).at("title").as_string());
  }

  // A project whose kelvo.toml the user has approved, with a shell session
  // on it.
  types::Session approved_session(const std::string& toml) {
    const fs::path repo = make_repo();
    kelvo::sessions::testing::write_file(repo / "kelvo.toml", toml);
    // Committed, not only written: a git worktree is checked out from a commit, so a kelvo.toml
    // left uncommitted would be missing there.
    kelvo::sessions::testing::sh(repo, "git add -A && git commit -qm config");
    const types::Project project = add(repo);
    // Has to come before the session is created, since commands from kelvo.toml need approval
    // before they may run; without it run_setup answers with a conflict instead of starting
    // anything.
    EXPECT_TRUE(app_->configs->record_approval(project.id, project.root_path));
    types::CreateSession req;
    req.project_id = project.id;
    req.prompt = "Work";
    req.agent = "shell";
    return create(std::move(req));
  }
};

// Two runs are expected in all: the one that creating the session starts, and the one asked for
// through the handler after the first has ended. The request made in between must be refused and
// start nothing.
TEST_F(HandlersTest, SetupRunsInTheBackgroundOneRunAtATime) {
  // The script waits for a file the test makes, so it runs as long as the
  // test needs it to.
  auto s = approved_session("[setup]\nscript = \"while [ ! -f go ]; do sleep 0.05; done\"\n");
  // Without this wait the request below could arrive before the status says running, and the
  // conflict would depend on timing.
  wait_for(
      s.id, [](const types::Session& x) { return x.setup_status == types::SetupStatus::running; }, "setup running");

  auto busy = call(run_setup, server::Method::Post, {{"id", s.id}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(title(busy), "setup is already running");

  // Ends the script's loop. The file stays in the worktree, so the second run finds it at once and
  // finishes without further help.
  kelvo::sessions::testing::write_file(fs::path(s.worktree_path) / "go", "");
  wait_for(
      s.id, [](const types::Session& x) { return x.setup_status == types::SetupStatus::done; }, "setup done");
  auto again = call(run_setup, server::Method::Post, {{"id", s.id}});
  // 202 and not 200: the run has only been handed to a background task when the answer leaves,
  // which is why its end is waited for below.
  EXPECT_EQ(again.status, 202);
  EXPECT_TRUE(again.body.empty());
  EXPECT_FALSE(again.headers.first("content-type"));
  auto setups = [&] {
    auto kinds = event_kinds(s.id);
    return std::count(kinds.begin(), kinds.end(), "setup");
  };
  // Waits for at least two events, then checks for exactly two: a plain wait for two would not
  // tell a third from the refused request.
  wait_until([&] { return setups() >= 2; }, "the second run's end");
  EXPECT_EQ(setups(), 2);
}

TEST_F(HandlersTest, ASetupThatCannotStartIsOnlyLogged) {
  // A shell that does not exist: no run of the script can start.
  auto s = approved_session("[setup]\nscript = \"true\"\nshell = [\"/nonexistent/sh\", \"-c\"]\n");
  // Creating the session already tries the setup once, and fails. Waiting until it has left
  // setting_up keeps that first failure out of the capture that starts next.
  wait_for(s.id, [](const types::Session& x) { return x.status != SessionStatus::setting_up; }, "set up");
  log::Capture logs;

  auto r = call(run_setup, server::Method::Post, {{"id", s.id}});
  // The request is accepted although the run cannot start: the task finds that out after the
  // answer, so the log is the place to look for it.
  EXPECT_EQ(r.status, 202);
  wait_until([&] { return !logs.with_message("setup failed to start").empty(); }, "the failure to be logged");
  auto failed = logs.with_message("setup failed to start");
  // An assert, because the lines below index the first record and must not run on an empty list.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].target, "kelvo_core::api::sessions");
  EXPECT_EQ(failed[0].field("session"), s.id);
  EXPECT_TRUE(failed[0].field("error"));
}

TEST_F(HandlersTest, AServiceStartsOnceAndStops) {
  auto s = approved_session("[run.web]\ncmd = \"sleep 300\"\n");
  wait_status(s.id, SessionStatus::running);
  // Returns the first service by value: the parsed document is a temporary, and a reference into
  // it would dangle once the lambda returns.
  auto web = [](const std::string& body) {
    return boost::json::parse(body).at("services").as_array().at(0).as_object();
  };

  auto started = call(start_service, server::Method::Post, {{"id", s.id}, {"name", "web"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto first = web(started.body);
  EXPECT_EQ(first.at("status"), "running");
  auto again = call(start_service, server::Method::Post, {{"id", s.id}, {"name", "web"}});
  ASSERT_EQ(again.status, 200);
  // The same process id in both answers shows that the second start found the running service and
  // did not launch another.
  EXPECT_EQ(web(again.body).at("process_id"), first.at("process_id"));

  // The second stop may find the service already gone or still on its way out; either way the
  // answer is 200 with the session.
  for (int i = 0; i < 2; ++i) {
    auto stopped = call(stop_service, server::Method::Post, {{"id", s.id}, {"name", "web"}});
    EXPECT_EQ(stopped.status, 200) << stopped.body;
  }
  // The stop's own answer may still show the service as running, so its end is awaited, not read
  // from that answer. The stopped service stays in the list, which is what `at(0)` relies on.
  wait_for(
      s.id, [](const types::Session& x) { return x.services.at(0).status != types::ServiceStatus::running; },
      "web stopped");
}

TEST_F(HandlersTest, HookAnswersCarryNoBodyAndOnlyRealFailuresAreLogged) {
  auto s = approved_session("");
  wait_status(s.id, SessionStatus::running);
  const std::string token = hook_token_of(s.id);
  // Started after the session is up, so that records from its creation do not count below.
  log::Capture logs;
  auto post = [&](const std::string& t) {
    Request req(server::Method::Post, "/hooks/" + t);
    req.params = {{"token", t}};
    req.headers.add("content-type", "application/json");
    req.set_body(server::fixed_body(R"({"hook_event_name":"Notification"})"));
    return run(hook(state(), req));
  };

  auto ok = post(token);
  EXPECT_EQ(ok.status, 204);
  EXPECT_TRUE(ok.body.empty());
  // A token that belongs to no session: the answer is a bare 404, without the problem document
  // other handlers give.
  auto unknown = post(std::string(64, '0'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.empty());
  // Checked before the store is broken, since the step after it does leave a "hook failed" record.
  EXPECT_TRUE(logs.with_message("hook failed").empty());

  // The store fails: the agent learns only the status; the failure is ours.
  {
    // The inner block gives the lock back before the hook is posted, because the handler needs the
    // same database to look up the token.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("ALTER TABLE session RENAME TO session_moved"));
  }
  auto broken = post(token);
  // The failure is answered as 400, still without body or content type, so the cause shows up in
  // the log alone.
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.empty());
  EXPECT_FALSE(broken.headers.first("content-type"));
  auto failed = logs.with_message("hook failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  // The hook handler lives in the hooks namespace but logs under the sessions target, the same
  // string that sessions.cpp uses.
  EXPECT_EQ(failed[0].target, "kelvo_core::api::sessions");
  EXPECT_NE(failed[0].field("error").value_or("").find("session"), std::string::npos);
  {
    auto conn = db_->lock();
    // The table gets its name back so that nothing running after this block meets the broken
    // store.
    ASSERT_TRUE(conn->execute("ALTER TABLE session_moved RENAME TO session"));
  }
}

TEST_F(HandlersTest, ADatabaseHeldByAnotherProcessIsAnsweredWithItsCause) {
  const types::Project project = add(make_repo());
  // Another program holds the write lock, as an outside tool can.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((data_ / "kelvo.db").c_str(), &other), SQLITE_OK);
  // EXCLUSIVE takes the lock at once; a plain BEGIN would take none until its first statement, and
  // the update below would go through.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  log::Capture logs;

  auto held = call(update_project, server::Method::Put, {{"id", project.id}}, R"({"name":"Renamed"})");
  // A lock held elsewhere is told apart from other store failures: 503 with a type and title of
  // its own, not the general 500 of the read-only test below.
  EXPECT_EQ(held.status, 503);
  EXPECT_EQ(held.body,
            R"({"type":"https://kelvo.invalid/problems/database-locked","title":"the database is locked by another )"
            R"(program","status":503,"detail":null})");
  EXPECT_EQ(held.headers.first("content-type").value_or(""), "application/problem+json");
  auto logged = logs.with_message("internal error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  // The client gets a reworded title, while the log keeps SQLite's own message.
  EXPECT_NE(logged[0].field("error").value_or("").find("database is locked"), std::string::npos);

  // Ends the other program's transaction before its connection is closed. The same request then
  // succeeds, so the refusal left nothing behind that blocks later writes.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto released = call(update_project, server::Method::Put, {{"id", project.id}}, R"({"name":"Renamed"})");
  EXPECT_EQ(released.status, 200) << released.body;
}

TEST_F(HandlersTest, AStoreMadeReadOnlyAnswers500WithOneErrorLineWhileMistakesStay400) {
  const types::Project project = add(make_repo());
  {
    auto conn = db_->lock();
    // With query_only on, SQLite refuses writes on this connection and still allows reads, so the
    // project is found and only storing the new name fails.
    ASSERT_TRUE(conn->execute_batch("PRAGMA query_only = ON"));
  }
  log::Capture logs;
  // Through the request trace, which logs server errors on the way out.
  auto rename = [&](std::string body) {
    Request req(server::Method::Patch, "/api/v1/projects/" + project.id);
    req.params = {{"id", project.id}};
    req.headers.add("content-type", "application/json");
    req.set_body(server::fixed_body(std::move(body)));
    // Adapts update_project to the one-argument form the middleware wraps; the state is built anew
    // for each call.
    server::Next handler = [this](Request& r) { return update_project(state(), r); };
    return run(server::wrap(server::request_trace(), handler)(req));
  };
  // Counts error records of whatever message, so a second line written by the trace for the same
  // failure would be noticed.
  auto error_lines = [&] {
    auto records = logs.records();
    return std::count_if(records.begin(), records.end(),
                         [](const log::Record& r) { return r.level == log::Level::error; });
  };

  auto failed = rename(R"({"name":"Renamed"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"type":"https://kelvo.invalid/problems/internal","title":"Internal error","status":500,"detail":null})");
  // Both the handler and the trace around it see the 500, yet the failure may appear only once in
  // the log.
  EXPECT_EQ(error_lines(), 1);
  auto logged = logs.with_message("internal error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].field("error").value_or("").find("readonly"), std::string::npos);

  // The store is still read-only here, so a 400 shows that the blank name is refused before a
  // write is tried; otherwise this would be another 500.
  auto mistake = rename(R"({"name":"  "})");
  EXPECT_EQ(mistake.status, 400);
  EXPECT_EQ(title(mistake), "a project needs a name");
  // Still 1, the line from the failed write: the caller's mistake added none.
  EXPECT_EQ(error_lines(), 1);

  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute_batch("PRAGMA query_only = OFF"));
  }
  EXPECT_EQ(rename(R"({"name":"Renamed"})").status, 200);
}

// A body that tells whether anyone asked for it.
class WatchedBody final : public server::BodySource {
 public:
  // Keeps a reference to the caller's flag, so the flag has to outlive every read of this body.
  WatchedBody(std::string bytes, bool& read) : bytes_(std::move(bytes)), read_(read) {}
  awaitable<server::BodyResult> read(std::size_t limit) override {
    // Set before the size is checked, so a body that turns out too large still counts as asked
    // for: the over-limit cases expect 413 together with a read.
    read_ = true;
    // Only a size above the limit is refused; one equal to it passes, which the "at its limit"
    // cases depend on.
    if (bytes_.size() > limit) co_return server::BodyError{server::BodyError::Kind::TooLarge, {}};
    // Moves the bytes out, so a body can be read for its content only once.
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
  bool& read_;
};

TEST_F(HandlersTest, HookBodiesAreTakenOnlyForALiveTokenAndWithinTheirLimit) {
  auto s = approved_session("");
  wait_status(s.id, SessionStatus::running);
  const std::string token = hook_token_of(s.id);
  // A JSON text of exactly `size` bytes.
  auto json_of_size = [](std::size_t size) { return '"' + std::string(size - 2, 'x') + '"'; };
  // `tool` picks the handler and `live_token` the token; `read` is whether the handler is expected
  // to ask for the body at all.
  struct Case {
    const char* name;
    bool tool;
    bool live_token;
    std::size_t size;
    unsigned status;
    bool read;
  };
  // An unknown token must be refused before the body is touched. Each limit is tried at its exact
  // size and one byte above, so a comparison that is off by one fails here.
  const Case cases[] = {
      {"event, unknown token", false, false, 100, 404, false},
      {"tool call, unknown token", true, false, 100, 404, false},
      {"event at its limit", false, true, kHookEventBodyLimit, 204, true},
      {"event over its limit", false, true, kHookEventBodyLimit + 1, 413, true},
      {"tool call at its limit", true, true, kToolCallBodyLimit, 200, true},
      {"tool call over its limit", true, true, kToolCallBodyLimit + 1, 413, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = c.live_token ? token : std::string(64, '0');
    Request req(server::Method::Post, "/hooks/" + t);
    req.params = {{"token", t}};
    // Only the tool route has a name in its path. The tool does not exist, and the call within its
    // limit is still answered 200.
    if (c.tool) req.params.emplace_back("name", "no_such_tool");
    req.headers.add("content-type", "application/json");
    bool read = false;
    // Two of the bytes are the quotes, so 100 gives 98 letters between them; a size below 2 would
    // wrap around.
    req.set_body(std::make_shared<WatchedBody>(json_of_size(c.size), read));
    // Only the chosen branch is evaluated, so one coroutine is created and the body is offered to
    // one handler.
    Response r = run(c.tool ? hook_tool(state(), req) : hook(state(), req));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(read, c.read);
  }
}

// Covers sessions that are not archived but have no agent: they pass the check for a live session,
// and the refusal comes from the agent control behind it.
TEST_F(HandlersTest, AnAgentThatNeverStartedCannotBeSteered) {
  // Setup cannot start, so the session ends in error before its agent runs.
  auto s = approved_session("[setup]\nscript = \"true\"\nshell = [\"/nonexistent/sh\", \"-c\"]\n");
  // Creation goes on in the background, so the final status has to be awaited before the requests
  // are made.
  wait_status(s.id, SessionStatus::error);

  auto interrupted = call(interrupt, server::Method::Post, {{"id", s.id}});
  EXPECT_EQ(interrupted.status, 400);
  EXPECT_EQ(title(interrupted), "the agent is not running; resume it first");
  auto typed = call(input, server::Method::Post, {{"id", s.id}}, R"({"text":"hi"})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(title(typed), "the agent is not running; resume it first");
}

TEST_F(HandlersTest, RefusedInputToAChatSession) {
  const types::Project project = add(make_repo());
  // Writes the row directly, which gives a session in any wanted state with no worktree and no
  // process behind it.
  const auto stored = [&](const std::string& id, const std::string& status) {
    auto conn = db_->lock();
    // ?1 is used twice, as id and as hook token, so each row gets a token of its own. archived_at
    // is set exactly when the status is "archived", to keep the two columns in step.
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, status, "
        "hook_token, created_at, updated_at, archived_at) "
        "VALUES (?1, ?2, 't', 't', 'claude-code', 'chat', 'b', 'main', '/nowhere', ?3, ?1, 0, 0, ?4)",
        {db::Value(id), db::Value(project.id), db::Value(status),
         db::Value(status == "archived" ? std::optional<std::int64_t>(1) : std::nullopt)}));
    return id;
  };
  const std::string live = stored("01CHATSESSION0000000000001", "idle");
  const std::string archived = stored("01CHATSESSION0000000000002", "archived");
  // `title` is the whole expected problem title, compared in full below.
  struct Case {
    std::string id;
    const char* body;
    int status;
    const char* title;
  } cases[] = {
      {live, R"({"text":" \n "})", 400, "the message is empty"},
      {archived, R"({"text":"hello"})", 409, "the session is archived"},
      // The session's state is told before what the message holds, as a
      // commit tells it before its message.
      {archived, R"({"text":""})", 409, "the session is archived"},
      // A chat process starts in the session's worktree, which this one lacks.
      {live, R"({"text":"hello"})", 400, "the session's worktree is missing (/nowhere)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call(input, server::Method::Post, {{"id", c.id}}, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(title(answer), c.title);
  }
  // The transcript of the archived one stays readable.
  EXPECT_EQ(call(chat_items, server::Method::Get, {{"id", archived}}).status, 200);
}

// What an archived session no longer has (its worktree, going or gone), and
// what the user's own tools cannot do there, is the caller's to read: a
// refusal naming the cause, never 500.
TEST_F(HandlersTest, ASessionWithoutAUsableWorktreeIsRefusedWithTheCause) {
  const types::Project project = add(make_repo());
  // Like the helper in the test above, but for terminal sessions and with the worktree chosen by
  // the caller, since here the folder's presence is what varies.
  const auto stored = [&](const std::string& id, const std::string& status, const fs::path& worktree) {
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, status, "
        "hook_token, created_at, updated_at, archived_at) "
        "VALUES (?1, ?2, 't', 't', 'shell', 'terminal', 'b', 'main', ?3, ?4, ?1, 0, 0, ?5)",
        {db::Value(id), db::Value(project.id), db::Value(worktree.string()), db::Value(status),
         db::Value(status == "archived" ? std::optional<std::int64_t>(1) : std::nullopt)}));
    return id;
  };
  // Archived a moment ago: its clean-up has not removed the folder yet.
  const fs::path kept = tmp_.path() / "kept";
  // Writing the file gives the archived session a folder that exists, so its refusal has to come
  // from its status and not from a missing worktree.
  kelvo::sessions::testing::write_file(kept / "notes.txt", "work\n");
  const std::string archived = stored("01GONESESSION0000000000001", "archived", kept);
  const std::string gone = stored("01GONESESSION0000000000002", "idle", "/nowhere");
  // Shares the folder with the archived session, so the two differ in status only, and opening a
  // terminal here gets as far as starting the shell.
  const std::string live = stored("01GONESESSION0000000000003", "idle", kept);

  struct Case {
    const char* name;
    awaitable<Response> (*handler)(State, Request&);
    std::string id;
    const char* shell;  // $SHELL for the call; none: as it is
    int status;
    std::string title;  // the start of it
  } cases[] = {
      {"commit, archived", api::changes::commit, archived, nullptr, 409, "the session is archived"},
      {"terminal, archived", services::open_terminal, archived, nullptr, 409, "the session is archived"},
      {"commit, worktree gone", api::changes::commit, gone, nullptr, 400,
       "the session's worktree is missing (/nowhere)"},
      {"terminal, worktree gone", services::open_terminal, gone, nullptr, 400,
       "the session's worktree is missing (/nowhere)"},
      {"terminal, no such shell", services::open_terminal, live, "/nonexistent/shell", 400,
       "starting /nonexistent/shell: "},
  };
  // Taken before the loop changes it, and kept as an optional because an unset variable has to be
  // unset again, not set to an empty text.
  const std::optional<std::string> shell = env_text("SHELL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable belongs to the whole process, so it is changed only around the one call that
    // needs it.
    if (c.shell) setenv("SHELL", c.shell, 1);
    auto answer = call(c.handler, server::Method::Post, {{"id", c.id}}, R"({"message":"Save"})");
    // Put back after every case, also those that left it alone, so that one case's shell cannot
    // reach the next.
    if (shell) setenv("SHELL", shell->c_str(), 1);
    else unsetenv("SHELL");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Only the start is compared: after "starting /nonexistent/shell: " comes the reason, whose
    // wording the test leaves open.
    EXPECT_EQ(title(answer).substr(0, c.title.size()), c.title) << answer.body;
  }
  // Looks at the processes after all the cases, so a refusal that had started a shell first would
  // show up here.
  EXPECT_TRUE(app_->sessions->procs().snapshot().empty()) << "a shell started for an archived session";
}

// The cases share one session and run in order, so what the successful ones store is still there
// for the checks after the loop.
TEST_F(HandlersTest, AnswersAndChangesOfAChatSession) {
  const types::Project project = add(make_repo());
  // A stored row only, with no agent process started for it, which is why answering a permission
  // request is refused while the settings can still be changed.
  const std::string id = stored_chat_session(project.id, "idle");
  struct Case {
    awaitable<Response> (*handler)(State, Request&);
    server::Method method;
    std::string id;
    const char* body;
    int status;
    const char* title;  // "" for a success
  } cases[] = {
      {chat::answer_permission, server::Method::Post, id, R"({"request_id":"r1","decision":"allow"})", 400,
       "the agent is not running; send a message to restart it"},
      {chat::set_permission_mode, server::Method::Put, id, R"({"mode":"Plan"})", 400, "unknown permission mode Plan"},
      {chat::set_permission_mode, server::Method::Put, "01NOSUCHSESSION00000000000", R"({"mode":"plan"})", 404,
       "session not found"},
      {chat::set_model, server::Method::Put, id, R"({"model":"gpt-5"})", 400, "gpt-5 isn't a model claude-code knows"},
      {chat::set_model, server::Method::Put, id, R"({"model":" opus ","effort":"high"})", 204, ""},
      {chat::set_permission_mode, server::Method::Put, id, R"({"mode":"plan"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call(c.handler, c.method, {{"id", c.id}}, c.body);
    EXPECT_EQ(answer.status, c.status);
    // A success carries no problem title, and a 204 has no body to parse, so the title is read
    // only from refusals.
    if (c.status >= 400) {
      EXPECT_EQ(title(answer), c.title);
    }
    if (c.status == 204) {
      EXPECT_TRUE(answer.body.empty());
      EXPECT_FALSE(answer.headers.first("content-type"));
    }
  }
  // The session as `get` shows it, with what was stored.
  auto changed = call(chat::set_permission_mode, server::Method::Put, {{"id", id}}, R"({"mode":"acceptEdits"})");
  // An assert, since the body is parsed as a session next and a refusal would lack those fields.
  ASSERT_EQ(changed.status, 200);
  const auto session = boost::json::parse(changed.body).as_object();
  EXPECT_EQ(session.at("id").as_string(), id);
  // Replaces the "plan" that the last case of the loop stored.
  EXPECT_EQ(session.at("permission_mode").as_string(), "acceptEdits");
  // Stored by the loop's model change, sent as " opus " and kept without the blanks. Changing the
  // mode afterwards left the model and the effort as they were.
  EXPECT_EQ(session.at("model").as_string(), "opus");
  EXPECT_EQ(session.at("effort").as_string(), "high");
}

}  // namespace
}  // namespace kelvo::api::sessions
