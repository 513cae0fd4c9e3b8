// The services of a core on a private data folder, with real git repositories
// and the fake agent programs, for service-level tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/app/all_services.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"
#include "json/codec.h"
#include "testing/support/eventually.h"
#include "testing/support/git_identity.h"
#include "testing/support/temp_dir.h"

namespace kelvo::sessions::testing {

namespace fs = std::filesystem;
namespace trust = kelvo::configs::trust;


// Runs a shell command in `dir` and gives its output (standard error
// included); fails the test when it exits unsuccessfully.
inline std::string sh(const fs::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() + "' && " + command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

using kelvo::testing::read_file;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

// The refusal of anything that runs a project's configured commands before
// the user approved them.
inline constexpr const char* kUnapprovedCommands =
    "The commands in this project's kelvo.toml are new or changed. Review and approve them in Kelvo "
    "(Review setup commands) first.";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git needs an identity for commits; tests never read the user's own.
    kelvo::testing::use_test_git_identity();
    setenv("HOME", tmp_.path().c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    unsetenv("KELVO_GIT");
    setenv("KELVO_CLAUDE_BIN", (fakes() / "claude").c_str(), 1);
    setenv("KELVO_CODEX_BIN", (fakes() / "codex").c_str(), 1);
    setenv("FAKE_AGENT_LOG", (tmp_.path() / "agents.log").c_str(), 1);
    for (const char* name : {"FAKE_AGENT_SCRIPT", "FAKE_AGENT_TRUST", "FAKE_AGENT_BANNER", "FAKE_AGENT_PROMPT",
                             "FAKE_AGENT_REPLY", "FAKE_AGENT_EXIT_CODE", "FAKE_AGENT_LOG_ENV", "CLAUDE_CONFIG_DIR",
                             "FAKE_CLAUDE_TITLE", "FAKE_CLAUDE_TITLE_REPLY", "FAKE_CLAUDE_ASK", "FAKE_CLAUDE_ASK_JSON",
                             "FAKE_CLAUDE_ASK_ERROR"}) {
      unsetenv(name);
    }
    // The PATH the test program started with, whatever earlier tests did.
    static const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (fakes().string() + ":" + original_path).c_str(), 1);

    data_ = tmp_.path() / "data";
    fs::create_directories(data_ / "logs");
    auto db = db::Db::open(data_ / "kelvo.db");
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    bus_ = std::make_shared<events::EventBus>();
    // Hooks write their event to a file; tests hand it to the service.
    hook_log_ = tmp_.path() / "hooks.jsonl";
    app_ = make(hook_command());
    app_->sessions->set_port(1);
  }

  void TearDown() override {
    if (app_) {
      // Board sync first: its runs create and move cards.
      app_->boardsync->tasks().close();
      app_->boardsync->tasks().cancel_all();
      app_->boardsync->tasks().wait_blocking();
      // The board's background work (watcher, passes, reviews) first: it
      // starts sessions and chats of its own.
      app_->board->tasks().close();
      app_->board->tasks().cancel_all();
      app_->board->tasks().wait_blocking();
      stop(*app_->sessions);
      // The chat readers, whose processes `stop` ended.
      app_->chat->tasks().close();
      app_->chat->tasks().cancel_all();
      app_->chat->tasks().wait_blocking();
    }
    // Stop the runtime while it is still the current one: background tasks
    // of the test may still be starting others.
    rt_.shutdown();
  }

  // How often `key` was counted today.
  std::int64_t used_today(const std::string& key) {
    auto conn = db_->lock();
    auto n = conn->query_row("SELECT n FROM usage_count WHERE day = ?1 AND key = ?2",
                             {db::Value(usage::day_of(now_ms())), db::Value(key)},
                             [](const db::Row& r) { return r.int64(0); });
    return n && *n ? **n : 0;
  }

  // The hook command of the services under test: each hook event is
  // written to a file that tests hand to the service.
  std::string hook_command() const {
    return "cat >> '" + hook_log_.string() + "'; echo >> '" + hook_log_.string() + "'";
  }

