// Creating, changing and deleting cards: the rules every caller (the owner's
// endpoints, the agent tools, card review and assistance, board sync)
// shares.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/unicode.h"
#include "core/agent/agent_control.h"
#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/ids/ids.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::board {

namespace {

bool known_status(std::string_view status) { return json::enum_from_name<types::CardStatus>(status).has_value(); }

// An assignee must be on the roster of the card's own project: a teammate of
// another project would never take the card, and its project's dispatch
// would count it as someone else's.
Result<void> check_assignee(const db::Db& db, std::string_view project_id, std::string_view teammate_id) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto row = conn->query_row("SELECT 1 FROM teammate WHERE id = ?1 AND project_id = ?2 AND removed_at IS NULL",
                             {db::Value(teammate_id), db::Value(project_id)}, [](const db::Row&) { return true; });
  if (!row) return std::move(row).error();
  if (!*row) return sessions::not_found("teammate");
  return {};
}

// The note on an active card whose session was archived.
constexpr std::string_view kSessionArchived =
    "This card's session was archived, so nobody is working on it; it's back in Backlog.";

// How long the agent of a deleted card has to end the turn it was asked to
// stop before it is ended: Claude Code ends an interrupted turn within a
// second or two when it reads the request at all.
constexpr std::chrono::milliseconds kDeletedCardGrace{3000};

}  // namespace

Result<types::Card> BoardService::create_card(std::string_view project_id, const types::CreateCard& request,
                                              std::string_view created_by, std::string_view owner_ref,
                                              const std::optional<CardMirror>& mirror) {
  auto project = core_->configs().project_row(project_id);
  if (!project) return std::move(project).error();
  auto title = trim_white_space(request.title);
  if (title.empty()) return Error::invalid("give the card a title");
  const std::string status = request.status.value_or("backlog");
  if (status != "backlog" && status != "ready") return Error::invalid("new cards go to backlog or ready");
  std::optional<std::string> assignee;
  if (request.assignee && !request.assignee->empty()) {
    auto checked = check_assignee(core_->db(), project_id, *request.assignee);
    if (!checked) return std::move(checked).error();
    assignee = *request.assignee;
  }
  const std::string id = new_id();
  auto position = next_position(project_id, status);
  if (!position) return std::move(position).error();

  {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    // The number is drawn in the insert itself, so two cards of a project
    // never share one; archived cards count, so numbers are never reused.
    const auto now = now_ms();
    auto inserted = conn->execute(
        "INSERT INTO card(id, owner_ref, project_id, number, title, body, status, position, assignee, created_by, "
        "created_at, updated_at, source, external_id, external_url) "
        "VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(number), 0) + 1 FROM card WHERE project_id = ?3), ?4, ?5, ?6, ?7, "
        "?8, ?9, ?10, ?10, ?11, ?12, ?13)",
        {db::Value(id), db::Value(owner_ref), db::Value(project_id), db::Value(title),
         // A mirrored ticket's description is kept as the tracker has it, so
         // that the next sync finds it unchanged.
         db::Value(mirror ? std::string_view(request.body) : trim_white_space(request.body)), db::Value(status), db::Value(*position), db::Value(assignee),
         db::Value(created_by), db::Value(now), mirror ? db::Value(mirror->source) : db::Value(),
         mirror ? db::Value(mirror->external_id) : db::Value(),
         mirror ? db::Value(mirror->external_url) : db::Value()});
    if (!inserted) return std::move(inserted).error();
  }

  usage::bump(core_->db(), "card_created");
  board_changed(project_id);
  if (status == "ready")
    peers_->dispatch_later(std::string(project_id));
  else if (created_by == "you")
    peers_->review_card_later(id);
  return card(id);
}

