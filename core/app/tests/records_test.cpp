// Session records: the row mapping, the view (setup status, services,
// processes), the environment and the run-time entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include <boost/json.hpp>

#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/app/tests/fixture.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

// Gives each test one registered project and two ways to change the database beneath the service:
// rows written by plain SQL through the core's own connection, and statements run through a second
// one. The tests then read back through `app_->sessions` and check that the records follow.
class RecordsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    repo_ = make_repo();
    project_ = add(repo_);
  }

  // A session stored directly, as a row the mapping must read.
  std::string stored(const std::string& assignments = "") {
    // The counter is static, so ids differ between calls in one process. It also serves as the
    // default update time: the first row gets an id ending in 10000 and `updated_at` 1, the second
    // 10001 and 2, so rows stored later count as newer unless the caller says otherwise.
    static int n = 0;
    const std::string id = "01RECORDSSESSION00000" + std::to_string(10000 + n++);
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at, ports_json) "
        "VALUES (?1, ?2, 'Fix login form', 's', 'shell', 'terminal', 'kelvo/b', 'main', ?3, 'idle', ?1, 1, ?4, "
        "'[41234,41235,41236]')",
        {db::Value(id), db::Value(project_.id), db::Value((tmp_.path() / "wt").string()),
         db::Value(std::int64_t{n})}));
    // The text goes into the statement as SQL, so a case can set several columns, NULL or a blob.
    // It runs after the insert and so overrides the defaults above.
    if (!assignments.empty()) {
      EXPECT_TRUE(conn->execute("UPDATE session SET " + assignments + " WHERE id = ?1", {db::Value(id)}));
    }
    return id;
  }

  // A statement of another connection to the database, as an outside tool.
  void outside(const std::string& sql) {
    // A handle of its own, so the write does not pass through the connection the core holds and
    // has to be noticed some other way.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "kelvo.db").c_str(), &other), SQLITE_OK);
    // Waits up to 5000 ms for a lock the core may hold, instead of failing at once with a busy
    // error.
    sqlite3_busy_timeout(other, 5000);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
  }

  // Returns the first match. The marker for a missing name keeps it apart from a variable set to
  // an empty value.
  std::string env_of(const EnvList& env, const std::string& name) {
    for (const auto& [k, v] : env) {
      if (k == name) return v;
    }
    return "<absent>";
  }

  fs::path repo_;
  // `repo_` registered as a project; stored sessions belong to it unless the assignments change
  // `project_id`.
  types::Project project_;
};

TEST_F(RecordsTest, SessionLocksAreSharedWhileHeldAndDroppedAfter) {
  // Keeping the returned handle is what holds the entry alive for the comparisons below.
  auto held = app_->sessions->procs().session_lock("s1");
  EXPECT_EQ(app_->sessions->procs().session_lock("s1"), held) << "one lock per session while anybody holds it";
  EXPECT_NE(app_->sessions->procs().session_lock("s2"), held);
  // Each handle is dropped at once, leaving an entry nobody holds.
  for (int i = 0; i < 1000; ++i) (void)app_->sessions->procs().session_lock("gone-" + std::to_string(i));
  // A bound rather than an exact count, since unheld entries may stay until a sweep: 1000 names
  // were used, and fewer than 200 may remain.
  EXPECT_LT(app_->sessions->procs().session_lock_entries(), 200u) << "locks nobody holds are not kept";
  EXPECT_EQ(app_->sessions->procs().session_lock("s1"), held) << "a held lock survives the sweep";
}

