// The board watcher: finished turns of card sessions and team leads.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api-types/event.h"
#include "base/unicode.h"
#include "core/board/board.h"
#include "core/board/tool_ops.h"
#include "core/chat/chat.h"
#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"
#include "core/teams/team_service.h"
#include "core/time/clock.h"

namespace kelvo::board {

namespace {

// The most of a reply that goes on a card, in characters.
constexpr std::size_t kMaxReply = 4000;

// Lets a finished turn settle (its last items stored, an owner's move of
// the card done) before anything about the session is read.
constexpr auto kSettle = std::chrono::milliseconds(300);

// The text of the transcript's last `text` item that `keep` accepts;
// nothing when none or when the transcript is unreadable.
template <class Keep>
std::optional<std::string> last_text(chat::Chat& chat, std::string_view session_id, Keep keep) {
  auto items = chat.chat_items(session_id);
  if (!items) return std::nullopt;
  for (auto it = items->rbegin(); it != items->rend(); ++it) {
    const auto* text = std::get_if<types::TextBody>(&it->body);
    if (text && keep(text->text)) return text->text;
  }
  return std::nullopt;
}

}  // namespace

void BoardService::start_board_watcher() {
  tasks_->spawn(watch_board(weak_from_this(), core_->events().subscribe_attention()), "board watcher");
}

awaitable<void> BoardService::watch_board(std::weak_ptr<BoardService> board, events::Subscription sub) {
  for (;;) {
    auto next = co_await sub.receiver.recv();
    if (std::holds_alternative<runtime::Closed>(next)) co_return;
    // Envelopes dropped while the watcher fell behind are not looked at;
    // their sessions are handed in at their next finished turn.
    if (std::holds_alternative<runtime::Lagged>(next)) continue;
    const auto& envelope = std::get<events::SharedEnvelope>(next);
    const auto* attention = std::get_if<types::SessionAttentionEvent>(&envelope->event);
    if (!attention) continue;
    const bool finished = attention->kind == types::AttentionKind::finished;
    if (!finished && attention->kind != types::AttentionKind::error) continue;
    const std::string session_id = attention->session_id;
    const std::string body = attention->body;
    co_await runtime::sleep_for(kSettle);
    auto self = board.lock();
    if (!self) co_return;
    try {
      if (finished) {
        self->turn_finished(session_id);
      } else {
        self->turn_failed(session_id, body);
      }
    } catch (const std::exception&) {
      // Nothing stops the watcher; the next turn is looked at afresh.
    }
  }
}

void BoardService::turn_finished(std::string_view session_id) {
  if (auto work = session_card(session_id)) {
    const types::Card& card = work->card;
    // A card with an open question waits for the owner, and one the owner
    // moved (or gave another session) is no longer this turn's to hand in.
    if (card.status == "active" && !card.blocked && card.session_id == session_id) {
      hand_in(*work, session_id);
      return;
    }
  }
  relay_lead_reply(session_id);
}

void BoardService::turn_failed(std::string_view session_id, const std::string& error) {
  auto work = session_card(session_id);
  if (!work) return;
  const types::Card& card = work->card;
  // Like a question: the card stays the teammate's and waits for the owner,
  // whose comment clears the wait and goes to the session as its next turn.
  // A card already waiting keeps what it waits on.
  if (card.status != "active" || card.blocked || card.session_id != session_id) return;
  (void)add_comment_kind(card.id, work->teammate.id, error, "comment");
  (void)set_card_blocked(core_->db(), error, card.id);
  board_changed(card.project_id);
}

void BoardService::hand_in(const chat::CardWork& work, std::string_view session_id) {
  const types::Card& card = work.card;
  const types::Teammate& mate = work.teammate;
  // The last text item whatever it holds: a blank last word means the
  // teammate said nothing this turn.
  auto last = last_text(*chat_, session_id, [](const std::string&) { return true; });
  if (last) {
    const std::string reply(first_chars(trim_white_space(*last), kMaxReply));
    if (!reply.empty()) (void)add_comment_kind(card.id, mate.id, reply, "comment");
  }
  (void)add_comment_kind(card.id, "kelvo", mate.name + " finished a turn; it's ready for you to review.", "comment");
  if (auto conn = core_->db().lock()) {
    (void)conn->execute("UPDATE card SET status = 'review', updated_at = ?1 WHERE id = ?2",
                        {db::Value(now_ms()), db::Value(card.id)});
  }
  board_changed(card.project_id);
  peers_->dispatch_later(card.project_id);
  peers_->push_external_later(card.id, "review",
                              mate.name + " finished a turn on this; it's waiting for review in Kelvo.");
}

void BoardService::relay_lead_reply(std::string_view session_id) {
  auto row = core_->load(session_id);
  if (!row || !row->session.team_id || !row->session.role) return;
  const std::string& team_id = *row->session.team_id;
  const std::string& label = *row->session.role;
  auto team = teams_->team(team_id);
  if (!team || team->members.empty() || team->members.front().label != label) return;
  auto feed = teams_->team_messages(team_id);
  if (!feed) return;
  // The user's latest message to the lead (or to everyone), the goal aside;
  // answered already when the lead wrote back to the user after it.
  auto asked = feed->rbegin();
  for (; asked != feed->rend(); ++asked) {
    if (asked->from == "you" && (!asked->to || *asked->to == label) && asked->kind != "goal") break;
  }
  if (asked == feed->rend()) return;
  for (auto later = feed->rbegin(); later != asked; ++later) {
    if (later->from == label && later->to && *later->to == "you") return;
  }
  // The answer is the lead's text after the user's latest message in its
  // chat: the turn before it (an opening turn whose end is looked at late)
  // answered something else.
  auto items = chat_->chat_items(session_id);
  if (!items) return;
  std::optional<std::string> reply;
  for (auto it = items->rbegin(); it != items->rend() && !std::holds_alternative<types::UserBody>(it->body); ++it) {
    const auto* text = std::get_if<types::TextBody>(&it->body);
    if (text && !is_blank(text->text)) {
      reply = text->text;
      break;
    }
  }
  if (!reply) return;
  (void)teams_->post_team_message(team_id, label, std::string_view("you"), *reply, "reply");
}

}  // namespace kelvo::board