  // Another set of services on the same database and data folder, as a
  // restarted core would have.
  std::shared_ptr<const app::Services> make(std::string hook = "true") {
    return app::make_services(rt_, *db_, data_, bus_, std::move(hook));
  }

  // Stops every process of the service and waits until they are gone, so
  // that none reports its exit to a runtime that no longer exists.
  void stop(Sessions& svc) {
    std::vector<std::shared_ptr<pty::Proc>> procs;
    for (auto& [id, tracked] : svc.procs().snapshot()) {
      for (auto& proc : tracked) procs.push_back(std::move(proc));
    }
    svc.procs().shutdown();
    for (const auto& proc : procs) run(proc->wait());
  }

  static fs::path fakes() { return fs::path(KELVO_TEST_FIXTURES) / "fake-agents"; }

  // A repository with one commit on `main` holding README.md.
  fs::path make_repo(const std::string& name = "repo") {
    const fs::path dir = tmp_.path() / name;
    fs::create_directories(dir);
    sh(dir, "git init -q -b main && echo hello > README.md && git add -A && git commit -qm first");
    return dir;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }

  types::Project add(const fs::path& dir) {
    auto p = run(app_->projects->add_project(dir.string(), "", false));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : types::Project{};
  }

  // The session list as clients get it: the encoded list read back. Fails
  // the test when it cannot be made or read.
  std::vector<types::Session> listed(bool include_archived) {
    auto body = app_->sessions->list_body(include_archived);
    EXPECT_TRUE(body) << body.error().message();
    if (!body) return {};
    auto read = kelvo::json::read<std::vector<types::Session>>(std::string_view((*body)->data(), (*body)->size()));
    EXPECT_TRUE(read) << read.error().reason();
    return read ? std::move(*read) : std::vector<types::Session>{};
  }

