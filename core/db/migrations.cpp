/*
 * Builds the database schema step by step from SQL scripts held as string constants, which
 * `migrations` hands out as one ordered list. Each script assumes the tables, columns and values
 * its predecessors left, so none can be skipped, reordered or run twice. Most only create tables
 * or add columns, but two also rewrite session rows already stored. The scripts neither open a
 * transaction nor set `user_version`; both are left to the code that runs them.
 */
#include "core/db/migrations.h"

namespace kelvo::db {

namespace {

// A column added by a later migration goes at the end of its table, so the
// tables read in the order their columns appeared.

constexpr std::string_view k1 = R"sql(
CREATE TABLE kv (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);
CREATE TABLE host (
  id TEXT PRIMARY KEY,
  host_kind TEXT NOT NULL CHECK (host_kind IN ('local', 'self_hosted', 'cloud')),
  public_key TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  user_id TEXT NOT NULL,
  email TEXT NOT NULL,
  display_name TEXT,
  owner_ref TEXT NOT NULL,
  refreshed_at INTEGER
);
CREATE TABLE device_token (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  revoked_at INTEGER
);
)sql";

// SQLite adds a NOT NULL column to an existing table only with a non-null default, hence the ''
// for `server_url`. The nullable columns need none and read NULL in an account row stored earlier.
constexpr std::string_view k2 = R"sql(
ALTER TABLE account ADD COLUMN server_url TEXT NOT NULL DEFAULT '';
ALTER TABLE account ADD COLUMN device_id TEXT;
ALTER TABLE account ADD COLUMN plan TEXT;
)sql";

// `root_path` is unique over archived projects too, so an archived row keeps its path taken.
// `port` is the primary key of `port_lease`, so a port belongs to one session at a time, while a
// session may hold several. `process.session_id` may be NULL, for a process tied to no session.
constexpr std::string_view k3 = R"sql(
CREATE TABLE project (
  id TEXT PRIMARY KEY,
  owner_ref TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  default_base_branch TEXT,
  default_agent TEXT,
  created_at INTEGER NOT NULL,
  archived_at INTEGER
);
CREATE TABLE session (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES project(id),
  owner_ref TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  slug TEXT NOT NULL,
  prompt TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL,
  model TEXT,
  mode TEXT NOT NULL DEFAULT 'interactive',
  branch TEXT NOT NULL,
  base_ref TEXT NOT NULL,
  base_commit TEXT,
  worktree_path TEXT NOT NULL,
  status TEXT NOT NULL,
  agent_session_id TEXT,
  hook_token TEXT NOT NULL,
  ports_json TEXT NOT NULL DEFAULT '[]',
  last_error TEXT,
  unread INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL,
  tokens_in INTEGER,
  tokens_out INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER
);
CREATE INDEX session_project ON session(project_id);
CREATE UNIQUE INDEX session_hook_token ON session(hook_token);
CREATE TABLE process (
  id TEXT PRIMARY KEY,
  session_id TEXT REFERENCES session(id),
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  pid INTEGER,
  exit_code INTEGER,
  log_path TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX process_session ON process(session_id);
CREATE TABLE port_lease (
  port INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session(id),
  label TEXT NOT NULL
);
CREATE TABLE session_event (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES session(id),
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE INDEX session_event_session ON session_event(session_id, ts);
)sql";

// `seq` counts within a session: ('a', 1) and ('b', 1) can coexist, a second ('a', 1) is refused.
// The key's index also returns one session's checkpoints in order without a sort.
constexpr std::string_view k4 = R"sql(
CREATE TABLE checkpoint (
  session_id TEXT NOT NULL REFERENCES session(id),
  seq INTEGER NOT NULL,
  commit_sha TEXT NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
ALTER TABLE session ADD COLUMN pr_url TEXT;
)sql";

// The rename must come before migration 6, which looks for 'terminal': an open claude-code session
// stored as 'interactive' becomes 'terminal' here and 'chat' there, while an archived one stays
// 'terminal'. The column's default from migration 3 is still 'interactive', so an insert has to
// name `mode` to get another value.
constexpr std::string_view k5 = R"sql(
UPDATE session SET mode = 'terminal' WHERE mode = 'interactive';
ALTER TABLE session ADD COLUMN permission_mode TEXT;
CREATE TABLE chat_item (
  session_id TEXT NOT NULL REFERENCES session(id),
  seq INTEGER NOT NULL,
  item_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
)sql";

// Claude Code sessions still open become chat sessions; their transcripts
// are imported at the next start.
constexpr std::string_view k6 = R"sql(
UPDATE session SET mode = 'chat'
 WHERE agent = 'claude-code' AND mode = 'terminal' AND archived_at IS NULL;
)sql";

// `team_id` has no default because SQLite, with foreign keys enforced, refuses to add a REFERENCES
// column whose default is not NULL. Sessions stored earlier therefore belong to no team.
constexpr std::string_view k7 = R"sql(
CREATE TABLE team (
  id TEXT PRIMARY KEY,
  owner_ref TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES project(id),
  title TEXT NOT NULL,
  goal TEXT NOT NULL,
  template TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  archived_at INTEGER
);
ALTER TABLE session ADD COLUMN team_id TEXT REFERENCES team(id);
ALTER TABLE session ADD COLUMN role TEXT;
CREATE TABLE team_message (
  team_id TEXT NOT NULL REFERENCES team(id),
  seq INTEGER NOT NULL,
  from_role TEXT NOT NULL,
  to_role TEXT,
  text TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (team_id, seq)
);
)sql";

