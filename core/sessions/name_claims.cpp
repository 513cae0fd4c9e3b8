/*
 * Answers whether an unarchived session's row already holds a branch or worktree folder. Both
 * checks run a query that stops at its first match and share one helper that turns the row's
 * presence into a bool.
 */
#include "core/sessions/name_claims.h"

namespace kelvo::sessions {

namespace {

Result<bool> any_row(db::Conn& conn, std::string_view sql, const db::Params& params) {
  auto found = conn.query_row(sql, params, [](const db::Row& r) { return r.int64(0); });
  if (!found) return std::move(found).error();
  // No row is a valid answer, false; a failed query has already returned as an error, so it never
  // reads as a free name.
  return found->has_value();
}

}  // namespace

Result<bool> branch_claimed(db::Conn& conn, std::string_view project_id, std::string_view branch,
                            std::string_view except) {
  return any_row(conn,
                 "SELECT 1 FROM session WHERE project_id = ?1 AND branch = ?2 AND id <> ?3 "
                 "AND archived_at IS NULL LIMIT 1",
                 {db::Value(project_id), db::Value(branch), db::Value(except)});
}

Result<bool> worktree_claimed(db::Conn& conn, std::string_view worktree_path, std::string_view except) {
  return any_row(conn,
                 "SELECT 1 FROM session WHERE worktree_path = ?1 AND id <> ?2 AND archived_at IS NULL LIMIT 1",
                 {db::Value(worktree_path), db::Value(except)});
}

}  // namespace kelvo::sessions