  // The records of `event` the fake agents logged, oldest first. Only whole
  // lines count: a fake may be writing the last one right now.
  std::vector<boost::json::object> fake_agent_records(const std::string& event) {
    std::vector<boost::json::object> records;
    const std::string text = read_file(tmp_.path() / "agents.log");
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      auto value = boost::json::parse(std::string_view(text).substr(at, end - at)).as_object();
      if (value.at("event").as_string() == event) records.push_back(std::move(value));
    }
    return records;
  }

  // The records of `event` that the fake agent `program` ("claude",
  // "codex") logged, oldest first.
  std::vector<boost::json::object> fake_agent_log(const std::string& program, const std::string& event) {
    std::vector<boost::json::object> records;
    for (auto& value : fake_agent_records(event)) {
      if (value.at("program").as_string() == program) records.push_back(std::move(value));
    }
    return records;
  }

  // The arguments of a fake agent's `start` record.
  static std::vector<std::string> argv_of(const boost::json::object& start) {
    std::vector<std::string> argv;
    for (const auto& a : start.at("argv").as_array()) argv.emplace_back(a.as_string());
    return argv;
  }

  // A chat session of `project_id` stored straight in the database, for
  // tests of what the chat services do with a session's row: its `status`,
  // its `agent`, and its folder (`worktree`; none makes a new empty one).
  // Its hook token is "tok-" and its id.
  std::string stored_chat_session(const std::string& project_id, const std::string& status,
                                  const std::string& agent = "claude-code",
                                  std::optional<fs::path> worktree = std::nullopt) {
    static int n = 0;
    const std::string id = "01STOREDCHATSESSION0000000" + std::to_string(n++);
    if (!worktree) {
      worktree = tmp_.path() / ("wt-" + id);
      fs::create_directories(*worktree);
    }
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at, archived_at) "
        "VALUES (?1, ?2, 't', 't', ?3, 'chat', 'b', 'main', ?4, ?5, 'tok-' || ?1, 0, 0, ?6)",
        {db::Value(id), db::Value(project_id), db::Value(agent), db::Value(worktree->string()), db::Value(status),
         status == "archived" ? db::Value(std::int64_t{1}) : db::Value()}));
    return id;
  }

  // A member of team `team_id` (a `team` row the test wrote): a stored
  // idle Claude Code chat session labelled `label` (none: a NULL label),
  // created at `created_at`, which orders the members.
  std::string stored_team_member(const std::string& project_id, const std::string& team_id,
                                 std::optional<std::string> label, std::int64_t created_at,
                                 const std::string& status = "idle") {
    const std::string id = stored_chat_session(project_id, status);
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute("UPDATE session SET team_id = ?1, role = ?2, created_at = ?3 WHERE id = ?4",
                              {db::Value(team_id), db::Value(label), db::Value(created_at), db::Value(id)}));
    return id;
  }

  types::Session create(types::CreateSession req) {
    auto s = run(app_->creation->create(std::move(req), "", std::nullopt));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : types::Session{};
  }

  // Waits until `pred` holds, failing the test after a generous deadline.
  static void wait_until(const std::function<bool()>& pred, const std::string& what) {
    if (!kelvo::testing::eventually(pred)) ADD_FAILURE() << "gave up waiting for " << what;
  }

  // For a test of a time limit on a program the core starts: runs
  // `attempt` with `limit`, and again with twice the limit (up to 8 times
  // the first) while the attempt finds that the program never got to run
  // (`attempt` gives false): a loaded machine may start a program only once
  // the limit passed. The attempt whose program ran checks everything else;
  // when none ran the test fails.
  static void try_limits_until_it_ran(std::chrono::milliseconds limit,
                                      const std::function<bool(std::chrono::milliseconds)>& attempt) {
    for (int tries = 0; tries < 4; ++tries, limit *= 2) {
      if (attempt(limit)) return;
    }
    ADD_FAILURE() << "the program never got to run before its limit, up to " << (limit / 2).count() << " ms";
  }

  // Polls the session until `pred` holds (or a generous deadline passes,
  // which fails the test); gives the last record read.
  types::Session wait_for(const std::string& id, const std::function<bool(const types::Session&)>& pred,
                          const char* what) {
    types::Session last;
    const bool done = kelvo::testing::eventually([&] {
      auto s = app_->sessions->get(id);
      if (!s) return false;
      last = *s;
      return pred(last);
    });
    if (!done) {
      ADD_FAILURE() << "gave up waiting for " << what << "; status " << sessions::status_text(last.status)
                    << ", last_error " << last.last_error.value_or("");
    }
    return last;
  }

  types::Session wait_status(const std::string& id, types::SessionStatus status) {
    return wait_for(id, [&](const types::Session& s) { return s.status == status; },
                    std::string(status_text(status)).c_str());
  }

  // Until the session's setup is over and its agent started: `running`, or
  // already `idle` or waiting again, since an agent that went quiet (a
  // shell after its prompt) leaves `running` within seconds, which a loaded
  // machine can let pass between two polls.
  types::Session wait_started(const std::string& id) {
    using types::SessionStatus;
    return wait_for(
        id,
        [](const types::Session& s) {
          return s.status == SessionStatus::running || s.status == SessionStatus::idle ||
                 s.status == SessionStatus::waiting_for_input;
        },
        "the agent to start");
  }

  // The kinds of the session's timeline, oldest first, without automatic
  // checkpoints (they come on their own schedule).
  std::vector<std::string> event_kinds(const std::string& id) {
    auto conn = db_->lock();
    auto kinds = conn->query("SELECT kind FROM session_event WHERE session_id = ?1 AND kind <> 'checkpoint' "
                             "ORDER BY ts, rowid",
                             {db::Value(id)}, [](const db::Row& r) { return r.text(0); });
    return kinds ? *kinds : std::vector<std::string>{};
  }

  TempDir tmp_;
  fs::path data_;
  fs::path hook_log_;
  // Never destroyed: a process that ends after the test still reports its
  // exit to the runtime it was started under, which must then still exist.
  static runtime::Runtime& make_runtime() {
    static auto* kept = new std::vector<runtime::Runtime*>;
    kept->push_back(new runtime::Runtime(runtime::Runtime::Options{.io_threads = 2}));
    return *kept->back();
  }
  runtime::Runtime& rt_ = make_runtime();
  std::optional<db::Db> db_;
  std::shared_ptr<events::EventBus> bus_;
  std::shared_ptr<const app::Services> app_;
};

}  // namespace kelvo::sessions::testing