TEST_F(RecordsTest, RowMapping) {
  // One assignment and the field it must give. Unusable values do not fail the load here but fall
  // back: ports that do not parse or do not fit 16 bits, such as 70000 against a maximum of 65535,
  // give no ports, an unknown status gives idle and an unknown mode gives terminal. Names are
  // matched with their case, so `Running` is unknown, and a nonzero `unread` such as 2 counts as
  // true.
  struct Case {
    const char* assignments;
    std::function<void(const types::Session&)> check;
  } cases[] = {
      {"ports_json = '[]'", [](const auto& s) { EXPECT_TRUE(s.ports.empty()); }},
      {"ports_json = '[3000, 3001]'",
       [](const auto& s) { EXPECT_EQ(s.ports, (std::vector<std::uint16_t>{3000, 3001})); }},
      {"ports_json = 'not json'", [](const auto& s) { EXPECT_TRUE(s.ports.empty()); }},
      {"ports_json = '[70000]'", [](const auto& s) { EXPECT_TRUE(s.ports.empty()); }},
      {"status = 'waiting_for_input'",
       [](const auto& s) { EXPECT_EQ(s.status, types::SessionStatus::waiting_for_input); }},
      {"status = 'paused'", [](const auto& s) { EXPECT_EQ(s.status, types::SessionStatus::idle); }},
      {"status = 'Running'", [](const auto& s) { EXPECT_EQ(s.status, types::SessionStatus::idle); }},
      {"mode = 'chat'", [](const auto& s) { EXPECT_EQ(s.mode, types::SessionMode::chat); }},
      {"mode = 'terminal'", [](const auto& s) { EXPECT_EQ(s.mode, types::SessionMode::terminal); }},
      {"mode = 'interactive'", [](const auto& s) { EXPECT_EQ(s.mode, types::SessionMode::terminal); }},
      {"mode = 'Chat'", [](const auto& s) { EXPECT_EQ(s.mode, types::SessionMode::terminal); }},
      {"unread = 2", [](const auto& s) { EXPECT_TRUE(s.unread); }},
      {"unread = 0", [](const auto& s) { EXPECT_FALSE(s.unread); }},
      {"card_id = NULL, teammate_id = NULL", [](const auto& s) { EXPECT_EQ(s.kind, "solo"); }},
      {"model = NULL", [](const auto& s) { EXPECT_EQ(s.model, std::nullopt); }},
  };
  for (const auto& c : cases) {
    // Each case gets a row of its own, so no assignment carries over into the next.
    auto s = app_->sessions->get(stored(c.assignments));
    ASSERT_TRUE(s) << c.assignments;
    c.check(*s);
  }

  // A value of another storage class where text is required fails the
  // whole load.
  const std::string broken = stored("title = x'00ff'");
  auto failed = app_->sessions->load(broken);
  EXPECT_FALSE(failed);

  auto missing = app_->sessions->load("01NOPE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found");
  // Callers can tell a missing session from a row that fails to load by this flag, not just by the
  // text.
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(RecordsTest, Kinds) {
  // The first id present decides, in the order of the arguments, so a session with all three is a
  // card.
  EXPECT_EQ(session_kind("c", "t", "m"), "card");
  EXPECT_EQ(session_kind(std::nullopt, "t", "m"), "team");
  EXPECT_EQ(session_kind(std::nullopt, std::nullopt, "m"), "lead");
  EXPECT_EQ(session_kind(std::nullopt, std::nullopt, std::nullopt), "solo");
}

TEST_F(RecordsTest, ListOrderAndArchived) {
  // Stored out of order: the list orders them by their last update.
  const std::string newer = stored("updated_at = 20");
  const std::string older = stored("updated_at = 10");
  // Its time, 30, lies between 40 and 20, so the full list must place it second and not put
  // archived sessions at the end.
  const std::string gone = stored("updated_at = 30, archived_at = 30, status = 'archived'");
  const std::string newest = stored("updated_at = 40");
  const std::string oldest = stored("updated_at = 5");
  const auto ids = [&](bool archived) {
    std::vector<std::string> out;
    for (const auto& s : listed(archived)) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(false), (std::vector<std::string>{newest, newer, older, oldest}));
  EXPECT_EQ(ids(true), (std::vector<std::string>{newest, gone, newer, older, oldest}));
}

// The list gives every session exactly as reading it alone does, and
// follows every change: writes of the core, writes of an outside tool, the
// files of the state folder and the processes that run.
TEST_F(RecordsTest, ListGivesWhatGetGivesThroughEveryChange) {
  write_file(repo_ / "kelvo.toml", R"([setup]
script = "make"
[env]
MODE = "dev"
[run.web]
cmd = "serve"
url = "http://localhost:$KELVO_PORT/$MODE"
[run.api]
cmd = "api"
)");
  // Approval is given to the hash of the file as it is now. Until then the project's commands and
  // `[env]` are held back, and the service checks below would find nothing.
  ASSERT_TRUE(app_->trust->approve_config(project_.id, *app_->trust->config_trust(project_.id)->hash));
  // Has no kelvo.toml, so its session shows no setup status at all, while one with a script shows
  // pending.
  const types::Project bare = add(make_repo("bare"));
  // The update times are set far apart so that the expected order is plain: `gone` 400, then 300,
  // 200 and 100.
  const std::string a = stored("updated_at = 300");
  const std::string b = stored("updated_at = 200");
  const std::string elsewhere = stored("updated_at = 100, project_id = '" + bare.id + "'");
  const std::string gone = stored("updated_at = 400, status = 'archived', archived_at = 1");

  // The ids of the list, each record checked against `get`.
  const auto listed_ids = [&](bool include_archived) {
    std::vector<std::string> ids;
    for (const types::Session& s : listed(include_archived)) {
      ids.push_back(s.id);
      const auto alone = app_->sessions->get(s.id);
      EXPECT_TRUE(alone);
      if (alone) {
        // Comparing the encoded text covers each field the encoder writes, without naming them
        // here.
        EXPECT_EQ(json::to_string(s), json::to_string(*alone)) << s.id;
      }
    }
    return ids;
  };
  // Looks in the list with archived sessions, so it finds those too. A miss is reported and gives
  // an empty record, which lets the calling check go on.
  const auto in_list = [&](const std::string& id) {
    for (const types::Session& s : listed(true)) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << id << " is not listed";
    return types::Session{};
  };
  std::vector<std::shared_ptr<pty::Proc>> procs;
  const auto spawn = [&](const std::string& kind) {
    pty::PtyCommand cmd;
    cmd.program = "/bin/sh";
    // Sleeps longer than the steps need, so the process is still running whenever a step looks at
    // it.
    cmd.args = {"-c", "sleep 60"};
    cmd.cwd = tmp_.path();
    auto p = app_->sessions->pty().spawn(kind, cmd, std::nullopt);
    EXPECT_TRUE(p);
    // Kept so that the end of the test can wait for each process.
    procs.push_back(*p);
    return *p;
  };

  // Steps build on each other: a change stays in place for those after it, so the expected orders
  // are those of the state reached so far, and a step cannot be moved alone.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> live;  // the ids of list(false), in order
    std::vector<std::string> all;   // the ids of list(true), in order
    std::function<void()> check;
  };
  const std::vector<Step> steps = {
      {"as stored", [] {}, {a, b, elsewhere}, {gone, a, b, elsewhere},
       [&] {
         const types::Session s = in_list(a);
         EXPECT_EQ(s.setup_status, types::SetupStatus::pending);
         ASSERT_EQ(s.services.size(), 2u);
         EXPECT_EQ(s.services[1].url, "http://localhost:41234/dev");
         EXPECT_EQ(in_list(elsewhere).setup_status, std::nullopt);
         EXPECT_TRUE(in_list(gone).services.empty());
       }},
      {"a setup event", [&] { app_->sessions->record_event(a, "setup", boost::json::parse(R"({"exit_code":2})")); }, {a, b, elsewhere},
       {gone, a, b, elsewhere},
       [&] { EXPECT_EQ(in_list(a).setup_status, types::SetupStatus::failed); }},
      {"a setup.exit file",
       [&] {
         // Published, as the setup's end does.
         write_file(data_ / "logs" / a / "setup.exit", "0\n");
         app_->sessions->publish(a);
       },
       {a, b, elsewhere},
       {gone, a, b, elsewhere},
       [&] { EXPECT_EQ(in_list(a).setup_status, types::SetupStatus::done); }},
      {"an outside tool's edit",
       [&] { outside("UPDATE session SET title = 'Outside', updated_at = 50 WHERE id = '" + a + "'"); },
       {b, elsewhere, a}, {gone, b, elsewhere, a}, [&] { EXPECT_EQ(in_list(a).title, "Outside"); }},
      {"agent-defined services",
       [&] {
         // `web` is also a name of the project, whose own command must win, while `docs` is new
         // and joins the list.
         const auto defined = boost::json::parse(R"({"web":{"cmd":"other"},"docs":{"cmd":"mkdocs","url":"$KELVO_PORT_1"}})");
         ASSERT_TRUE(db_->kv_set("session_services:" + b, defined));
       },
       {b, elsewhere, a},
       {gone, b, elsewhere, a},
       [&] {
         std::vector<std::string> names;
         const types::Session s = in_list(b);
         for (const auto& service : s.services) names.push_back(service.name + "=" + service.cmd);
         EXPECT_EQ(names, (std::vector<std::string>{"api=api", "docs=mkdocs", "web=serve"}));
       }},
      {"running processes",
       [&] {
         // The kind ties a process to what it runs: `setup` makes the setup status running, and
         // `run:web` makes the service `web` running.
         ASSERT_TRUE(app_->sessions->procs().track(b, spawn("setup"), false));
         ASSERT_TRUE(app_->sessions->procs().track(b, spawn("run:web"), false));
       },
       {b, elsewhere, a},
       {gone, b, elsewhere, a},
       [&] {
         const types::Session s = in_list(b);
         EXPECT_EQ(s.setup_status, types::SetupStatus::running);
         EXPECT_EQ(s.processes.size(), 2u);
         // `web` sorts after api and docs, so it is the last one.
         EXPECT_EQ(s.services.back().status, types::ServiceStatus::running);
       }},
      {"an archived session",
       [&] {
         // Changes the row alone and leaves the processes tracked, to show which parts of the
         // record depend on the archived mark and which on the run-time entry.
         auto conn = db_->lock();
         ASSERT_TRUE(conn->execute("UPDATE session SET status = 'archived', archived_at = 2 WHERE id = ?1",
                                   {db::Value(b)}));
       },
       {elsewhere, a},
       {gone, b, elsewhere, a},
       [&] {
         const types::Session s = in_list(b);
         EXPECT_EQ(s.processes.size(), 2u) << "its entry still lists them";
         EXPECT_TRUE(s.services.empty());
         EXPECT_EQ(s.setup_status, std::nullopt);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Twice: the second answer may come from what the first one read.
    for (int round = 0; round < 2; ++round) {
      // Both lists are read in each round, so a reading kept for one must not leak into the other.
      EXPECT_EQ(listed_ids(false), step.live);
      EXPECT_EQ(listed_ids(true), step.all);
    }
    step.check();
  }
  // Ends the sleeping processes; the waits after it make sure none is left when the test's folder
  // goes.
  app_->sessions->procs().shutdown();
  for (const auto& p : procs) run(p->wait());
}

// A list read again after a change goes into the rows of the reading it
// replaces only when nobody else holds that one: a caller's reading never
// changes under it, and a reused row keeps nothing of what it held before
// (a text now NULL, a shorter text, a row now gone).
TEST_F(RecordsTest, ListRowsReadAgainLeaveHeldReadingsAlone) {
  const std::string a = stored("model = 'big-model-name-that-needs-the-heap', pr_url = 'https://example.com/pr/1'");
  const std::string b = stored("title = 'A title long enough to live outside the string itself'");
  const std::string c = stored();
  // Turns a reading into comparable text. The fields after the session are kept in the row beside
  // it and added by hand. One `r` serves all rows, so a value that unpack failed to clear would
  // show up in the next line.
  const auto dump = [](const ListCache::Rows& rows) {
    std::vector<std::string> out;
    SessionRow r;
    for (std::size_t i = 0; i < rows.read.size(); ++i) {
      rows.read[i].unpack(r);
      out.push_back(json::to_string(r.session) + "|" + r.root_path + "|" + r.project_name + "|" + r.hook_token +
                    "|" + r.agent_session_id.value_or("-") + "|" + r.base_commit.value_or("-"));
    }
    return out;
  };
  // What a cache that never read before makes of the table now.
  const auto fresh = [&] {
    // Having no earlier reading to reuse, this cache gives the answer that the long-lived one must
    // match.
    ListCache other(*db_);
    auto conn = db_->lock();
    return dump(*other.rows(*conn, true).value());
  };
  const auto write = [&](const std::string& sql) {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(sql));
  };
  ListCache cache(*db_);
  // The lock ends with the call, so the writes between readings can take the connection.
  const auto read = [&] {
    auto conn = db_->lock();
    return cache.rows(*conn, true).value();
  };

  std::shared_ptr<const ListCache::Rows> held = read();
  const std::vector<std::string> seen = dump(*held);
  ASSERT_EQ(seen.size(), 3u);
  // Covers a text that becomes NULL, one that grows and one that shrinks; the next write covers
  // NULL becoming a text and a list becoming empty.
  write("UPDATE session SET model = NULL, pr_url = 'https://example.com/pr/22', title = 'T' WHERE id = '" + a + "'");
  write("UPDATE session SET agent_session_id = 'resumable', ports_json = '[]' WHERE id = '" + b + "'");
  std::shared_ptr<const ListCache::Rows> next = read();
  // `held` is still owned here, so the second reading had to go into other rows.
  EXPECT_EQ(dump(*held), seen) << "a held reading stays as it was read";
  EXPECT_EQ(dump(*next), fresh());

  held.reset();
  // Kept only to compare addresses; it is not read through, as it says nothing about who owns the
  // rows.
  const void* storage = next->read.data();
  // With `held` gone too, the cache is the last owner, which is the condition for writing over
  // these rows.
  next.reset();
  // Three rows become two, so a reused row left over at the end would be seen.
  write("DELETE FROM session WHERE id = '" + c + "'");
  write("UPDATE session SET model = 'm', agent_session_id = NULL, title = 'Back to a title long enough for the heap' "
        "WHERE id = '" + b + "'");
  std::shared_ptr<const ListCache::Rows> reused = read();
  // Equal addresses show that the vector's storage was kept rather than allocated again.
  EXPECT_EQ(reused->read.data(), storage) << "nobody held the last reading: its rows were reused";
  EXPECT_EQ(dump(*reused), fresh());
  EXPECT_EQ(reused->size(), 2u);

  // Updates alone are read again row by row: only the rows written get a
  // new version, and the order follows their new update times.
  const std::vector<std::uint64_t> versions = reused->versions;
  reused.reset();
  // 900 is above the counter-made times of the other row, so b must come first.
  write("UPDATE session SET title = 'Only b', updated_at = 900 WHERE id = '" + b + "'");
  std::shared_ptr<const ListCache::Rows> updated = read();
  EXPECT_EQ(dump(*updated), fresh());
  ASSERT_EQ(updated->size(), 2u);
  EXPECT_EQ((*updated)[0].id(), b);
  for (std::size_t i = 0; i < updated->read.size(); ++i) {
    // Both sides are truth values: the version differs exactly where the row is b, so a row that
    // was not written keeps its version.
    EXPECT_EQ(updated->versions[i] != versions[i], updated->read[i].id() == b) << i;
  }
  // Lets the failing reading below start with rows nobody else holds, the case in which half-read
  // values could stay behind.
  updated.reset();

  // A reading that fails midway keeps nothing, and the next one reads
  // afresh.
  const std::string broken = stored("title = x'00ff'");
  {
    auto conn = db_->lock();
    EXPECT_FALSE(cache.rows(*conn, true));
  }
  // With the bad row gone, the same cache must read the whole table correctly again.
  write("DELETE FROM session WHERE id = '" + broken + "'");
  EXPECT_EQ(dump(*read()), fresh());
}

// The encoded list is shared while nothing it shows changes, and made
// again after each kind of change: its bytes are always those of the list
// encoded now. Each change touches one record, the others staying as they
// were: a record kept from the last body must still show its own change,
// including the changes nothing publishes.
TEST_F(RecordsTest, EncodedListFollowsEveryChange) {
  write_file(repo_ / "kelvo.toml", "[setup]\nscript = \"make\"\n");
  // Without the approval the setup script would be held back and the setup steps below would have
  // nothing to show.
  ASSERT_TRUE(app_->trust->approve_config(project_.id, *app_->trust->config_trust(project_.id)->hash));
  const std::string a = stored("updated_at = 300");
  const std::string b = stored("updated_at = 200");
  const std::string gone = stored("updated_at = 400, status = 'archived', archived_at = 1");
  Sessions& sessions = *app_->sessions;
  // Filled by one step and used by a later one, so both live outside the list of steps.
  std::shared_ptr<pty::Proc> proc;
  std::string added;
  // The list made of each session read alone, in the order the table
  // gives: what a listing that kept nothing would answer.
  const auto read_alone = [&](bool archived) {
    std::vector<std::string> ids;
    {
      auto conn = db_->lock();
      // `?1` switches the archived filter off. Equal update times fall back to `rowid`, which
      // keeps the expected order definite.
      ids = conn->query("SELECT s.id FROM session s JOIN project p ON p.id = s.project_id "
                        "WHERE (?1 OR s.archived_at IS NULL) ORDER BY s.updated_at DESC, s.rowid",
                        {db::Value(archived)}, [](const db::Row& r) { return r.text(0); })
                .value();
    }
    std::string out = "[";
    for (const std::string& id : ids) {
      // The text starts with the bracket, so a length above 1 means a record is already there: two
      // records give `[X,Y]` and none gives `[]`.
      if (out.size() > 1) out += ',';
      out += json::to_string(sessions.get(id).value());
    }
    return out + "]";
  };

  // A step's change must alter both the live list and the full one, as the loop below compares
  // each with its previous text. `shows` is an extra check for a certain piece of text; a null one
  // skips it.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* shows = nullptr;  // in the live list after the change
  };
  // The changes add up from step to step. Some are picked for the way a kept body could go wrong:
  // `Renamed` and `Renamad` are equally long, so a check of lengths would miss the change, while
  // `R` shortens the record and shifts all that follows it.
  const std::vector<Step> steps = {
      {"as stored", [] {}},
      {"a write", [&] { ASSERT_TRUE(sessions.rename(a, "Renamed")); }},
      {"a write of the same length", [&] { ASSERT_TRUE(sessions.rename(a, "Renamad")); }, R"("title":"Renamad")"},
      {"a status, moving its record first", [&] { sessions.set_status(b, types::SessionStatus::running); },
       R"("status":"running")"},
      {"a shorter record", [&] { ASSERT_TRUE(sessions.rename(a, "R")); }, R"("title":"R")"},
      {"a write on the shared connection that nothing publishes",
       [&] { ASSERT_TRUE(db_->lock()->execute("UPDATE session SET title = 'Raw' WHERE id = ?1", {db::Value(b)})); },
       R"("title":"Raw")"},
      {"two writes of one row and one of every row",
       [&] {
         // One lock for all three statements, so no listing can come between them. Row a is
         // written twice and then once more together with the others; the list must show the last
         // state, with a first at 700.
         auto conn = db_->lock();
         ASSERT_TRUE(conn->execute("UPDATE session SET title = 'First' WHERE id = ?1", {db::Value(a)}));
         ASSERT_TRUE(conn->execute("UPDATE session SET title = 'Second', updated_at = 700 WHERE id = ?1",
                                   {db::Value(a)}));
         ASSERT_TRUE(conn->execute("UPDATE session SET last_error = 'Everyone'"));
       },
       R"("title":"Second")"},
      {"a write rolled back beside one kept",
       [&] {
         auto conn = db_->lock();
         {
           // Goes out of scope without a commit, which takes the title back. The write after it is
           // outside the transaction and stays, so the list must show the one without the other.
           auto tx = conn->transaction();
           ASSERT_TRUE(conn->execute("UPDATE session SET title = 'Never' WHERE id = ?1", {db::Value(a)}));
         }
         ASSERT_TRUE(conn->execute("UPDATE session SET last_error = 'Only b' WHERE id = ?1", {db::Value(b)}));
       },
       R"("last_error":"Only b")"},
      {"an outside tool's write", [&] { outside("UPDATE session SET title = 'Outside' WHERE id = '" + b + "'"); },
       R"("title":"Outside")"},
      {"a process start",
       [&] {
         pty::PtyCommand cmd;
         cmd.program = "/bin/sh";
         // Waits for a line, so the process lives until the next step sends one. This makes the
         // start and the exit two separate changes.
         cmd.args = {"-c", "read line; exit 3"};
         cmd.cwd = tmp_.path();
         auto spawned = sessions.pty().spawn("run:web", cmd, std::nullopt);
         ASSERT_TRUE(spawned);
         proc = *spawned;
         ASSERT_TRUE(sessions.procs().track(b, proc, false));
       }},
      {"its exit",
       [&] {
         ASSERT_TRUE(proc->write("\n"));
         // Waiting makes sure the exit has happened before the list is read, and 3 shows that it
         // was the script's own end.
         EXPECT_EQ(run(proc->wait()), 3);
       }},
      {"a config edit", [&] { write_file(repo_ / "kelvo.toml", "[setup]\nscript = \"   \"\n"); }},
      {"a published state file",
       [&] {
         // The step before left a blank script, which means no setup status. This puts the script
         // back, and since the file changed it has to be approved again.
         write_file(repo_ / "kelvo.toml", "[setup]\nscript = \"make\"\n");
         ASSERT_TRUE(app_->trust->approve_config(project_.id, *app_->trust->config_trust(project_.id)->hash));
         (void)sessions.list_body(false);
         // The listing just above has already taken in the new configuration, so this file and its
         // publishing are the only news left for the next one.
         write_file(data_ / "logs" / a / "setup.exit", "0\n");
         sessions.publish(a);
       },
       R"("setup_status":"done")"},
      {"a setup event", [&] { sessions.record_event(b, "setup", boost::json::parse(R"({"exit_code":2})")); },
       R"("setup_status":"failed")"},
      {"an agent-defined service",
       [&] {
         // Stored for b alone under its id, so the other record must stay as it was.
         ASSERT_TRUE(db_->kv_set("session_services:" + b,
                                 boost::json::parse(R"({"docs":{"cmd":"mkdocs","url":"http://x:$KELVO_PORT_1"}})")));
       },
       R"("name":"docs")"},
      {"a column the list only shows", [&] { sessions.store().mark_unread(a); }, R"("unread":true)"},
      {"its ports", [&] { ASSERT_TRUE(sessions.store().set_ports(b, {5000, 5001})); }},
      {"a setup process",
       [&] {
         // The same arrangement as for `run:web`, here with the kind that the setup status looks
         // at: the process waits until the next step ends it.
         pty::PtyCommand cmd;
         cmd.program = "/bin/sh";
         cmd.args = {"-c", "read line"};
         cmd.cwd = tmp_.path();
         auto spawned = sessions.pty().spawn("setup", cmd, std::nullopt);
         ASSERT_TRUE(spawned);
         proc = *spawned;
         ASSERT_TRUE(sessions.procs().track(a, proc, false));
       }},
      {"its end",
       [&] {
         // Ends the `read`, whose success is the exit code 0 expected next.
         ASSERT_TRUE(proc->write("\n"));
         EXPECT_EQ(run(proc->wait()), 0);
       }},
      {"an approval",
       [&] {
         write_file(repo_ / "kelvo.toml", "[setup]\nscript = \"make\"\n[run.web]\ncmd = \"serve\"\n");
         (void)sessions.list_body(false);
         (void)sessions.list_body(true);
         // Both lists were read after the edit but before this call, so the bodies kept are those
         // with the commands held back. The approval changes no session row and must be noticed by
         // itself.
         ASSERT_TRUE(app_->trust->approve_config(project_.id, *app_->trust->config_trust(project_.id)->hash));
       }},
      {"a new session", [&] { added = stored("updated_at = 250"); }},
      {"an archived session", [&] { ASSERT_TRUE(sessions.store().mark_archived(b, 500)); }},
      {"a removed session", [&] { sessions.store().remove(a); }},
  };
  // Indexed by `archived`: 0 is the live list and 1 the one with archived sessions.
  std::string before[2];
  // Every other step keeps the last body held, as an answer still being
  // sent would: the next one must leave it alone. The others let it go, and
  // the next body may be written over it.
  std::shared_ptr<const PageString> held[2];
  bool hold = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The first step holds its bodies, the second releases them, and so on, so making a body
    // beside a held one and making it over a released one both occur.
    hold = !hold;
    for (const bool archived : {false, true}) {
      const auto body = sessions.list_body(archived);
      ASSERT_TRUE(body) << body.error().message();
      // A copy of the bytes, because the buffer itself may be written over once it is let go.
      const std::string text((*body)->begin(), (*body)->end());
      EXPECT_EQ(text, read_alone(archived)) << archived;
      EXPECT_NE(text, before[archived]) << "the change shows";
      // Compares pointers, not text: a second call without a change must not encode the list
      // again.
      EXPECT_EQ(sessions.list_body(archived)->get(), body->get()) << "unchanged: the same buffer again";
      // `before` still has the text of the previous step here, which is what a body held since
      // then must contain. Updating it earlier would compare the held body with the new text.
      if (held[archived]) {
        EXPECT_EQ(std::string(held[archived]->begin(), held[archived]->end()), before[archived]) << "a held body stays";
      }
      held[archived] = hold ? *body : nullptr;
      before[archived] = text;
    }
    EXPECT_EQ(before[1].find(gone) != std::string::npos, true);
    EXPECT_EQ(before[0].find(gone), std::string::npos) << "archived only when asked for";
    // Looked for in the live list alone, so a step that archives or removes a session has no such
    // text.
    if (step.shows) {
      EXPECT_NE(before[0].find(step.shows), std::string::npos) << step.shows;
    }
  }
  // The last steps removed a and added a session; the full list must lack the one and the live
  // list must have the other.
  EXPECT_EQ(before[1].find(a), std::string::npos);
  EXPECT_NE(before[0].find(added), std::string::npos);
}

// Two clients list while a third renames: every list a lister is given
// stays as it was for as long as it holds it (an answer still being sent),
// and is a whole list with one of the titles each session had.
TEST_F(RecordsTest, ListsHeldWhileAnotherListsAfterAWriteStayWhole) {
  constexpr int kSessions = 40;
  constexpr int kRenames = 300;
  std::vector<std::string> ids;
  // The times run from 0 to 39, so the records start in a definite order.
  for (int i = 0; i < kSessions; ++i) ids.push_back(stored("updated_at = " + std::to_string(i)));
  Sessions& sessions = *app_->sessions;
  // Titles of other lengths, so that records move within the list.
  const std::vector<std::string> titles = {"Fix login form", "A", "A longer title than the first one by far"};
  // Read by both listers and cleared by this thread, hence atomic.
  std::atomic<bool> writing{true};
  std::atomic<int> lists{0};
  // Runs on its own thread and reports through its own string, which the test reads after the
  // join, so no lock is needed for it. The first fault ends the loop.
  const auto lister = [&](std::string& fault) {
    // Until the writer is done, and a few lists after, so that each lister
    // lists after writes whatever the threads' pace.
    for (int after = 0; after < 3 && fault.empty();) {
      // Counts once the writer is done, so a lister completes three more lists after that; with
      // two listers this gives the minimum of 6 checked at the end.
      if (!writing.load()) ++after;
      auto body = sessions.list_body(false);
      if (!body) {
        fault = body.error().message();
        return;
      }
      // The copy is what a client would have received so far; the held body is compared with it
      // again further down.
      const std::string sent((*body)->begin(), (*body)->end());
      boost::system::error_code ec;
      const auto parsed = boost::json::parse(sent, ec);
      // A body written over while being read would most likely fail to parse or have a count other
      // than 40.
      if (ec || !parsed.is_array() || parsed.as_array().size() != kSessions) {
        fault = "not a whole list: " + sent.substr(0, 200);
        return;
      }
      for (const auto& record : parsed.as_array()) {
        const std::string title(record.at("title").as_string());
        // Catches a text mixed from two titles, which could still be valid JSON.
        if (std::find(titles.begin(), titles.end(), title) == titles.end()) fault = "a title never written: " + title;
      }
      // Another listing and another write meanwhile, as while an answer
      // is on its way.
      std::this_thread::yield();
      if (std::string((*body)->begin(), (*body)->end()) != sent) fault = "a held list changed";
      lists.fetch_add(1);
    }
  };
  std::string faults[2];
  std::thread a(lister, std::ref(faults[0]));
  std::thread b(lister, std::ref(faults[1]));
  for (int i = 0; i < kRenames; ++i) {
    // 7 and 40 share no factor, so each run of 40 renames reaches each session once: i = 1 takes
    // index 7 and i = 6 takes 42 % 40 = 2. As 40 % 3 is 1, a session gets the next title on its
    // next turn; index 0 gets titles 0, 1 and 2 at i = 0, 40 and 80.
    const auto renamed = sessions.rename(ids[static_cast<std::size_t>(i * 7 % kSessions)], titles[static_cast<std::size_t>(i % 3)]);
    // The call can fail, or succeed without having renamed anything; both count. Leaving by
    // `break` still reaches the joins, without which destroying a running thread would end the
    // process.
    if (!renamed || !*renamed) {
      ADD_FAILURE() << "rename " << i;
      break;
    }
  }
  // Must come before the joins, since the listers go on until they see it.
  writing = false;
  a.join();
  b.join();
  EXPECT_EQ(faults[0], "");
  EXPECT_EQ(faults[1], "");
  EXPECT_GE(lists.load(), 6);
}

TEST_F(RecordsTest, SetupStatusFromTheStateFolderAndTheTimeline) {
  write_file(repo_ / "kelvo.toml", "[setup]\nscript = \"make\"\n");
  ASSERT_TRUE(app_->trust->approve_config(project_.id, *app_->trust->config_trust(project_.id)->hash));
  // The file decides when it holds a number, and `+3` counts as 3. Otherwise the event is asked,
  // and it needs a numeric `exit_code`: the string `"0"` does not count. With neither, the status
  // is pending.
  struct Case {
    std::optional<std::string> exit_file;
    std::optional<std::string> event;
    std::optional<types::SetupStatus> status;
  } cases[] = {
      {"0\n", std::nullopt, types::SetupStatus::done},
      {"+3", std::nullopt, types::SetupStatus::failed},
      {"x", std::nullopt, types::SetupStatus::pending},
      {"x", R"({"exit_code":0})", types::SetupStatus::done},
      {std::nullopt, R"({"exit_code":-1})", types::SetupStatus::failed},
      {std::nullopt, R"({"exit_code":"0"})", types::SetupStatus::pending},
      {std::nullopt, std::nullopt, types::SetupStatus::pending},
  };
  for (const auto& c : cases) {
    // A new session for each case, as files and events of an earlier one would otherwise take
    // part.
    const std::string id = stored();
    if (c.exit_file) write_file(data_ / "logs" / id / "setup.exit", *c.exit_file);
    if (c.event) app_->sessions->record_event(id, "setup", boost::json::parse(*c.event));
    EXPECT_EQ(app_->sessions->get(id)->setup_status, c.status) << c.exit_file.value_or("-") << c.event.value_or("-");
  }

  // Without a script there is no setup status, whatever the folder holds;
  // an archived session shows none either.
  write_file(repo_ / "kelvo.toml", "[setup]\nscript = \"   \"\n");
  const std::string id = stored();
  // Would mean done if the project had a script; the blank one is treated as none.
  write_file(data_ / "logs" / id / "setup.exit", "0");
  EXPECT_EQ(app_->sessions->get(id)->setup_status, std::nullopt);
  const std::string archived = stored("status = 'archived', archived_at = 1");
  EXPECT_EQ(app_->sessions->get(archived)->setup_status, std::nullopt);
}

TEST_F(RecordsTest, EnvironmentAndServices) {
  // Each entry tries one rule of expansion or of names. `$$` stands for a plain dollar sign, and
  // references that are unknown, empty or not closed stay as written. Names the configuration may
  // not set are dropped: the core's own such as `KELVO_PORT`, and also `HOME` and
  // `ANTHROPIC_API_KEY`, while `PATH` is let through.
  write_file(repo_ / "kelvo.toml", R"([env]
SERVER_ADDR = "127.0.0.1:${KELVO_PORT}"
ESCAPED = "$$HOME"
UNKNOWN = "$HOME"
TOO_FAR = "${KELVO_PORT_9}"
DOLLAR = "cost: $"
EMPTY = "${}"
OPEN = "${KELVO_BRANCH"
BRANCH = "$KELVO_BRANCH/x"
A = "$B"
B = "x"
KELVO_PORT = "1"
KELVO_ROOT = "/evil"
HOME = "/evil"
ANTHROPIC_API_KEY = "k"
PATH = "/bin"

[run.web]
cmd = "serve --port $KELVO_PORT"
url = "http://localhost:${KELVO_PORT_1}"

[run.api]
cmd = "api"
)");
  ASSERT_TRUE(app_->trust->approve_config(project_.id, *app_->trust->config_trust(project_.id)->hash));
  // A fixed id instead of one from `stored`, because its last four characters show up in the
  // session name checked below.
  const std::string id = "01ENVSESSION00000000007QZK";
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at, ports_json) "
        "VALUES (?1, ?2, 'Fix login form', 's', 'shell', 'terminal', 'kelvo/b', 'main', '/wt', 'idle', ?1, 1, 1, "
        "'[41234,41235,41236]')",
        {db::Value(id), db::Value(project_.id)}));
  }
  // Loaded once and used to the end: later calls with this same row still see the edited file and
  // the changed services.
  const SessionRow row = app_->sessions->load(id).value();
  const EnvList env = app_->sessions->base_env(row);
  std::vector<std::string> names;
  for (const auto& [k, v] : env) names.push_back(k);
  // The core's nine variables come first in a fixed order, then those of the configuration sorted
  // by name. Of its 15 entries 4 are dropped, which leaves 11 and a total of 20.
  EXPECT_EQ(names, (std::vector<std::string>{"KELVO_ROOT", "KELVO_WORKTREE", "KELVO_SESSION", "KELVO_SESSION_ID",
                                             "KELVO_BRANCH", "KELVO_PROJECT", "KELVO_PORT", "KELVO_PORT_1",
                                             "KELVO_PORT_2", "A", "B", "BRANCH", "DOLLAR", "EMPTY", "ESCAPED",
                                             "OPEN", "PATH", "SERVER_ADDR", "TOO_FAR", "UNKNOWN"}));
  // Made from the title and the last four characters of the id in lower case, not from the stored
  // slug, which is `s`.
  EXPECT_EQ(env_of(env, "KELVO_SESSION"), "fix-login-form-7qzk");
  EXPECT_EQ(env_of(env, "KELVO_ROOT"), repo_.string());
  // The first port has no number in its name, so `_1` is the second, 41235, and `_2` the third,
  // 41236.
  EXPECT_EQ(env_of(env, "KELVO_PORT_2"), "41236");
  EXPECT_EQ(env_of(env, "SERVER_ADDR"), "127.0.0.1:41234");
  EXPECT_EQ(env_of(env, "ESCAPED"), "$HOME");
  EXPECT_EQ(env_of(env, "UNKNOWN"), "$HOME");
  // The session has three ports, so there is nothing to put in for number 9 and the text stays.
  EXPECT_EQ(env_of(env, "TOO_FAR"), "${KELVO_PORT_9}");
  EXPECT_EQ(env_of(env, "DOLLAR"), "cost: $");
  EXPECT_EQ(env_of(env, "EMPTY"), "${}");
  EXPECT_EQ(env_of(env, "OPEN"), "${KELVO_BRANCH");
  EXPECT_EQ(env_of(env, "BRANCH"), "kelvo/b/x");
  // Values of `[env]` do not see each other, even though `B` is defined; just the core's variables
  // are filled in.
  EXPECT_EQ(env_of(env, "A"), "$B");

  // Services in name order, the URL expanded, none running.
  const types::Session s = app_->sessions->get(id).value();
  ASSERT_EQ(s.services.size(), 2u);
  EXPECT_EQ(s.services[0].name, "api");
  EXPECT_EQ(s.services[0].url, std::nullopt);
  EXPECT_EQ(s.services[1].name, "web");
  // The command keeps its `$KELVO_PORT` as written, while the URL below is expanded.
  EXPECT_EQ(s.services[1].cmd, "serve --port $KELVO_PORT");
  EXPECT_EQ(s.services[1].url, "http://localhost:41235");
  EXPECT_EQ(s.services[1].status, types::ServiceStatus::stopped);

  // An agent-defined service joins them; the project's own name wins.
  ASSERT_TRUE(db_->kv_set("session_services:" + id,
                          boost::json::parse(R"({"web":{"cmd":"other"},"docs":{"cmd":"mkdocs","env":{}}})")));
  // Merges the project's services with the agent's. On a shared name the project's command stays
  // in place.
  const config::RepoConfig cfg = app_->sessions->session_config(row);
  EXPECT_EQ(cfg.run.at("web").cmd, "serve --port $KELVO_PORT");
  EXPECT_EQ(cfg.run.at("docs").cmd, "mkdocs");

  // While the commands await approval: no [env], no project services, but
  // the agent-defined ones stay.
  write_file(repo_ / "kelvo.toml", "[env]\nNEW = \"1\"\n[run.web]\ncmd = \"x\"\n");
  // The edit changed the file after its approval, so the commands are held back again.
  EXPECT_TRUE(app_->sessions->config_needs_approval(id));
  const config::RepoConfig held = app_->sessions->session_config(row);
  EXPECT_EQ(held.run.size(), 2u);
  // With the project's `web` held back, the agent's own `web`, hidden until now, comes through;
  // together with `docs` that makes two.
  EXPECT_EQ(held.run.at("web").cmd, "other");
  // Just the core's nine variables are left, without `NEW`.
  EXPECT_EQ(app_->sessions->base_env(row).size(), 9u);

  // An unusable entry empties the agent-defined services.
  ASSERT_TRUE(db_->kv_set("session_services:" + id, boost::json::parse(R"({"web":{"cwd":"app"}})")));
  EXPECT_TRUE(app_->sessions->session_services(id).empty());
  // An unknown session is answered with false rather than an error.
  EXPECT_FALSE(app_->sessions->config_needs_approval("01NOPE"));
}

