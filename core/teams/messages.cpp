// The team feed and task list, and the user's messages to a member.
#include <utility>

#include "api-types/event.h"
#include "base/unicode.h"
#include "core/chat/chat.h"
#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/teams/team_service.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::teams {

namespace {

// Keeps a team's message feed and its per-member task queue in the database, and passes the user's
// messages on to a member's chat. Messages and tasks are numbered per team by taking the highest
// number plus one under the same hold of the connection as the insert. Each member works on one
// active task while later ones wait as queued, and completing the active one promotes the oldest
// waiting. Posting to the feed also publishes an event, so a message reaches listeners as well as
// the table.
constexpr std::size_t kTitleChars = 120;

// The column indexes follow the SELECT in team_messages, so the two must change together. Only the
// recipient may be null; the first column that cannot be read ends the row with its error.
Result<types::TeamMessage> read_message_row(const db::Row& r) {
  auto seq = r.int64(0);
  if (!seq) return std::move(seq).error();
  auto at = r.int64(1);
  if (!at) return std::move(at).error();
  auto from = r.text(2);
  if (!from) return std::move(from).error();
  auto to = r.optional_text(3);
  if (!to) return std::move(to).error();
  auto text = r.text(4);
  if (!text) return std::move(text).error();
  auto kind = r.text(5);
  if (!kind) return std::move(kind).error();
  return types::TeamMessage{*seq, *at, std::move(*from), std::move(*to), std::move(*text), std::move(*kind)};
}

}  // namespace

// Takes the first line that is not blank, strips its leading marks and cuts it to kTitleChars: "\n
// ## Fix login\nDetails" gives "Fix login". Text with no such line keeps the title "Task".
std::string task_title(std::string_view text) {
  std::string_view line = "Task";
  // The bound includes text.size(), where substr still gives an empty view. The last line sets end
  // to the size, so start moves one past it and the loop stops.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view trimmed = trim_white_space(text.substr(start, end - start));
    if (!trimmed.empty()) {
      line = trimmed;
      break;
    }
    start = end + 1;
  }
  // Heading and list marks go, in any mix: "## Fix" and "- [ ] Fix" keep
  // "Fix" and "[ ] Fix".
  const std::size_t mark_end = line.find_first_not_of(" #*-");
  // A line of marks alone, such as "---", has no first other character; passing npos to substr
  // would throw, so it becomes an empty title.
  line = mark_end == std::string_view::npos ? std::string_view{} : line.substr(mark_end);
  return std::string(first_chars(line, kTitleChars));
}

// Returns the number the message was stored under. Numbers start at 1, since MAX over no rows is
// null and COALESCE makes it 0, so a return of 0 means that nothing was stored.
std::int64_t TeamService::post_team_message(std::string_view team_id, std::string_view from,
                                            std::optional<std::string_view> to, std::string_view text,
                                            std::string_view kind) {
  const std::int64_t now = now_ms();
  std::int64_t seq = 0;
  if (auto conn = core_->db().lock()) {
    // The number and the insert share this hold of the lock, so two posters
    // never draw the same number.
    auto next = conn->query_row("SELECT COALESCE(MAX(seq), 0) + 1 FROM team_message WHERE team_id = ?1",
                                {db::Value(team_id)}, [](const db::Row& r) { return r.int64(0); });
    // The first test is whether the query worked, the second whether it gave a value; the number
    // is read only after both.
    if (next && *next) {
      auto inserted = conn->execute(
          "INSERT INTO team_message(team_id, seq, from_role, to_role, text, created_at, kind) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          {db::Value(team_id), db::Value(**next), db::Value(from), to ? db::Value(*to) : db::Value(),
           db::Value(text), db::Value(now), db::Value(kind)});
      if (inserted) seq = **next;
    }
  }
  types::TeamMessage message{seq,
                             now,
                             std::string(from),
                             to ? std::optional<std::string>(std::string(*to)) : std::nullopt,
                             std::string(text),
                             std::string(kind)};
  // Published whether or not the row was stored, and after the if block has given the connection
  // back.
  core_->events().publish(types::TeamMessageEvent{std::string(team_id), std::move(message)});
  return seq;
}

