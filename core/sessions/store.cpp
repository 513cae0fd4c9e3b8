/*
 * Keeps the session rows in the database, along with the events and teams that belong to them.
 * Each method locks the connection for itself, directly or through the small helpers at the top,
 * and most need only one statement. Where a write depends on the row's present state, the
 * condition stands in the statement's WHERE, so that nothing can change between the check and the
 * write. `set_title` and `tag_card_session` need several statements and use a transaction. Methods
 * that return a `Result` pass on database failures; the others drop them.
 */
#include "core/sessions/store.h"

#include "core/ids/ids.h"
#include "core/sessions/errors.h"
#include "core/sessions/name_claims.h"
#include "core/sessions/setup_status.h"

namespace kelvo::sessions {

namespace {

Result<std::vector<std::string>> ids_of(db::Db& db, std::string_view sql, const db::Params& args) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  return conn->query_skipping(sql, args, [](const db::Row& r) { return r.text(0); });
}

// Whether the statement changed a row.
Result<bool> changed_one(db::Db& db, std::string_view sql, const db::Params& args) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto done = conn->execute(sql, args);
  if (!done) return std::move(done).error();
  return *done > 0;
}

// Drops the row count, so an update that matches no row still succeeds. A caller that must know
// whether the session was there needs `changed_one`.
Result<void> run(db::Db& db, std::string_view sql, const db::Params& args) {
  auto done = changed_one(db, sql, args);
  if (!done) return std::move(done).error();
  return ok();
}

// The session's row, or not_found.
Result<SessionRow> load_row(db::Conn& conn, std::string_view id) {
  // The condition is appended to the shared select, which must therefore name the session table
  // `s` and have no WHERE of its own.
  std::string sql(kSessionSelect);
  sql += " WHERE s.id = ?1";
  auto row = conn.query_row(sql, {db::Value(id)}, session_from_row);
  if (!row) return std::move(row).error();
  // A missing row is an error here rather than an empty value; `set_title` tests for this very
  // error to tell a deleted session from a failed read.
  if (!*row) return not_found("session");
  return std::move(**row);
}

}  // namespace

// The cache is built from the member `db_`, as the parameter has been moved from by then. This
// needs `db_` to be declared before `list_cache_`, because members are initialised in the order of
// their declaration.
SessionStore::SessionStore(db::Db db) : db_(std::move(db)), list_cache_(db_) {}

Result<SessionRow> SessionStore::load(std::string_view id) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return load_row(*conn, id);
}

// The rows come as a shared pointer to const data, so the caller can go on reading them after the
// connection is released, but must not change them.
Result<std::shared_ptr<const ListCache::Rows>> SessionStore::list_rows(bool include_archived) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return list_cache_.rows(*conn, include_archived);
}

// Without a connection the result is empty instead of holding one entry for each id, so check its
// size before indexing it by the position of an id.
std::vector<std::optional<std::int64_t>> SessionStore::setup_codes(const std::vector<std::string>& ids) {
  auto conn = db_.lock();
  if (!conn) return {};
  return list_cache_.setup_codes(*conn, ids);
}

// A failed lock, a failed query and a session without a usable code all give nothing; a caller
// that must tell them apart needs the free function.
std::optional<std::int64_t> SessionStore::latest_setup_code(std::string_view id) {
  auto conn = db_.lock();
  if (!conn) return std::nullopt;
  // The `sessions::` is needed: inside the class the bare name finds this method, not the free
  // function. The same goes for `branch_claimed` and `worktree_claimed` below.
  auto latest = sessions::latest_setup_code(*conn, id);
  if (!latest) return std::nullopt;
  return *latest;
}

// An unknown token gives an empty value, not an error. So does the token of an archived session,
// which means a token stops working once its session is archived.
Result<std::optional<std::string>> SessionStore::id_for_token(std::string_view token) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return conn->query_row("SELECT id FROM session WHERE hook_token = ?1 AND archived_at IS NULL",
                         {db::Value(std::string(token))}, [](const db::Row& r) { return r.text(0); });
}

Result<std::vector<std::string>> SessionStore::live_ids() {
  return ids_of(db_, "SELECT id FROM session WHERE archived_at IS NULL", {});
}

Result<std::vector<std::string>> SessionStore::live_ids_of_project(std::string_view project_id) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return conn->query("SELECT id FROM session WHERE project_id = ?1 AND archived_at IS NULL",
                     {db::Value(project_id)}, [](const db::Row& r) { return r.text(0); });
}