TEST_F(RecordsTest, TrackingKeepsOrderAndDropsExitedOfTheSameKind) {
  const std::string id = stored();
  auto spawn = [&](const std::string& kind, const std::string& script) {
    pty::PtyCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.cwd = tmp_.path();
    auto p = app_->sessions->pty().spawn(kind, cmd, std::nullopt);
    EXPECT_TRUE(p);
    return *p;
  };
  // Ends by itself, so that an exited entry of this kind exists when the second `run:web` is
  // tracked.
  auto first = spawn("run:web", "exit 4");
  ASSERT_TRUE(app_->sessions->procs().track(id, first, false));
  auto agent = spawn("agent", "sleep 60");
  // Tracked with true, this is the process that `agent(id)` returns below.
  ASSERT_TRUE(app_->sessions->procs().track(id, agent, true));
  // The exit must have happened before the record is read, or the status could still be running.
  run(first->wait());

  types::Session s = app_->sessions->get(id).value();
  ASSERT_EQ(s.processes.size(), 2u);
  // An exited process stays listed with its exit code, in the order of tracking.
  EXPECT_EQ(s.processes[0].kind, "run:web");
  EXPECT_EQ(s.processes[0].status, types::ProcessStatus::exited);
  EXPECT_EQ(s.processes[0].exit_code, 4);
  EXPECT_EQ(s.processes[1].status, types::ProcessStatus::running);
  EXPECT_EQ(s.processes[1].exit_code, std::nullopt);

  auto second = spawn("run:web", "sleep 60");
  ASSERT_TRUE(app_->sessions->procs().track(id, second, false));
  s = app_->sessions->get(id).value();
  ASSERT_EQ(s.processes.size(), 2u);
  // Tracking the second `run:web` dropped the exited first one and went to the end, which moves
  // the agent to the front. The running agent, being of another kind, is untouched.
  EXPECT_EQ(s.processes[0].kind, "agent");
  EXPECT_EQ(s.processes[1].id, second->id());
  EXPECT_EQ(app_->sessions->procs().agent(id), agent);

  // An archived session still lists the processes of its entry.
  {
    // Written by SQL, so nothing stops the processes on the way.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("UPDATE session SET status = 'archived', archived_at = 1 WHERE id = ?1",
                              {db::Value(id)}));
  }
  s = app_->sessions->get(id).value();
  EXPECT_EQ(s.processes.size(), 2u);
  EXPECT_TRUE(s.services.empty());

  app_->sessions->procs().shutdown();
  // The entry is emptied by the shutdown, while the test's own pointers still allow waiting for
  // the processes.
  EXPECT_EQ(app_->sessions->procs().agent(id), nullptr);
  EXPECT_EQ(run(agent->wait()), 1);  // ended by a signal
  run(second->wait());
}

