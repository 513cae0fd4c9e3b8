// The owner's comments on a card: stored, then either forwarded to the card's
// working session (or sending a card in review back to it), or answered by a
// card review.
#include <utility>

#include "base/unicode.h"
#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/db/db.h"
#include "core/runtime/async_mutex.h"
#include "core/sessions/process_table.h"
#include "core/sessions/store.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::board {

awaitable<Result<bool>> BoardService::after_prompt(std::string session_id, std::string message) {
  auto lock = core_->procs().session_lock(session_id);
  auto guard = co_await lock->lock();
  co_return core_->store().add_to_unstarted_prompt(session_id, "\n\n" + message);
}

awaitable<Result<types::CardComment>> BoardService::post_card_comment(std::string card_id,
                                                                      types::PostComment request) {
  // Every decision below uses the card as it was before the comment.
  auto loaded = card(card_id);
  if (!loaded) co_return std::move(loaded).error();
  const types::Card before = std::move(*loaded);
  const std::string text(trim_white_space(request.text));
  if (text.empty()) co_return Error::invalid("the comment is empty");

  const bool sent_back = before.status == "review" && request.send_back;
  std::optional<std::string> forward_to;
  if (before.session_id && (before.status == "active" || sent_back)) forward_to = before.session_id;
  // A session that cannot take the comment (archived, gone) refuses it
  // before anything is written: the answer says nothing happened, and so
  // nothing did. One that stops taking messages after this check (archived
  // meanwhile) fails the send, which comes before any write for the same
  // reason.
  if (forward_to) {
    // A refusal keeps its kind: a session archived, or still in a turn it
    // cannot take a message in (Codex), is a conflict with its state (409),
    // which a client tells from a mistake in the comment.
    if (auto takes = chat_->can_send(*forward_to); !takes) co_return std::move(takes).error();
    // Never under the database lock: this may start the chat process.
    std::string message = "The owner commented on card #" + std::to_string(before.number) +
                          (request.send_back ? " and sent it back to you" : "") + ":\n\n" + text;
    // A session still being set up has not had the card's prompt: the
    // comment goes in with it, after it, so the teammate reads the card
    // before what the owner says of it. Under the session's start lock, so
    // the prompt is either still waiting (and takes it) or went in.
    auto queued = co_await after_prompt(*forward_to, message);
    if (!queued) co_return std::move(queued).error();
    if (!*queued) {
      // The comment answers the card's wait below, in one change with the
      // comment stored: the turn it starts does not clear it first.
      {
        std::lock_guard lock(forwarding_mu_);
        forwarding_.insert(*forward_to);
      }
      auto sent = co_await chat_->chat_send(*forward_to, std::move(message));
      {
        std::lock_guard lock(forwarding_mu_);
        forwarding_.erase(forwarding_.find(*forward_to));
      }
      if (!sent) co_return std::move(sent).error();
    }
  }

  auto stored = add_comment_kind(card_id, "you", text, "comment");
  if (!stored) co_return std::move(stored).error();
  const std::string comment_id = std::move(*stored);

  if (sent_back || before.blocked) {
    // The owner's comment answers an open question either way.
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto changed = sent_back ? conn->execute("UPDATE card SET status = 'active', blocked = NULL, updated_at = ?1 "
                                             "WHERE id = ?2",
                                             {db::Value(now_ms()), db::Value(card_id)})
                             : conn->execute("UPDATE card SET blocked = NULL WHERE id = ?1", {db::Value(card_id)});
    if (!changed) co_return std::move(changed).error();
  }

  if (!forward_to && !request.send_back && before.status != "done") peers_->review_card_later(card_id);
  board_changed(before.project_id);

  // Read back by its own id: another comment of the same millisecond (a
  // move note, a teammate's reply) may sort after it.
  auto comments = card_comments(card_id);
  if (!comments) co_return std::move(comments).error();
  for (auto& c : *comments)
    if (c.id == comment_id) co_return std::move(c);
  co_return Error::invalid("comment not saved");
}

}  // namespace kelvo::board