Result<std::vector<std::string>> SessionStore::live_chat_ids() {
  return ids_of(db_, "SELECT id FROM session WHERE archived_at IS NULL AND mode = 'chat'", {});
}

Result<std::vector<LiveSession>> SessionStore::live_sessions_of_project(std::string_view project_id) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return conn->query(
      "SELECT id, title, worktree_path FROM session WHERE project_id = ?1 AND archived_at IS NULL",
      {db::Value(project_id)}, [](const db::Row& r) -> Result<LiveSession> {
        auto id = r.text(0);
        if (!id) return std::move(id).error();
        auto title = r.text(1);
        if (!title) return std::move(title).error();
        auto worktree = r.text(2);
        if (!worktree) return std::move(worktree).error();
        return LiveSession{std::move(*id), std::move(*title), std::move(*worktree)};
      });
}

Result<bool> SessionStore::branch_claimed(std::string_view project_id, std::string_view branch,
                                          std::string_view except) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return sessions::branch_claimed(*conn, project_id, branch, except);
}

Result<bool> SessionStore::worktree_claimed(std::string_view worktree_path, std::string_view except) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return sessions::worktree_claimed(*conn, worktree_path, except);
}

// A new row starts as `setting_up`, which is written into the statement, and `?14` fills both
// `created_at` and `updated_at`. The 21 columns therefore take 19 values: when adding a column,
// keep the column list, the numbers and the order of the values in step.
Result<void> SessionStore::insert(const NewSessionRow& r) {
  return run(db_,
             "INSERT INTO session(id, project_id, owner_ref, title, slug, prompt, agent, model, branch, "
             "base_ref, base_commit, worktree_path, status, hook_token, created_at, updated_at, mode, "
             "permission_mode, team_id, role, effort) VALUES "
             "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'setting_up',?13,?14,?14,?15,?16,?17,?18,?19)",
             {db::Value(r.id), db::Value(r.project_id), db::Value(r.owner), db::Value(r.title), db::Value(r.slug),
              db::Value(r.prompt), db::Value(r.agent), db::Value(r.model), db::Value(r.branch),
              db::Value(r.base_ref), db::Value(r.base_commit), db::Value(r.worktree_path),
              db::Value(r.hook_token), db::Value(r.created_at), db::Value(r.mode), db::Value(r.permission_mode),
              db::Value(r.team_id), db::Value(r.role), db::Value(r.effort)});
}

// Deletes the row outright, where `mark_archived` keeps it. A failure is not reported.
void SessionStore::remove(std::string_view id) {
  (void)run(db_, "DELETE FROM session WHERE id = ?1", {db::Value(id)});
}

Result<void> SessionStore::set_ports(std::string_view id, const std::vector<std::uint16_t>& ports) {
  return run(db_, "UPDATE session SET ports_json = ?1 WHERE id = ?2", {db::Value(ports_json(ports)), db::Value(id)});
}

// `last_error` is replaced every time, so a change that comes without a message clears the old
// one. For an archived session nothing is written and the call still succeeds.
Result<void> SessionStore::write_status(std::string_view id, types::SessionStatus status,
                                        const std::optional<std::string>& last_error, std::int64_t now) {
  // Archiving is final: a status change racing with it must not bring an
  // archived session back.
  return run(db_,
             "UPDATE session SET status = ?1, last_error = ?2, updated_at = ?3 "
             "WHERE id = ?4 AND archived_at IS NULL",
             {db::Value(status_text(status)), db::Value(last_error), db::Value(now), db::Value(id)});
}

Result<void> SessionStore::mark_error(std::string_view id, std::string_view message) {
  return run(db_, "UPDATE session SET status = 'error', last_error = ?2 WHERE id = ?1",
             {db::Value(id), db::Value(message)});
}

// Both marks are set in one statement because queries rely on either: the lists of live sessions
// test `archived_at`, while `set_title` tests `status`.
Result<void> SessionStore::mark_archived(std::string_view id, std::int64_t now) {
  return run(db_, "UPDATE session SET status = 'archived', archived_at = ?1, updated_at = ?1 WHERE id = ?2",
             {db::Value(now), db::Value(id)});
}

// Empties the prompt only while the session is still `setting_up`. False means there was nothing
// to drop: the session has moved on, is gone or has no prompt. A second call therefore gives
// false.
Result<bool> SessionStore::drop_unstarted_prompt(std::string_view id) {
  return changed_one(db_, "UPDATE session SET prompt = '' WHERE id = ?1 AND status = 'setting_up' AND prompt <> ''",
                     {db::Value(id)});
}