awaitable<Result<types::Card>> BoardService::update_card(std::string card_id, types::UpdateCard request) {
  auto loaded = card(card_id);
  if (!loaded) co_return std::move(loaded).error();
  const types::Card before = std::move(*loaded);

  // Everything is checked before anything is written.
  std::optional<std::string_view> title;
  if (request.title) {
    title = trim_white_space(*request.title);
    if (title->empty()) co_return Error::invalid("give the card a title");
  }
  if (request.status && !known_status(*request.status))
    co_return Error::invalid("unknown status " + *request.status);
  if (request.assignee && !request.assignee->empty()) {
    auto checked = check_assignee(core_->db(), before.project_id, *request.assignee);
    if (!checked) co_return std::move(checked).error();
  }
  const bool move = request.status && *request.status != before.status;
  if (move && *request.status == "active") co_return Error::invalid("cards become active when a teammate takes them");

  std::optional<double> position = request.position;
  if (!position && move) {
    auto bottom = next_position(before.project_id, *request.status);
    if (!bottom) co_return std::move(bottom).error();
    position = *bottom;
  }

  {
    // Separate statements under one hold: each leaves a valid row, and no
    // other writer comes between them.
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    const db::Value id(card_id);
    auto run = [&](std::string_view sql, db::Value value) -> Result<void> {
      auto done = conn->execute(sql, {std::move(value), id});
      if (!done) return std::move(done).error();
      return {};
    };
    if (title) {
      if (auto r = run("UPDATE card SET title = ?1 WHERE id = ?2", db::Value(*title)); !r) co_return r.error();
    }
    if (request.body) {
      if (auto r = run("UPDATE card SET body = ?1 WHERE id = ?2", db::Value(trim_white_space(*request.body))); !r)
        co_return r.error();
    }
    if (request.assignee) {
      std::optional<std::string> assignee;
      if (!request.assignee->empty()) assignee = *request.assignee;
      if (auto r = run("UPDATE card SET assignee = ?1 WHERE id = ?2", db::Value(assignee)); !r) co_return r.error();
    }
    if (position) {
      if (auto r = run("UPDATE card SET position = ?1 WHERE id = ?2", db::Value(*position)); !r) co_return r.error();
    }
    if (move) {
      std::optional<std::int64_t> done_at;
      if (*request.status == "done") done_at = now_ms();
      auto moved = conn->execute("UPDATE card SET status = ?1, blocked = NULL, done_at = ?2 WHERE id = ?3",
                                 {db::Value(*request.status), db::Value(done_at), id});
      if (!moved) co_return std::move(moved).error();
    }
    if (auto r = run("UPDATE card SET updated_at = ?1 WHERE id = ?2", db::Value(now_ms())); !r) co_return r.error();
  }

  if (move && before.status == "active" && before.session_id) co_await stop_card_work(*before.session_id);
  if (move) {
    auto commented = add_comment_kind(card_id, "kelvo", "Moved to " + *request.status + " by you.", "comment");
    if (!commented) co_return std::move(commented).error();
  }
  board_changed(before.project_id);
  if (move && (*request.status == "ready" || before.status == "active")) peers_->dispatch_later(before.project_id);
  co_return card(card_id);
}

awaitable<Result<void>> BoardService::delete_card(std::string card_id) {
  auto loaded = card(card_id);
  if (!loaded) co_return std::move(loaded).error();
  if (loaded->status == "active" && loaded->session_id) co_await stop_card_work(*loaded->session_id);
  {
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto archived =
        conn->execute("UPDATE card SET archived_at = ?1 WHERE id = ?2", {db::Value(now_ms()), db::Value(card_id)});
    if (!archived) co_return std::move(archived).error();
  }
  board_changed(loaded->project_id);
  // The teammate the card held is free again.
  peers_->dispatch_later(loaded->project_id);
  // Its agent goes once the interrupted turn (if any) has ended, or is
  // ended when that turn goes on: nobody works on a deleted card, and an
  // agent busy in a long tool call never reads the stop.
  if (loaded->session_id) co_await chat_->let_go_or_end(*loaded->session_id, kDeletedCardGrace);
  co_return Result<void>{};
}

awaitable<void> BoardService::stop_card_work(std::string session_id) {
  // With no database lock held. A session still being set up has no agent
  // to stop yet: its first turn, the card's prompt, is taken back, and the
  // session, once set up, waits idle for the owner. An agent that is not
  // running has nothing to stop.
  auto withdrawn = co_await agent_->withdraw_prompt(session_id);
  if (withdrawn && *withdrawn) co_return;
  (void)co_await agent_->interrupt(std::move(session_id));
}

void BoardService::session_archived(std::string_view session_id) {
  auto work = session_card(session_id);
  if (!work) return;
  const types::Card& card = work->card;
  // Nobody works on a card whose session is gone: it goes back where the
  // owner decides what becomes of it, and its teammate takes the next one.
  auto back = back_to_backlog(card.id, kSessionArchived, session_id);
  if (!back || !*back) return;
  board_changed(card.project_id);
  peers_->dispatch_later(card.project_id);
}

}  // namespace kelvo::board
