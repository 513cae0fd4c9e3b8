/*
 * Tests how Db::open brings a file to schema version 15, whether the file is new, older, newer
 * than the program or stopped by a failing script. Starting states are built over raw SQLite with
 * the migration scripts themselves, so that Db has no part in preparing them. Which migrations ran
 * is read from the captured log, so a Capture has to exist before the open it observes. Results
 * are read through Db, or over a raw connection where the open was refused.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/db/migrations.h"
#include "core/log/capture.h"
#include "testing/support/temp_dir.h"

namespace kelvo::db {
namespace {

using kelvo::testing::file_mode;
using kelvo::testing::TempDir;

// A database brought to `version` with the scripts alone, as an older core
// would have left it.
void make_at_version(const std::filesystem::path& file, int version, const std::string& extra_sql = "") {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  // Scripts are numbered from 1 but stored from 0, so version 4 runs entries 0 to 3 and version 0
  // runs none. An ASSERT that fails here leaves only this helper, and the calling test goes on.
  for (int n = 1; n <= version; ++n) {
    ASSERT_EQ(sqlite3_exec(raw, std::string(migrations()[n - 1]).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // The extra statements come last, so they may set another version.
  std::string tail = "PRAGMA user_version = " + std::to_string(version) + "; " + extra_sql + ";";
  // Stays null when no error text is set, hence the fallback to an empty string in the message.
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(raw, tail.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // Closed before returning, so that the open under test does not share the file with this
  // connection.
  sqlite3_close(raw);
}

// Returns the first column of the first row as an integer. It locks the handle itself, so callers
// hold no guard of their own.
std::int64_t scalar(const Db& db, std::string_view sql) {
  auto conn = db.lock();
  return conn->query_row(sql, {}, [](const Row& r) { return r.int64(0); }).value().value();
}

std::vector<std::string> applied_versions(const log::Capture& logs) {
  std::vector<std::string> out;
  // Entries keep the order of the log, so comparing the list also checks the order in which the
  // scripts ran.
  for (const auto& r : logs.with_message("applied db migration")) out.push_back(*r.field("version"));
  return out;
}

TEST(MigrationsTest, NewFileGetsEveryMigrationOnceAndIsPrivate) {
  TempDir dir;
  log::Capture logs;
  auto db = Db::open(dir / "kelvo.db");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(applied_versions(logs), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                                              "11", "12", "13", "14", "15"}));
  // Equals the number of the last script. A new migration has to be added to the version lists in
  // these tests and to the figures 15 and 16.
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 15);
  // Foreign keys, the busy timeout and synchronous are settings of a connection, not of the file,
  // so they have to be asked through the Db's own connection. WAL mode, checked below, is stored
  // in the file.
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(scalar(*db, "PRAGMA synchronous"), 1) << "NORMAL";
  {
    auto conn = db->lock();
    EXPECT_EQ(conn->query_row("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); }).value(), "wal");
  }
  EXPECT_EQ(file_mode(dir / "kelvo.db"), 0600u);

  log::Capture again;
  // Opened while the first handle is still alive. The file is already at version 15, so no script
  // may run again.
  auto reopened = Db::open(dir / "kelvo.db");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(applied_versions(again).empty());
}

TEST(MigrationsTest, ExistingFileIsMadePrivate) {
  TempDir dir;
  // Already at the newest version, so the open has no script to run and must still tighten the
  // mode.
  make_at_version(dir / "kelvo.db", 15);
  // Set explicitly, so that the test does not depend on the umask.
  std::filesystem::permissions(dir / "kelvo.db", std::filesystem::perms(0644));
  ASSERT_TRUE(Db::open(dir / "kelvo.db"));
  EXPECT_EQ(file_mode(dir / "kelvo.db"), 0600u);
}

// Every table with its columns in order: later columns at the end, as
// their ALTER TABLE put them.
TEST(MigrationsTest, SchemaHasEveryTableWithItsColumnsInOrder) {
  // Table name to its column names, joined by single spaces.
  const std::map<std::string, std::string> expected = {
      {"kv", "key value_json"},
      {"host", "id host_kind public_key created_at"},
      {"account", "id user_id email display_name owner_ref refreshed_at server_url device_id plan"},
      {"device_token", "id name token_hash created_at last_seen_at revoked_at"},
      {"project", "id owner_ref name root_path default_base_branch default_agent created_at archived_at"},
      {"session",
       "id project_id owner_ref title slug prompt agent model mode branch base_ref base_commit worktree_path status "
       "agent_session_id hook_token ports_json last_error unread cost_usd tokens_in tokens_out created_at updated_at "
       "archived_at pr_url permission_mode team_id role teammate_id card_id effort"},
      {"process", "id session_id kind status pid exit_code log_path started_at ended_at"},
      {"port_lease", "port session_id label"},
      {"session_event", "id session_id ts kind payload_json"},
      {"checkpoint", "session_id seq commit_sha label created_at"},
      {"chat_item", "session_id seq item_json created_at"},
      {"team", "id owner_ref project_id title goal template created_at archived_at"},
      {"team_message", "team_id seq from_role to_role text created_at kind"},
      {"team_task", "team_id seq assignee assigned_by title body status created_at updated_at"},
      {"teammate",
       "id owner_ref project_id name role color avatar strengths knowledge agent model created_at removed_at "
       "config_key"},
      {"card",
       "id owner_ref project_id number title body status position assignee session_id blocked created_by created_at "
       "updated_at done_at archived_at source external_id external_url"},
      {"card_comment", "id card_id author text created_at kind undone_at"},
      {"board_link",
       "project_id server query synced_at last_error ready_rule auto_sync mapping_json last_summary items_hash "
       "backoff next_sync_at runs_day runs_today runner"},
      {"usage_count", "day key n"},
  };
  TempDir dir;
  auto db = Db::open(dir / "kelvo.db");
  ASSERT_TRUE(db);
  auto conn = db->lock();
  auto tables = conn->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {},
                            [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(tables);
  // Catches extra tables, while the loop below catches missing or altered ones. The query does not
  // filter SQLite's own tables, so a migration using AUTOINCREMENT would add sqlite_sequence to
  // the count.
  EXPECT_EQ(tables->size(), expected.size());
  for (const auto& [table, columns] : expected) {
    // cid is the column's position. A missing table yields no rows, not an error, and then shows
    // up as an empty string.
    auto names = conn->query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {Value(table)},
                             [](const Row& r) { return r.text(0); });
    ASSERT_TRUE(names);
    std::string joined;
    for (const auto& n : *names) joined += (joined.empty() ? "" : " ") + n;
    EXPECT_EQ(joined, columns) << table;
  }
  // Names starting with sqlite_ belong to the indexes that SQLite makes itself for primary keys
  // and unique columns.
  auto indexes = conn->query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
      [](const Row& r) { return r.text(0); });
  EXPECT_EQ(*indexes, (std::vector<std::string>{"card_comment_card", "card_project", "process_session",
                                                "session_event_session", "session_hook_token", "session_project",
                                                "teammate_project"}));
}

TEST(MigrationsTest, OlderFileGetsOnlyTheMissingMigrationsAndItsSessionsMoved) {
  TempDir dir;
  // Three sessions that all start as 'interactive' and differ in agent and in archived_at, one for
  // each outcome checked below.
  make_at_version(dir / "kelvo.db", 4,
                  "INSERT INTO project(id, name, root_path, created_at) VALUES ('p', 'P', '/p', 1);"
                  "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
                  "status, hook_token, created_at, updated_at, archived_at) VALUES "
                  "('claude-live', 'p', 't', 's', 'claude-code', 'interactive', 'b', 'm', '/w', 'idle', 'a', 1, 1, "
                  "NULL),"
                  "('claude-archived', 'p', 't', 's', 'claude-code', 'interactive', 'b', 'm', '/w', 'idle', 'b', 1, "
                  "1, 5),"
                  "('codex', 'p', 't', 's', 'codex', 'interactive', 'b', 'm', '/w', 'idle', 'c', 1, 1, NULL)");
  log::Capture logs;
  auto db = Db::open(dir / "kelvo.db");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(applied_versions(logs),
            (std::vector<std::string>{"5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}));
  auto conn = db->lock();
  auto modes = conn->query("SELECT id || '=' || mode FROM session ORDER BY id", {},
                           [](const Row& r) { return r.text(0); });
  // Only the claude-code session that is not archived becomes 'chat'; the archived one and the
  // codex one become 'terminal'.
  EXPECT_EQ(*modes, (std::vector<std::string>{"claude-archived=terminal", "claude-live=chat", "codex=terminal"}));
}

TEST(MigrationsTest, NewerFileIsRefusedUnchanged) {
  TempDir dir;
  // Version 0 runs no script. The extra SQL then overrides the version with 16, one above the
  // newest known.
  make_at_version(dir / "kelvo.db", 0, "CREATE TABLE future(x); PRAGMA user_version = 16");
  auto db = Db::open(dir / "kelvo.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "database schema v16 is newer than this core (v15); upgrade Kelvo");
  // The Db refused the file, so it is inspected over a raw connection.
  sqlite3* raw = nullptr;
  sqlite3_open(dir.path().string().append("/kelvo.db").c_str(), &raw);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'kv'", -1, &st, nullptr);
  sqlite3_step(st);
  // No kv table means that no migration touched the file before it was refused.
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  // The statement has to be finalized first: sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST(MigrationsTest, FailedMigrationRollsBackAndIsRetriedAtTheNextOpen) {
  TempDir dir;
  // A stray board_link table makes migration 11 fail after its first
  // statements have run.
  make_at_version(dir / "kelvo.db", 10, "CREATE TABLE board_link(x)");
  // The file is at version 10, so migration 11 is the first to run, and it stops on the table that
  // is already there.
  auto failed = Db::open(dir / "kelvo.db");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "applying migration 11: table board_link already exists");
  {
    sqlite3* raw = nullptr;
    sqlite3_open((dir / "kelvo.db").c_str(), &raw);
    sqlite3_stmt* st = nullptr;
    // Reads the version and whether card has the `source` column in one row. A version still at 10
    // makes the next open start again at 11, which works only if the column added by the failed
    // run is gone too.
    sqlite3_prepare_v2(raw, "SELECT (SELECT user_version FROM pragma_user_version), "
                            "(SELECT COUNT(*) FROM pragma_table_info('card') WHERE name = 'source')",
                       -1, &st, nullptr);
    sqlite3_step(st);
    EXPECT_EQ(sqlite3_column_int(st, 0), 10);
    EXPECT_EQ(sqlite3_column_int(st, 1), 0) << "the migration's first statements were not rolled back";
    sqlite3_finalize(st);
    // Removes the cause of the failure, so that the same script can succeed on the retry.
    sqlite3_exec(raw, "DROP TABLE board_link", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  log::Capture logs;
  auto db = Db::open(dir / "kelvo.db");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(applied_versions(logs), (std::vector<std::string>{"11", "12", "13", "14", "15"}));
}

TEST(MigrationsTest, UnopenablePathNamesTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "kelvo.db");
  // The parent directory `inner` does not exist, so SQLite cannot create the file.
  auto db = Db::open(dir / "kelvo.db" / "inner" / "kelvo.db");
  ASSERT_FALSE(db);
  // top() is compared rather than message(), which leaves out the underlying reason.
  EXPECT_EQ(db.error().top(), "opening db " + (dir / "kelvo.db" / "inner" / "kelvo.db").string());
  // The explicit length keeps the null byte inside the string. Passed on as a C string, the path
  // would end there and name a file "a". The expected text has 11 characters of prefix plus these
  // 3, hence 14.
  auto nul = Db::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().top(), std::string("opening db a\0b", 14));
}

}  // namespace
}  // namespace kelvo::db