Result<std::vector<types::TeamMessage>> TeamService::team_messages(std::string_view team_id) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  return conn->query_skipping(
      "SELECT seq, created_at, from_role, to_role, text, kind FROM team_message WHERE team_id = ?1 ORDER BY seq",
      {db::Value(team_id)}, read_message_row);
}

// Stores a task for one member, with the full text as body and a short title made from it. Nothing
// is reported to the caller: when the connection or a count fails, no task is added.
void TeamService::add_task(std::string_view team_id, std::string_view assignee, std::string_view assigned_by,
                           std::string_view text) {
  const std::int64_t now = now_ms();
  const std::string title = task_title(text);
  auto conn = core_->db().lock();
  if (!conn) return;
  // The count, the number and the insert share this hold of the lock: one
  // active task per member, and no number drawn twice.
  auto open = conn->query_row(
      "SELECT COUNT(*) FROM team_task WHERE team_id = ?1 AND assignee = ?2 AND status IN ('active','queued')",
      {db::Value(team_id), db::Value(assignee)}, [](const db::Row& r) { return r.int64(0); });
  if (!open || !*open) return;
  auto next = conn->query_row("SELECT COALESCE(MAX(seq), 0) + 1 FROM team_task WHERE team_id = ?1",
                              {db::Value(team_id)}, [](const db::Row& r) { return r.int64(0); });
  if (!next || !*next) return;
  // With no open task the new one starts at once; with one active, or any queued, it waits its
  // turn behind them.
  const std::string_view status = **open > 0 ? "queued" : "active";
  (void)conn->execute(
      "INSERT INTO team_task(team_id, seq, assignee, assigned_by, title, body, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
      {db::Value(team_id), db::Value(**next), db::Value(assignee), db::Value(assigned_by), db::Value(title),
       db::Value(text), db::Value(status), db::Value(now)});
}

// Marks the member's active task done and starts the next in line. If tasks 3 (active), 5 and 7
// (queued) are theirs, 3 becomes done, 5 active and 7 stays queued. Both updates run under one
// hold of the connection, so add_task cannot count in between.
void TeamService::complete_task(std::string_view team_id, std::string_view assignee) {
  const std::int64_t now = now_ms();
  auto conn = core_->db().lock();
  if (!conn) return;
  auto finished = conn->execute(
      "UPDATE team_task SET status = 'done', updated_at = ?3 WHERE team_id = ?1 AND assignee = ?2 AND status = 'active'",
      {db::Value(team_id), db::Value(assignee), db::Value(now)});
  // Without this return a failed first update could leave the old task active beside a newly
  // promoted one. With an empty queue, the second update compares seq to null and changes nothing.
  if (!finished) return;
  // Also when nothing was active: a queue without an active task moves on.
  (void)conn->execute(
      "UPDATE team_task SET status = 'active', updated_at = ?3 WHERE team_id = ?1 AND seq = "
      "(SELECT MIN(seq) FROM team_task WHERE team_id = ?1 AND assignee = ?2 AND status = 'queued')",
      {db::Value(team_id), db::Value(assignee), db::Value(now)});
}

// Sends the user's text to the member with the given label, or to the first in the team's list
// when no label is given. An unknown label, or a team without members, is reported as not found.
awaitable<Result<void>> TeamService::deliver_team_message(std::string team_id, std::string text,
                                                          std::optional<std::string> to) {
  auto team = this->team(team_id);
  if (!team) co_return std::move(team).error();
  const types::TeamMember* recipient = nullptr;
  for (const types::TeamMember& m : team->members) {
    if (!to || m.label == *to) {
      recipient = &m;
      break;
    }
  }
  if (!recipient) co_return sessions::not_found("team member");
  const std::string session_id = recipient->session_id;
  const std::string label = recipient->label;
  // The chat service trims the text and refuses a blank one; the feed keeps
  // it as the user wrote it.
  auto sent = co_await chat_->chat_send(session_id, text);
  // The feed entry comes only after the chat has accepted the text, so a refused message leaves no
  // trace in the feed. It names the label actually reached, even when the caller gave none.
  if (!sent) co_return std::move(sent).error();
  usage::bump(core_->db(), "team_chat");
  post_team_message(team_id, "you", label, text, "note");
  co_return ok();
}

}  // namespace kelvo::teams