// The default also fills rows already there, so earlier messages read as 'note'.
constexpr std::string_view k8 = R"sql(
ALTER TABLE team_message ADD COLUMN kind TEXT NOT NULL DEFAULT 'note';
CREATE TABLE team_task (
  team_id TEXT NOT NULL REFERENCES team(id),
  seq INTEGER NOT NULL,
  assignee TEXT NOT NULL,
  assigned_by TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (team_id, seq)
);
)sql";

// `card.session_id` and `session.card_id` point at each other; both are nullable, so one row can
// be inserted first and linked once the other exists. `position` is REAL, so a card can go between
// 1.0 and 2.0 as 1.5 without renumbering its neighbours. The index on `card` serves one project's
// cards of one status in that order. No constraint keeps `number` unique within a project.
constexpr std::string_view k9 = R"sql(
CREATE TABLE teammate (
  id TEXT PRIMARY KEY,
  owner_ref TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES project(id),
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  color INTEGER NOT NULL,
  avatar TEXT,
  strengths TEXT NOT NULL DEFAULT '',
  knowledge TEXT NOT NULL DEFAULT '',
  agent TEXT,
  model TEXT,
  created_at INTEGER NOT NULL,
  removed_at INTEGER
);
CREATE INDEX teammate_project ON teammate(project_id);
CREATE TABLE card (
  id TEXT PRIMARY KEY,
  owner_ref TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES project(id),
  number INTEGER NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  position REAL NOT NULL,
  assignee TEXT REFERENCES teammate(id),
  session_id TEXT REFERENCES session(id),
  blocked TEXT,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  done_at INTEGER,
  archived_at INTEGER
);
CREATE INDEX card_project ON card(project_id, status, position);
CREATE TABLE card_comment (
  id TEXT PRIMARY KEY,
  card_id TEXT NOT NULL REFERENCES card(id),
  author TEXT NOT NULL,
  text TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX card_comment_card ON card_comment(card_id, created_at);
ALTER TABLE session ADD COLUMN teammate_id TEXT REFERENCES teammate(id);
ALTER TABLE session ADD COLUMN card_id TEXT REFERENCES card(id);
)sql";

constexpr std::string_view k10 = R"sql(
ALTER TABLE session ADD COLUMN effort TEXT;
)sql";

// With `project_id` as primary key, a project has at most one link. Nothing here stops two cards
// from carrying the same `source` and `external_id`.
constexpr std::string_view k11 = R"sql(
ALTER TABLE card ADD COLUMN source TEXT;
ALTER TABLE card ADD COLUMN external_id TEXT;
ALTER TABLE card ADD COLUMN external_url TEXT;
CREATE TABLE board_link (
  project_id TEXT PRIMARY KEY REFERENCES project(id),
  server TEXT NOT NULL,
  query TEXT NOT NULL DEFAULT '',
  synced_at INTEGER,
  last_error TEXT
);
)sql";

// Links stored earlier get `auto_sync` 0 and an empty JSON object, so `mapping_json` parses
// without a special case.
constexpr std::string_view k12 = R"sql(
ALTER TABLE board_link ADD COLUMN ready_rule TEXT NOT NULL DEFAULT '';
ALTER TABLE board_link ADD COLUMN auto_sync INTEGER NOT NULL DEFAULT 0;
ALTER TABLE board_link ADD COLUMN mapping_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE board_link ADD COLUMN last_summary TEXT;
ALTER TABLE teammate ADD COLUMN config_key TEXT;
)sql";

constexpr std::string_view k13 = R"sql(
ALTER TABLE card_comment ADD COLUMN kind TEXT NOT NULL DEFAULT 'comment';
ALTER TABLE card_comment ADD COLUMN undone_at INTEGER;
)sql";

constexpr std::string_view k14 = R"sql(
ALTER TABLE board_link ADD COLUMN items_hash TEXT;
ALTER TABLE board_link ADD COLUMN backoff INTEGER NOT NULL DEFAULT 0;
ALTER TABLE board_link ADD COLUMN next_sync_at INTEGER;
ALTER TABLE board_link ADD COLUMN runs_day INTEGER NOT NULL DEFAULT 0;
ALTER TABLE board_link ADD COLUMN runs_today INTEGER NOT NULL DEFAULT 0;
ALTER TABLE board_link ADD COLUMN runner TEXT;
)sql";

// One row per `day` and `key`, so a count can be raised with an upsert on that pair.
constexpr std::string_view k15 = R"sql(
CREATE TABLE usage_count (
  day TEXT NOT NULL,
  key TEXT NOT NULL,
  n INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, key)
);
)sql";

}  // namespace

// The position in the list is the version: index 0 holds migration 1, so a database at version 13
// still needs indexes 13 and 14, `k14` and `k15`. A new script goes at the end, together with
// raising `kSchemaVersion` to the new length. Editing an earlier script would not reach databases
// already past it.
const std::vector<std::string_view>& migrations() {
  // Built once, on the first call; the views point at string literals, so they and the returned
  // reference stay valid until the program exits.
  static const std::vector<std::string_view> all = {k1, k2, k3,  k4,  k5,  k6,  k7, k8,
                                                    k9, k10, k11, k12, k13, k14, k15};
  return all;
}

}  // namespace kelvo::db
