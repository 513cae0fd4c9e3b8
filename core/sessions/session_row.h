// The loaded form of a session and the mapping of its database rows.
//
// Sessions are always read with one fixed list of 28 columns from
// `session s JOIN project p ON p.id = s.project_id`; `session_from_row`
// turns one such row into a `SessionRow`: the API record plus what the API
// never shows (the project's checkout and name, the hook token, the agent's
// own conversation id and the base commit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/git.h"
#include "api-types/session.h"
#include "base/result.h"
#include "core/configs/project_row.h"

namespace kelvo::db {
class Row;
}

namespace kelvo::sessions {

using configs::ProjectRow;

struct SessionRow {
  types::Session session;
  std::string root_path;     // the project's main checkout
  std::string project_name;
  std::string hook_token;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> base_commit;
};

// One session row in about a third of the memory of a `SessionRow`: every
// field in one block, for the list that keeps thousands of rows between
// readings. A `SessionRow` is near a kilobyte before its texts, and most of
// its texts are long enough to take a block of their own each.
//
// What a listing looks at for every row (id, project, checkout, status,
// last update) is read in place; the whole row only by `unpack`. A row's
// processes, services and setup status are not packed: a row read from the
// database never has them.
class PackedRow {
 public:
  // Packs `row`, reusing the block's room; true when the packed row now
  // reads otherwise than before.
  bool assign(const SessionRow& row);
  // Sets every field of `out` to the packed row's, assigning into the room
  // its strings already have; its processes and services are emptied and
  // its setup status unset.
  void unpack(SessionRow& out) const;

  std::string_view id() const { return text_at(kFixedSize); }
  std::string_view project_id() const { return text_at(after(kFixedSize)); }
  std::string_view root_path() const { return text_at(after(after(kFixedSize))); }
  types::SessionStatus status() const;
  std::int64_t updated_at() const;

 private:
  // Where each fixed field starts: created_at, updated_at, status, mode,
  // unread, which optional texts are present. The texts (each its length,
  // then its bytes) and the ports follow.
  static constexpr std::size_t kCreatedAt = 0;
  static constexpr std::size_t kUpdatedAt = 8;
  static constexpr std::size_t kStatusAt = 16;
  static constexpr std::size_t kModeAt = 17;
  static constexpr std::size_t kUnreadAt = 18;
  static constexpr std::size_t kPresentAt = 19;
  static constexpr std::size_t kFixedSize = 21;
  // The text whose length starts at `at`, and where the field after it starts.
  std::string_view text_at(std::size_t at) const;
  std::size_t after(std::size_t at) const;

  std::string bytes_;
};

// What the session started from and its changes are read against: the
// commit recorded at creation, else (for older rows) its base ref.
inline const std::string& base_revision(const SessionRow& row) {
  return row.base_commit ? *row.base_commit : row.session.base_ref;
}

// Refuses, with `session_archived()` (a conflict), any work that needs the
// session's worktree or its agent once the session is archived: its
// worktree is gone, or going under its clean-up, and nothing of it runs
// again. Every such action asks here (or `Sessions::load_live`), after the
// inputs it reads and the things it names (a checkpoint) are found, so
// that all of them refuse alike. Reading what the session left (its
// record, transcript, changes, checkpoints, pull request) is no such work,
// nor are marking it read, archiving it again and stopping what no longer
// runs.
Result<void> refuse_archived(const SessionRow& row);

// "SELECT <the 28 columns, in mapping order> FROM session s JOIN project p
// ON p.id = s.project_id"
extern const std::string_view kSessionSelect;
// The same with the session's rowid as a 29th column.
extern const std::string_view kSessionSelectWithRowid;
inline constexpr int kRowidColumn = 28;

// The stored status text as a status; every unknown text (and "idle") is idle.
types::SessionStatus parse_status(std::string_view text);
// The stored text of a status.
std::string_view status_text(types::SessionStatus status);

// `ports_json` as a port list; text that is not a JSON array of numbers in
// 0..65535 gives an empty list.
std::vector<std::uint16_t> parse_ports(std::string_view json);
// The same into `ports`, reusing its room.
void parse_ports_into(std::string_view json, std::vector<std::uint16_t>& ports);
// The port list as compact JSON, e.g. "[41000,41001]".
std::string ports_json(const std::vector<std::uint16_t>& ports);

// "card" with a card, else "team" with a team, else "lead" with a teammate,
// else "solo".
std::string session_kind(const std::optional<std::string>& card_id,
                         const std::optional<std::string>& team_id,
                         const std::optional<std::string>& teammate_id);

// Maps one row of the session query. A column of an unexpected storage
// class fails the whole row with the database layer's error.
Result<SessionRow> session_from_row(const db::Row& row);
// The same into an existing row, reusing the room its strings have: a list
// read again after a change finds most rows as they were. Gives whether
// anything `out` held differed from the row read. On failure `out` may be
// partly overwritten.
Result<bool> read_session_row(const db::Row& row, SessionRow& out);

// Maps one row of the checkpoint listing (`seq`, `commit_sha`, `label`,
// `created_at`).
Result<types::Checkpoint> checkpoint_from_row(const db::Row& row);

}  // namespace kelvo::sessions