// Appends `text` as it is, with no separator, so the caller supplies any space or line break: "fix
// the test" and " and push" give "fix the test and push". An empty prompt is not added to and
// gives false.
Result<bool> SessionStore::add_to_unstarted_prompt(std::string_view id, std::string_view text) {
  return changed_one(db_,
                     "UPDATE session SET prompt = prompt || ?2 WHERE id = ?1 AND status = 'setting_up' AND prompt <> ''",
                     {db::Value(id), db::Value(text)});
}

// Archives the team only when none of its sessions is live. Call it after the last session's own
// archiving has been written, or that session still counts as live and the team stays open.
void SessionStore::archive_team_if_done(std::string_view team_id, std::int64_t now) {
  (void)run(db_,
            "UPDATE team SET archived_at = ?1 WHERE id = ?2 AND NOT EXISTS "
            "(SELECT 1 FROM session WHERE team_id = ?2 AND archived_at IS NULL)",
            {db::Value(now), db::Value(team_id)});
}

Result<void> SessionStore::set_agent_session_id(std::string_view id, std::string_view agent_session_id) {
  return run(db_, "UPDATE session SET agent_session_id = ?1 WHERE id = ?2",
             {db::Value(agent_session_id), db::Value(id)});
}

// Keeps an id that is already stored: with "a1" in the row, a call with "b2" changes nothing,
// while a row holding NULL takes "b2". `set_agent_session_id` above overwrites instead.
void SessionStore::set_agent_session_id_once(std::string_view id, std::string_view agent_session_id) {
  (void)run(db_, "UPDATE session SET agent_session_id = COALESCE(agent_session_id, ?1) WHERE id = ?2",
            {db::Value(agent_session_id), db::Value(id)});
}

void SessionStore::mark_unread(std::string_view id) {
  (void)run(db_, "UPDATE session SET unread = 1 WHERE id = ?1", {db::Value(id)});
}

// True when the session exists, even if it was read already, since the condition looks only at the
// id.
Result<bool> SessionStore::mark_read(std::string_view id) {
  return changed_one(db_, "UPDATE session SET unread = 0 WHERE id = ?1", {db::Value(id)});
}

// Gives the session as written, an empty value when there is no such session, or an error when it
// is archived or the database fails.
Result<std::optional<WrittenSession>> SessionStore::set_title(std::string_view id, std::string_view title,
                                                              std::int64_t now) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  auto tx = conn->transaction();
  if (!tx) return std::move(tx).error();
  // In the write itself: an archive committed meanwhile is seen.
  auto changed = conn->execute("UPDATE session SET title = ?1, updated_at = ?2 WHERE id = ?3 AND status <> 'archived'",
                               {db::Value(title), db::Value(now), db::Value(id)});
  if (!changed) return std::move(changed).error();
  // No row matched, either because the session is gone or because it is archived. The row is
  // loaded to find out which; these paths all return without a commit.
  if (*changed == 0) {
    auto kept = load_row(*conn, id);
    if (!kept && kept.error().is_not_found()) return std::optional<WrittenSession>();
    if (!kept) return std::move(kept).error();
    if (auto live = refuse_archived(*kept); !live) return std::move(live).error();
    return std::optional<WrittenSession>();
  }
  auto row = load_row(*conn, id);
  if (!row) return std::move(row).error();
  // The row and its services are read back inside the transaction, so they show this write with no
  // later change mixed in.
  WrittenSession written{std::move(*row), read_session_services(*conn, id)};
  // The result is handed out only after the commit succeeds, so a caller never announces a title
  // that was not kept.
  if (auto committed = tx->commit(); !committed) return std::move(committed).error();
  return std::optional<WrittenSession>(std::move(written));
}

// Replaces the title only while it is still `expected`. If the caller saw "New session" and the
// user has since renamed it "Login bug", no row matches, the user's title stays and the result is
// false.
Result<bool> SessionStore::set_title_if(std::string_view id, std::string_view title, std::string_view expected,
                                        std::int64_t now) {
  return changed_one(db_, "UPDATE session SET title = ?1, updated_at = ?2 WHERE id = ?3 AND title = ?4",
                     {db::Value(title), db::Value(now), db::Value(id), db::Value(expected)});
}

Result<void> SessionStore::set_pr_url(std::string_view id, std::string_view url, std::int64_t now) {
  return run(db_, "UPDATE session SET pr_url = ?1, updated_at = ?2 WHERE id = ?3",
             {db::Value(url), db::Value(now), db::Value(id)});
}