TEST_F(RecordsTest, StatusAttentionAndReadMarks) {
  // An error to start with, so that its clearing by the change to running can be seen.
  const std::string id = stored("last_error = 'old'");
  app_->sessions->set_status(id, types::SessionStatus::running);
  const types::Session running = app_->sessions->get(id).value();
  EXPECT_EQ(running.status, types::SessionStatus::running);
  EXPECT_EQ(running.last_error, std::nullopt);
  // The stored time was the small row counter; a value above 1000 shows that the status change
  // wrote a real one.
  EXPECT_GT(running.updated_at, 1000);

  // Subscribed after the status change, so that the events of that change are not in the count.
  auto sub = bus_->subscribe_since(std::nullopt);
  app_->sessions->attention(id, types::AttentionKind::finished, "done");
  // No such session: this must add no event to the list checked below.
  app_->sessions->attention("01NOPE", types::AttentionKind::finished, "nobody");
  std::vector<std::string> kinds;
  for (;;) {
    auto r = sub.receiver.try_recv();
    // The first alternative is a received event; anything else means there is nothing more to
    // take, and the loop ends without waiting.
    if (r.index() != 0) break;
    kinds.emplace_back(types::event_type(std::get<0>(r)->event));
  }
  // The order matters: the attention goes out first, then the record that has become unread. A
  // single pair shows that the unknown session sent nothing.
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_attention", "session_updated"}));
  EXPECT_TRUE(app_->sessions->get(id)->unread);

  ASSERT_TRUE(app_->sessions->mark_read(id));
  EXPECT_FALSE(app_->sessions->get(id)->unread);
  // Unlike `attention`, which passes over an unknown session silently, this reports it.
  auto missing = app_->sessions->mark_read("01NOPE");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  EXPECT_EQ(app_->sessions->state_dir(id), data_ / "logs" / id);
}

