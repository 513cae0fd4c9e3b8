// Approving a card in review: it goes to the top of Done, the teammate is
// asked to keep what it learned (after which its agent process is let go),
// and the next Ready card is dispatched.
#include <utility>

#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/db/db.h"
#include "core/ids/ids.h"
#include "core/log/log.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::board {

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions::board";

std::string reflection_request(std::int64_t number) {
  return "The owner approved card #" + std::to_string(number) +
         ". Before you finish: call `remember` with one to three short notes worth keeping for your future cards "
         "on this project (conventions, where things are, how to run and check things, what the owner prefers or "
         "pushed back on). Skip anything obvious or already in your notes. Don't do any other work.";
}

}  // namespace

awaitable<Result<types::Card>> BoardService::approve_card(std::string card_id) {
  auto loaded = card(card_id);
  if (!loaded) co_return std::move(loaded).error();
  const types::Card before = std::move(*loaded);
  if (before.status != "review" && before.status != "active")
    co_return Error::invalid("only cards in review can be approved");

  {
    // One instant for the move and its note: the comment's touch of
    // `updated_at` would otherwise leave it a millisecond past `done_at`.
    // Two statements, no transaction: a failed note leaves the card done.
    const auto now = now_ms();
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    // The top of Done counts archived done cards too, so a card approved
    // later never shares a position with one brought back.
    auto moved = conn->execute(
        "UPDATE card SET status = 'done', blocked = NULL, done_at = ?1, updated_at = ?1, "
        "position = (SELECT COALESCE(MIN(position), 0) - 1 FROM card WHERE project_id = ?2 AND status = 'done') "
        "WHERE id = ?3",
        {db::Value(now), db::Value(before.project_id), db::Value(card_id)});
    if (!moved) co_return std::move(moved).error();
    auto noted = conn->execute(
        "INSERT INTO card_comment(id, card_id, author, text, kind, created_at) "
        "VALUES (?1, ?2, 'kelvo', 'Approved.', 'comment', ?3)",
        {db::Value(new_id()), db::Value(card_id), db::Value(now)});
    if (!noted) co_return std::move(noted).error();
  }

  usage::bump(core_->db(), "card_approved");
  peers_->push_external_later(card_id, "done", "Approved in Kelvo.");
  board_changed(before.project_id);
  // The freed teammate, or any other free one, takes the next Ready card.
  peers_->dispatch_later(before.project_id);

  if (before.session_id) {
    // The teammate keeps its notes in the same session; approval stands
    // whether or not the request gets there.
    // Named: GCC 12 frees a temporary inside a co_await expression twice.
    std::string request = reflection_request(before.number);
    auto sent = co_await chat_->chat_send(*before.session_id, std::move(request));
    if (!sent)
      log::debug(kTarget, "no reflection after approval",
                 {{"card", card_id}, {"error", log::long_form(sent.error())}});
    // Nothing talks to a done card's agent again: it goes once the
    // reflection turn has ended.
    co_await chat_->let_go_when_idle(*before.session_id);
  }
  co_return card(card_id);
}

}  // namespace kelvo::board