Result<void> SessionStore::set_permission_mode(std::string_view id, std::string_view mode) {
  return run(db_, "UPDATE session SET permission_mode = ?1 WHERE id = ?2", {db::Value(mode), db::Value(id)});
}

Result<void> SessionStore::set_teammate(std::string_view id, std::string_view teammate_id) {
  return run(db_, "UPDATE session SET teammate_id = ?1 WHERE id = ?2", {db::Value(teammate_id), db::Value(id)});
}

// Model and effort are written together, so the caller passes both even to change one: an empty
// value clears what was stored.
Result<void> SessionStore::set_model(std::string_view id, const std::optional<std::string>& model,
                                     const std::optional<std::string>& effort) {
  return run(db_, "UPDATE session SET model = ?1, effort = ?2 WHERE id = ?3",
             {db::Value(model), db::Value(effort), db::Value(id)});
}

// Runs `card_update` and then settles the session by its answer, in one transaction: true ties the
// session to the teammate and the card, false archives it. The answer is returned, so false tells
// the caller that the session is now archived.
Result<bool> SessionStore::tag_card_session(std::string_view id, std::string_view teammate_id,
                                            std::string_view card_id, std::int64_t now,
                                            const std::function<Result<bool>(db::Conn&)>& card_update) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  auto tx = conn->transaction();
  if (!tx) return std::move(tx).error();
  // The callback runs with the connection locked and the transaction open. It must work through
  // the connection it is given, or its writes are not part of this transaction.
  auto took = card_update(*conn);
  if (!took) return std::move(took).error();
  auto written =
      *took ? conn->execute("UPDATE session SET teammate_id = ?1, card_id = ?2 WHERE id = ?3",
                            {db::Value(teammate_id), db::Value(card_id), db::Value(id)})
            : conn->execute("UPDATE session SET status = 'archived', archived_at = ?1, updated_at = ?1 WHERE id = ?2",
                            {db::Value(now), db::Value(id)});
  if (!written) return std::move(written).error();
  // Reached for either answer, so what the callback wrote is kept even when it said false. An
  // error before this point returns without a commit.
  if (auto committed = tx->commit(); !committed) return std::move(committed).error();
  return *took;
}

// `now` also sets the order of events: the latest `setup` event is the one with the highest `ts`,
// not the one inserted last. A failed insert is not reported.
void SessionStore::append_event(std::string_view session_id, std::string_view kind, std::string_view payload_json,
                                std::int64_t now) {
  (void)run(db_, "INSERT INTO session_event(id, session_id, ts, kind, payload_json) VALUES (?1, ?2, ?3, ?4, ?5)",
            {db::Value(new_id()), db::Value(session_id), db::Value(now), db::Value(kind),
             db::Value(payload_json)});
}

// The sessions whose setup has not finished, with their worktrees. After a restart, read these
// before calling `reset_after_restart`, which turns them `idle` so that they no longer match.
Result<std::vector<std::pair<std::string, std::string>>> SessionStore::setting_up() {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return conn->query_skipping(
      "SELECT id, worktree_path FROM session WHERE archived_at IS NULL AND status = 'setting_up'", {},
      [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
        auto id = r.text(0);
        if (!id) return std::move(id).error();
        auto worktree = r.text(1);
        if (!worktree) return std::move(worktree).error();
        return std::pair{std::move(*id), std::move(*worktree)};
      });
}

// Brings the rows in line with a restart, after which no agent is at work. Live sessions that were
// setting up, running or waiting become `idle`; those already idle or in error keep their status.
Result<std::uint64_t> SessionStore::reset_after_restart() {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  // Removes an earlier restart message from every chat session, whatever its status. The update
  // below would miss those already `idle`.
  auto cleared = conn->execute(
      "UPDATE session SET last_error = NULL\n"
      "                 WHERE mode = 'chat' AND last_error LIKE 'Kelvo was restarted%'",
      {});
  if (!cleared) return std::move(cleared).error();
  // A running chat session ends up `idle` with no message, while a running session of another mode
  // is told to resume.
  auto reset = conn->execute(
      "UPDATE session SET status = 'idle',\n"
      "                    last_error = CASE WHEN mode = 'chat' THEN NULL\n"
      "                        ELSE 'Kelvo was restarted. Resume to continue the agent.' END\n"
      "                 WHERE archived_at IS NULL AND status IN ('setting_up','running','waiting_for_input')",
      {});
  if (!reset) return std::move(reset).error();
  // Counts only the sessions set to `idle`, not the messages cleared before.
  return static_cast<std::uint64_t>(*reset);
}

}  // namespace kelvo::sessions
