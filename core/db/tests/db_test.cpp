/*
 * Exercises the Db handle against a real SQLite file: key-value calls, typed row reads, parameter
 * binding, transactions, change stamps, the write journal and poisoning. Each test starts from its
 * own file, seeded with one project and one session, and reaches the connection through the guard
 * that lock() returns. Helpers such as count() take that lock themselves, so the tests let go of
 * their own guard before calling them. The two table-driven tests run their cases in order on one
 * database, so a later case may build on rows that an earlier one left.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include <boost/json.hpp>

#include "core/db/db.h"
#include "core/log/capture.h"
#include "testing/support/temp_dir.h"

namespace kelvo::db {
namespace {

using kelvo::testing::TempDir;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // db_ without checking it.
    auto opened = Db::open(dir_ / "kelvo.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(*opened);
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("INSERT INTO project(id, name, root_path, created_at) VALUES ('p', 'P', '/p', 1)"));
    // The project goes in first because the session's project_id refers to it and foreign keys are
    // enforced. Columns left out here, such as model and cost_usd, stay NULL, which the typed-read
    // test depends on.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, branch, base_ref, worktree_path, status, "
        "hook_token, created_at, updated_at) VALUES (?1, 'p', 't', 's', 'shell', 'b', 'main', '/w', 'idle', ?2, 1, 1)",
        {Value("s1"), Value("tok1")}));
  }

  // Runs a query whose first column is an integer, a rowid as well as a count. The first value()
  // unwraps the query's result, the second the row, which is absent when nothing matches.
  std::int64_t count(std::string_view sql) {
    auto conn = db_->lock();
    return conn->query_row(sql, {}, [](const Row& r) { return r.int64(0); }).value().value();
  }

  // Declared before db_, so it is destroyed after it: the handle is gone before the directory
  // object is.
  TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(DbTest, KeyValueStoreKeepsOneRowPerKey) {
  // A key that was never written is a success holding no value, not an error.
  auto missing = db_->kv_get("config_trust:p");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(db_->kv_set("board_auto:p", boost::json::parse(R"({"b": 1, "a": [true, null]})")));
  // The second object shares no key with the first, so the stored text shows that a write replaces
  // the whole value and does not merge. "z" before "y" would come out swapped if keys were sorted.
  ASSERT_TRUE(db_->kv_set("board_auto:p", boost::json::parse(R"({"z": "last", "y": 2})")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv"), 1);
  auto conn = db_->lock();
  // Compact, in the value's own key order.
  EXPECT_EQ(conn->query_row("SELECT value_json FROM kv", {}, [](const Row& r) { return r.text(0); }).value(),
            R"({"z":"last","y":2})");
}

TEST_F(DbTest, UnparsableStoredValueIsAnErrorAndLeftAlone) {
  {
    auto conn = db_->lock();
    // Raw SQL is needed to store broken text, since kv_set takes a value that is already parsed.
    // The block ends the guard before kv_get is called.
    ASSERT_TRUE(conn->execute("INSERT INTO kv(key, value_json) VALUES ('bad', '{oops')"));
  }
  auto bad = db_->kv_get("bad");
  ASSERT_FALSE(bad);
  // The failed read must neither delete nor overwrite the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE value_json = '{oops'"), 1);
}

TEST_F(DbTest, ForeignKeysAreEnforced) {
  auto conn = db_->lock();
  auto orphan = conn->execute("INSERT INTO port_lease(port, session_id, label) VALUES (41000, 'nope', 'KELVO_PORT')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
  // Session s1 still refers to the project, so the delete is refused rather than taking the
  // session along.
  EXPECT_FALSE(conn->execute("DELETE FROM project WHERE id = 'p'"));
  // Same port and label as the refused insert; only the session differs, which pins the first
  // failure on the missing session.
  EXPECT_TRUE(conn->execute("INSERT INTO port_lease(port, session_id, label) VALUES (41000, 's1', 'KELVO_PORT')"));
}

TEST_F(DbTest, TypedReadsRefuseOtherStorageClasses) {
  auto conn = db_->lock();
  // The callback returns a value, so the ASSERT macros, which return void, cannot be used in it;
  // hence the plain `if` around the message check below.
  auto rows = conn->query("SELECT id, created_at, model, cost_usd FROM session", {}, [](const Row& r) -> Result<int> {
    EXPECT_EQ(r.text(0).value(), "s1");
    EXPECT_EQ(r.int64(1).value(), 1);
    // NULL read through an optional getter is a success holding nullopt, unlike the plain getters
    // further down.
    EXPECT_EQ(r.optional_text(2).value(), std::nullopt);
    EXPECT_EQ(r.optional_real(3).value(), std::nullopt);
    EXPECT_EQ(r.real(1).value(), 1.0);  // an integer reads as a real
    // SQLite's own column functions would convert the integer to text; Row reports the mismatch
    // and names the column instead.
    auto wrong = r.text(1);
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_EQ(wrong.error().message(), "column 1 (created_at) holds an integer, expected text");
    }
    EXPECT_FALSE(r.int64(2));  // NULL where a value is required
    EXPECT_FALSE(r.text(9));   // no such column
    return 1;
  });
  ASSERT_TRUE(rows);
  // Shows that the callback ran: with no rows, the expectations inside it would be skipped without
  // a failure.
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(DbTest, QueriesMapRowsAndReportTheFirstFailure) {
  auto conn = db_->lock();
  // SQLite keeps text that it cannot convert even in a column meant for numbers, so s2 gets a
  // created_at that int64() refuses.
  ASSERT_TRUE(conn->execute(
      "INSERT INTO session(id, project_id, title, slug, agent, branch, base_ref, worktree_path, status, "
      "hook_token, created_at, updated_at) VALUES ('s2', 'p', 't', 's', 'shell', 'b', 'main', '/w', 'idle', 'tok2', "
      "'not a number', 1)"));
  // In id order s1 maps to 1 and s2 fails, and that one failure fails the whole query.
  // query_skipping below drops only the s2 row and returns {1}.
  auto failing = conn->query("SELECT created_at FROM session ORDER BY id", {}, [](const Row& r) { return r.int64(0); });
  EXPECT_FALSE(failing);
  auto skipping =
      conn->query_skipping("SELECT created_at FROM session ORDER BY id", {}, [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(skipping);
  EXPECT_EQ(*skipping, std::vector<std::int64_t>{1});
  // No matching row is a success with an empty optional, kept apart from a failed query.
  auto none = conn->query_row("SELECT id FROM session WHERE id = ?1", {Value("nope")},
                              [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Plain (non-Result) mappings are accepted too.
  auto plain = conn->query("SELECT 7", {}, [](const Row&) { return std::string("x"); });
  EXPECT_EQ(plain.value(), std::vector<std::string>{"x"});
  // execute() returns the number of rows changed: s1 and s2 both belong to 'p', so 2.
  auto changed = conn->execute("UPDATE session SET unread = 1 WHERE project_id = ?1", {Value("p")});
  EXPECT_EQ(changed.value(), 2);
  // SQLite treats an unbound parameter as NULL, and `id = NULL` matches no row, so without the
  // count check this would pass as an update of nothing.
  auto mismatch = conn->execute("UPDATE session SET unread = ?1 WHERE id = ?2", {Value(1)});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "the statement has 2 parameters, 1 were given");
  EXPECT_FALSE(conn->execute("SELECT nope FROM nowhere"));
}

TEST_F(DbTest, ParametersBindEveryKindOfValue) {
  auto conn = db_->lock();
  // An empty optional binds as NULL, a filled one as its content.
  std::optional<std::string> none;
  std::optional<std::string> some = "m";
  ASSERT_TRUE(conn->execute(
      "UPDATE session SET model = ?1, last_error = ?2, unread = ?3, cost_usd = ?4, tokens_in = ?5, title = ?6 "
      "WHERE id = 's1'",
      {Value(some), Value(none), Value(true), Value(0.25), Value(std::uint16_t{65535}), Value("it's; DROP TABLE x")}));
  auto row = conn->query_row(
      "SELECT model, last_error, unread, cost_usd, tokens_in, title FROM session", {}, [](const Row& r) {
        // std::to_string prints a double with six decimals, so 0.25 reads back as 0.250000; true
        // is stored as 1, and 65535, the largest uint16_t, arrives whole. The quote and semicolon
        // in the title stay data because the text is bound, not spliced into the SQL.
        return r.text(0).value() + "|" + (r.is_null(1) ? "null" : "?") + "|" + std::to_string(r.int64(2).value()) +
               "|" + std::to_string(r.real(3).value()) + "|" + std::to_string(r.int64(4).value()) + "|" +
               r.text(5).value();
      });
  EXPECT_EQ(row.value().value(), "m|null|1|0.250000|65535|it's; DROP TABLE x");
}

TEST_F(DbTest, SameStatementRunsInsideItsOwnRowCallback) {
  auto conn = db_->lock();
  const std::string sql = "SELECT COUNT(*) FROM session WHERE project_id = ?1";
  // The inner query has the same text as the outer one, whose row is still being read. If both ran
  // on one prepared statement, the inner run would reset it under `r`. Each counts one session, so
  // the result is 1 * 10 + 1 = 11.
  auto outer = conn->query_row(sql, {Value("p")}, [&](const Row& r) -> Result<std::int64_t> {
    auto inner = conn->query_row(sql, {Value("p")}, [](const Row& r2) { return r2.int64(0); });
    if (!inner) return std::move(inner).error();
    return r.int64(0).value() * 10 + inner->value();
  });
  EXPECT_EQ(outer.value().value(), 11);
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  auto conn = db_->lock();
  {
    // Leaving the block without commit() destroys the transaction object, which undoes the update;
    // the title is then 't' again, as SetUp wrote it.
    auto tx = conn->transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("UPDATE session SET title = 'changed'"));
  }
  EXPECT_EQ(conn->query_row("SELECT title FROM session", {}, [](const Row& r) { return r.text(0); }).value(), "t");
  {
    auto tx = conn->transaction();
    ASSERT_TRUE(conn->execute("UPDATE session SET title = 'kept'"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(conn->query_row("SELECT title FROM session", {}, [](const Row& r) { return r.text(0); }).value(),
            "kept");
}

TEST_F(DbTest, ChangeStampMovesWithEveryWriteAndOnlyThen) {
  // Locks only for the one read, so that each case can take the lock itself.
  const auto stamp = [&] {
    auto conn = db_->lock();
    return conn->change_stamp().value();
  };
  // Statements of another connection to the same file, as an outside tool.
  const auto outside = [&](const char* sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "kelvo.db").c_str(), &other), SQLITE_OK);
    // Waits up to five seconds for a lock held elsewhere instead of failing at once as busy.
    sqlite3_busy_timeout(other, 5000);
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    bool moves;
  };
  // Order matters: "a key replaced" needs the key written just before it, and the batch needs a
  // row to delete.
  const std::vector<Case> cases = {
      {"a query", [&] { (void)count("SELECT COUNT(*) FROM session"); }, false},
      {"an update", [&] { ASSERT_TRUE(db_->lock()->execute("UPDATE session SET unread = 1")); }, true},
      {"an update that matches nothing",
       [&] { ASSERT_TRUE(db_->lock()->execute("UPDATE session SET unread = 1 WHERE id = 'x'")); }, false},
      {"a key written", [&] { ASSERT_TRUE(db_->kv_set("k", boost::json::value(1))); }, true},
      {"a key replaced", [&] { ASSERT_TRUE(db_->kv_set("k", boost::json::value(2))); }, true},
      {"a batch", [&] { ASSERT_TRUE(db_->lock()->execute_batch("DELETE FROM kv")); }, true},
      {"a write rolled back", [&] {
         auto conn = db_->lock();
         // Destroyed before `conn`, so the rollback runs while the lock is still held. The stamp
         // moves although the data ends as it was: a new stamp means that a write ran, not that
         // the content differs.
         auto tx = conn->transaction();
         ASSERT_TRUE(conn->execute("UPDATE session SET title = 'gone'"));
       }, true},
      {"a read of another connection", [&] { outside("SELECT COUNT(*) FROM session"); }, false},
      {"a commit of another connection", [&] { outside("UPDATE session SET title = 'outside'"); }, true},
  };
  for (const Case& c : cases) {
    const ChangeStamp before = stamp();
    c.act();
    EXPECT_EQ(stamp() != before, c.moves) << c.what;
  }
}

// The journal gives every row written to a journaled table between two
// stamps, or nothing where it cannot tell them all.
TEST_F(DbTest, JournalGivesTheRowsWrittenOrNothing) {
  const std::uint32_t session = db_->journal("session").value();
  const std::uint32_t kv = db_->journal("kv").value();
  EXPECT_EQ(db_->journal("session").value(), session) << "one number per table";
  const auto sql = [&](const std::string& text) { ASSERT_TRUE(db_->lock()->execute_batch(text)); };
  const auto rowid = [&](const char* id) {
    return count(std::string("SELECT rowid FROM session WHERE id = '") + id + "'");
  };
  // Looked up now because a later case deletes s1.
  const std::int64_t s1 = rowid("s1");
  // Filled in by the acts, because these rowids can no longer be looked up once the rows are gone.
  std::vector<std::int64_t> emptied;
  std::int64_t replaced = 0;
  // A table without rowid cannot be journaled; nor can one that is not
  // there.
  sql("CREATE TABLE keyed(k TEXT PRIMARY KEY) WITHOUT ROWID");
  EXPECT_FALSE(db_->journal("keyed"));
  EXPECT_FALSE(db_->journal("nowhere"));
  using Writes = std::optional<std::vector<RowWrite>>;
  struct Case {
    const char* what;
    std::function<void()> act;
    // A function, since some rowids are known only after the act. An empty vector says that no
    // journaled row was written; nullopt says that the journal cannot tell.
    std::function<Writes()> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, [] { return Writes(std::vector<RowWrite>{}); }},
      {"an update", [&] { sql("UPDATE session SET unread = 1"); },
       [&] { return Writes({{session, RowOp::updated, s1}}); }},
      {"a row added and one removed",
       [&] {
         sql("INSERT INTO session(id, project_id, title, slug, agent, branch, base_ref, worktree_path, status, "
             "hook_token, created_at, updated_at) VALUES ('s2', 'p', 't', 's', 'shell', 'b', 'main', '/w', 'idle', "
             "'tok2', 1, 1); DELETE FROM session WHERE id = 's1'");
       },
       [&] { return Writes({{session, RowOp::inserted, rowid("s2")}, {session, RowOp::deleted, s1}}); }},
      {"a key written, and a table not journaled",
       [&] { sql("INSERT INTO kv(key, value_json) VALUES ('k', '1'); UPDATE project SET name = 'Q'"); },
       [&] { return Writes({{kv, RowOp::inserted, count("SELECT rowid FROM kv WHERE key = 'k'")}}); }},
      {"a write rolled back",
       [&] {
         // The undone update is still reported: the journal lists writes that ran, not changes
         // that lasted.
         auto conn = db_->lock();
         auto tx = conn->transaction();
         ASSERT_TRUE(conn->execute("UPDATE session SET title = 'gone'"));
       },
       [&] { return Writes({{session, RowOp::updated, rowid("s2")}}); }},
      {"a commit of another connection",
       [&] {
         // This write bypasses the Db's own connection, so its rows are unknown and the answer is
         // nullopt, not an empty list.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open((dir_ / "kelvo.db").c_str(), &other), SQLITE_OK);
         sqlite3_busy_timeout(other, 5000);
         EXPECT_EQ(sqlite3_exec(other, "UPDATE session SET title = 'outside'", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(other);
       },
       [] { return Writes(); }},
      {"a table emptied at once",
       [&] {
         emptied = db_->lock()->query("SELECT rowid FROM kv ORDER BY rowid", {}, [](const Row& r) {
           return r.int64(0);
         }).value();
         ASSERT_FALSE(emptied.empty());
         // Without a WHERE, SQLite may clear a table without visiting its rows, yet each one must
         // be reported as deleted.
         sql("DELETE FROM kv");
       },
       [&] {
         std::vector<RowWrite> out;
         for (const std::int64_t at : emptied) out.push_back({kv, RowOp::deleted, at});
         return Writes(out);
       }},
      {"a row replaced on a conflict",
       [&] {
         sql("INSERT INTO kv(key, value_json) VALUES ('r', '1')");
         // Read between the two statements, while the first row still exists. The conflict removes
         // that row and adds another, so three writes are expected in all.
         replaced = count("SELECT rowid FROM kv WHERE key = 'r'");
         sql("INSERT OR REPLACE INTO kv(key, value_json) VALUES ('r', '2')");
       },
       [&] {
         const std::int64_t now = count("SELECT rowid FROM kv WHERE key = 'r'");
         return Writes({{kv, RowOp::inserted, replaced}, {kv, RowOp::deleted, replaced}, {kv, RowOp::inserted, now}});
       }},
      {"a row replaced by REPLACE",
       [&] {
         replaced = count("SELECT rowid FROM kv WHERE key = 'r'");
         sql("REPLACE INTO kv(key, value_json) VALUES ('r', '3')");
       },
       [&] {
         const std::int64_t now = count("SELECT rowid FROM kv WHERE key = 'r'");
         return Writes({{kv, RowOp::deleted, replaced}, {kv, RowOp::inserted, now}});
       }},
      {"a row given another rowid",
       [&] {
         replaced = rowid("s2");
         // Reported as a delete at the old rowid and an insert at the new one: a row moved from 2
         // to 102 gives deleted 2, inserted 102.
         sql("UPDATE session SET rowid = rowid + 100 WHERE id = 's2'");
       },
       [&] { return Writes({{session, RowOp::deleted, replaced}, {session, RowOp::inserted, replaced + 100}}); }},
      {"a table without rowid", [&] { sql("INSERT INTO keyed(k) VALUES ('a'); DELETE FROM keyed"); },
       [] { return Writes(std::vector<RowWrite>{}); }},
      {"a table of the same name in another database",
       [&] {
         // Its writes carry the name of a journaled table, so the journal has to tell databases
         // apart as well as table names.
         sql("ATTACH ':memory:' AS other; CREATE TABLE other.kv(key TEXT PRIMARY KEY, value_json TEXT); "
             "INSERT INTO other.kv VALUES ('k', '1'); UPDATE other.kv SET value_json = '2'");
         sql("DETACH other");
       },
       [] { return Writes(std::vector<RowWrite>{}); }},
      {"more writes than the journal keeps",
       [&] {
         // One transaction spares a commit per update. It stays open across the sql() calls, each
         // of which locks anew, because they share one connection.
         sql("BEGIN");
         for (int i = 0; i < 5000; ++i) sql("UPDATE session SET unread = " + std::to_string(i % 2));
         sql("COMMIT");
       },
       [] { return Writes(); }},
  };
  for (const Case& c : cases) {
    ChangeStamp before;
    {
      auto conn = db_->lock();
      before = conn->change_stamp().value();
    }
    c.act();
    Writes written;
    {
      auto conn = db_->lock();
      written = conn->writes_between(before, conn->change_stamp().value());
    }
    // expected() runs after the guard above is released, since it may lock to look up rowids; it
    // only reads.
    EXPECT_EQ(written, c.expected()) << c.what;
  }
}

TEST_F(DbTest, ExceptionEscapingAUnitPoisonsTheHandleForGood) {
  // Copied before the failure, to show that copies share the poisoned state.
  Db copy = *db_;
  // The guard is still alive when the exception is thrown, so it is destroyed by unwinding, and
  // that marks the handle as unusable.
  EXPECT_THROW(
      {
        auto conn = db_->lock();
        throw std::runtime_error("bug in a unit of work");
      },
      std::runtime_error);
  for (const Db* d : {&*db_, &copy}) {
    auto conn = d->lock();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "db mutex poisoned");
  }
  EXPECT_FALSE(db_->kv_get("x"));
}

TEST_F(DbTest, OrdinaryErrorsDoNotPoison) {
  {
    // An SQL error comes back as a result, so the guard ends normally and the next lock()
    // succeeds.
    auto conn = db_->lock();
    EXPECT_FALSE(conn->execute("not sql"));
  }
  EXPECT_TRUE(db_->lock());
}

}  // namespace
}  // namespace kelvo::db
