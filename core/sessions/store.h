// The session store: every statement on the `session` and `session_event`
// tables.
//
// Services never write SQL on sessions themselves; they ask the store, so
// that what a session row may look like is decided in one place. Each
// member takes the database lock for one statement (or one small group of
// statements that belong together) and never holds it across a wait.
//
// Failures are the database layer's (`Internal`), except `load`, which gives
// `not_found("session")` for an unknown id. Members documented as silent
// drop failures: they record what is nice to have, never what a caller
// relies on.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api-types/session.h"
#include "base/result.h"
#include "core/db/db.h"
#include "core/sessions/list_cache.h"
#include "core/sessions/session_row.h"
#include "core/sessions/session_services.h"

namespace kelvo::sessions {

// What a new session's row holds when it is first stored (as `setting_up`).
struct NewSessionRow {
  std::string id;
  std::string project_id;
  std::string owner;
  std::string title;
  std::string slug;
  std::string prompt;
  std::string agent;
  std::optional<std::string> model;
  std::string branch;
  std::string base_ref;
  std::string base_commit;
  std::string worktree_path;
  std::string hook_token;
  std::int64_t created_at = 0;
  std::string mode;
  std::optional<std::string> permission_mode;
  std::optional<std::string> team_id;
  std::optional<std::string> role;
  std::optional<std::string> effort;
};

// A session's row as a write left it, with the services agents defined for
// it, both read in the write's own transaction.
struct WrittenSession {
  SessionRow row;
  ServiceMap services;
};

// A live session of a project, as project removal lists them.
struct LiveSession {
  std::string id;
  std::string title;
  std::string worktree_path;
};

class SessionStore {
 public:
  explicit SessionStore(db::Db db);

  db::Db& db() { return db_; }

  // ---- Reading ------------------------------------------------------------
  Result<SessionRow> load(std::string_view id);
  // The rows of the session list (cached while the database is unchanged).
  Result<std::shared_ptr<const ListCache::Rows>> list_rows(bool include_archived);
  // The exit code of the latest `setup` event of each of `ids`, in order.
  std::vector<std::optional<std::int64_t>> setup_codes(const std::vector<std::string>& ids);
  // The exit code of the session's latest `setup` event; nothing on failure.
  std::optional<std::int64_t> latest_setup_code(std::string_view id);
  // The live (not archived) session whose hook token is `token`.
  Result<std::optional<std::string>> id_for_token(std::string_view token);
  // Ids of live sessions: all, of one project, or in chat mode.
  Result<std::vector<std::string>> live_ids();
  Result<std::vector<std::string>> live_ids_of_project(std::string_view project_id);
  Result<std::vector<std::string>> live_chat_ids();
  Result<std::vector<LiveSession>> live_sessions_of_project(std::string_view project_id);
  // Whether a live session other than `except` holds the branch of the
  // project, or the worktree folder (compared as stored).
  Result<bool> branch_claimed(std::string_view project_id, std::string_view branch, std::string_view except = {});
  Result<bool> worktree_claimed(std::string_view worktree_path, std::string_view except = {});

  // ---- Writing ------------------------------------------------------------
  Result<void> insert(const NewSessionRow& row);
  // Takes a session back out that was never published. Silent.
  void remove(std::string_view id);
  Result<void> set_ports(std::string_view id, const std::vector<std::uint16_t>& ports);
  // Status and message with `updated_at`; an archived session keeps its
  // status.
  Result<void> write_status(std::string_view id, types::SessionStatus status,
                            const std::optional<std::string>& last_error, std::int64_t now);
  // Status `error` with `message`, whatever the status was (recovery).
  Result<void> mark_error(std::string_view id, std::string_view message);
  // Marks the session archived at `now`.
  Result<void> mark_archived(std::string_view id, std::int64_t now);
  // Empties the prompt of a session still `setting_up`, so that its agent,
  // once set up, starts without it; false when it has none or is past its
  // setup.
  Result<bool> drop_unstarted_prompt(std::string_view id);
  // Adds `text` at the end of the prompt of a session still `setting_up`,
  // so that its agent, once set up, reads it after the prompt; false when
  // it has none or is past its setup (the prompt went in).
  Result<bool> add_to_unstarted_prompt(std::string_view id, std::string_view text);
  // Marks the team archived once none of its sessions is live. Silent.
  void archive_team_if_done(std::string_view team_id, std::int64_t now);
  Result<void> set_agent_session_id(std::string_view id, std::string_view agent_session_id);
  // Records the agent's own id unless one is recorded already. Silent.
  void set_agent_session_id_once(std::string_view id, std::string_view agent_session_id);
  // Silent.
  void mark_unread(std::string_view id);
  // False for an unknown id.
  Result<bool> mark_read(std::string_view id);
  // The session as written; nothing for an unknown id, and
  // `refuse_archived`'s refusal for an archived one, which keeps its
  // title. One transaction for the write and its reads, so that SQLite
  // locks its files once.
  Result<std::optional<WrittenSession>> set_title(std::string_view id, std::string_view title, std::int64_t now);
  // The same only while the title is still `expected`: false once anybody
  // renamed the session (or for an unknown id).
  Result<bool> set_title_if(std::string_view id, std::string_view title, std::string_view expected,
                            std::int64_t now);
  Result<void> set_pr_url(std::string_view id, std::string_view url, std::int64_t now);
  // What later launches and turns of the agent use; a missing row is no
  // failure (the caller has loaded it).
  Result<void> set_permission_mode(std::string_view id, std::string_view mode);
  // Binds the session to a board teammate (a lead chat: no card); a
  // missing row is no failure.
  Result<void> set_teammate(std::string_view id, std::string_view teammate_id);
  // Nothing stores NULL: the agent's default.
  Result<void> set_model(std::string_view id, const std::optional<std::string>& model,
                         const std::optional<std::string>& effort);
  // A new timeline entry with the payload stored as given. Silent.
  void append_event(std::string_view session_id, std::string_view kind, std::string_view payload_json,
                    std::int64_t now);
  // Makes the session the card session of `card_id` worked by
  // `teammate_id`, together with the card's own update, in one
  // transaction: `card_update` runs first on the same connection and gives
  // whether the card still takes the session (false when it moved on
  // meanwhile: done, deleted). Taken: the session's columns are set, and
  // this gives true. Not taken: the session is archived at `now` instead,
  // untagged, and this gives false. A failure writes nothing: a card that
  // a failure sends back to Backlog never keeps a session tagged with it
  // (the teammate would look busy, and the board would act on a card the
  // session no longer works on).
  Result<bool> tag_card_session(std::string_view id, std::string_view teammate_id, std::string_view card_id,
                                std::int64_t now, const std::function<Result<bool>(db::Conn&)>& card_update);
  // Live sessions still `setting_up`, as (id, worktree folder).
  Result<std::vector<std::pair<std::string, std::string>>> setting_up();
  // Recovery at start-up: clears restart notes of chat sessions and resets
  // the busy ones to idle, with a note to resume terminal ones; gives how
  // many were reset.
  Result<std::uint64_t> reset_after_restart();

 private:
  db::Db db_;
  // Guarded by the database mutex (used only with a held connection).
  ListCache list_cache_;
};

}  // namespace kelvo::sessions