TEST_F(RecordsTest, StatusChangesAndPublishingReuseTheParsedConfiguration) {
  // Written long ago, so that its stamp is trusted to show the next change.
  const fs::path file = repo_ / "kelvo.toml";
  // Writes the file, then sets its access and modification times to a fixed past second.
  const auto write_old = [&](const std::string& text, std::time_t when) {
    write_file(file, text);
    const timespec at{when, 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  write_old("[setup]\nscript = \"make\"\n[run.web]\ncmd = \"serve\"\n", 1'600'000'000);
  ASSERT_TRUE(app_->trust->approve_config(project_.id, *app_->trust->config_trust(project_.id)->hash));
  const std::string id = stored();
  // Also makes sure the file has been read and parsed before the count below is taken.
  ASSERT_EQ(app_->sessions->get(id)->services.size(), 1u);

  auto sub = bus_->subscribe_since(std::nullopt);
  const std::uint64_t reads = app_->configs->cache().reads();
  for (int i = 0; i < 3; ++i) {
    // Goes running, idle, running from a stored idle, so each call is a real change of status.
    app_->sessions->set_status(id, i % 2 ? types::SessionStatus::idle : types::SessionStatus::running);
    app_->sessions->publish(id);
    app_->sessions->attention(id, types::AttentionKind::finished, "done");
  }
  // Nine published records later the file has not been read once more.
  EXPECT_EQ(app_->configs->cache().reads(), reads);
  std::size_t updates = 0;
  for (;;) {
    auto r = sub.receiver.try_recv();
    if (r.index() != 0) break;
    if (const auto* u = std::get_if<types::SessionUpdatedEvent>(&std::get<0>(r)->event)) {
      ++updates;
      // The events must still carry what comes from the configuration, so saving the read does not
      // mean leaving the services out.
      ASSERT_EQ(u->session.services.size(), 1u);
      EXPECT_EQ(u->session.services[0].cmd, "serve");
      EXPECT_EQ(u->session.setup_status, types::SetupStatus::pending);
    }
  }
  // Three rounds of three calls, each giving one update.
  EXPECT_EQ(updates, 9u);

  // A changed file is read again, once, off the publishing thread.
  write_old("[setup]\nscript = \"make\"\n[run.web]\ncmd = \"serve --all\"\n", 1'600'000'100);
  // Two publishes in a row after one edit, to show that together they cause a single read.
  app_->sessions->publish(id);
  app_->sessions->publish(id);
  // The read happens on another thread, so the count is waited for rather than checked at once.
  EXPECT_TRUE(kelvo::testing::eventually([&] { return app_->configs->cache().reads() == reads + 1; }));
  EXPECT_EQ(app_->configs->cache().peek(project_.root_path)->config.run.at("web").cmd, "serve --all");
}

TEST_F(RecordsTest, EventPayloadKeysAreSorted) {
  const std::string id = stored();
  boost::json::object payload;
  // Put in out of order, here and within the nested object, so that sorted text cannot come from
  // the order of insertion.
  payload["zeta"] = 1;
  payload["alpha"] = boost::json::object{{"b", 2}, {"a", 1}};
  app_->sessions->record_event(id, "note", payload);
  auto conn = db_->lock();
  // Compares the stored text itself, as equality of parsed objects would not depend on the order
  // of keys.
  auto text = conn->query_row("SELECT payload_json FROM session_event WHERE session_id = ?1", {db::Value(id)},
                              [](const db::Row& r) { return r.text(0); });
  // Two values to unwrap: the result of the query, then the row that may be absent.
  EXPECT_EQ(text.value().value(), R"({"alpha":{"a":1,"b":2},"zeta":1})");
}

}  // namespace
}  // namespace kelvo::sessions::testing
