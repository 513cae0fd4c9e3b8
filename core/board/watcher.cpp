// The board watcher: finished turns of card sessions and team leads.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api-types/event.h"
#include "base/unicode.h"
#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/chat/turn_end.h"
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

// Why a card session's turn ended without an end, when the session does not
// say: the core that ran it was stopped, or its process went without a word.
constexpr std::string_view kRestarted =
    "Kelvo was restarted while the agent was working on this card. Comment to have it carry on.";
constexpr std::string_view kCutOff = "The agent stopped before its turn ended. Comment to have it carry on.";

}  // namespace

void BoardService::start_board_watcher() {
  // Subscribed first, so that no turn's end falls between the look and the
  // watch; the look is over before this returns, so that what the caller
  // does next (serving requests, a test's cards) comes after it. Turns
  // that ended before a restart were never announced to this run, and
  // those the restart cut off never end.
  events::Subscription sub = core_->events().subscribe_attention();
  catch_up(kRestarted);
  tasks_->spawn(watch_board(weak_from_this(), std::move(sub)), "board watcher");
}

awaitable<void> BoardService::watch_board(std::weak_ptr<BoardService> board, events::Subscription sub) {
  for (;;) {
    auto next = co_await sub.receiver.recv();
    if (std::holds_alternative<runtime::Closed>(next)) co_return;
    auto self = board.lock();
    if (!self) co_return;
    if (std::holds_alternative<runtime::Lagged>(next)) {
      // The dropped envelopes may have ended turns: the cards tell which.
      self->catch_up_later();
      continue;
    }
    const auto& envelope = std::get<events::SharedEnvelope>(next);
    const auto* attention = std::get_if<types::SessionAttentionEvent>(&envelope->event);
    if (!attention) continue;
    const bool finished = attention->kind == types::AttentionKind::finished;
    if (!finished && attention->kind != types::AttentionKind::error) continue;
    self->settle(attention->session_id, finished, attention->body);
  }
}

void BoardService::settle(std::string session_id, bool finished, std::string body) {
  {
    std::lock_guard lock(settling_mu_);
    auto [at, fresh] = settling_.try_emplace(session_id, Settling{finished, body});
    // Already settling: its timer acts on what the latest event said.
    if (!fresh) {
      at->second = Settling{finished, std::move(body)};
      return;
    }
  }
  if (!tasks_->spawn(after_settle(weak_from_this(), session_id), "board turn")) {
    std::lock_guard lock(settling_mu_);
    settling_.erase(session_id);
  }
}

awaitable<void> BoardService::after_settle(std::weak_ptr<BoardService> board, std::string session_id) {
  co_await runtime::sleep_for(kSettle);
  auto self = board.lock();
  if (!self) co_return;
  Settling turn;
  {
    std::lock_guard lock(self->settling_mu_);
    auto at = self->settling_.find(session_id);
    if (at == self->settling_.end()) co_return;
    turn = std::move(at->second);
    self->settling_.erase(at);
  }
  try {
    if (turn.finished) {
      self->turn_finished(session_id);
    } else {
      self->turn_failed(session_id, turn.body);
    }
  } catch (const std::exception&) {
    // Nothing stops the watcher; the next turn is looked at afresh.
  }
}

void BoardService::catch_up_later() {
  if (catch_up_pending_.exchange(true)) return;
  auto look = [board = weak_from_this()]() -> awaitable<void> {
    // The turns that ended just before the lag settle first, as any turn.
    co_await runtime::sleep_for(kSettle);
    auto self = board.lock();
    if (!self) co_return;
    // Cleared before the look: a lag during it asks for another.
    self->catch_up_pending_ = false;
    self->catch_up(kCutOff);
  };
  if (!tasks_->spawn(std::move(look), "board catch-up")) catch_up_pending_ = false;
}

void BoardService::catch_up(std::string_view cut_off) {
  try {
    auto waiting = [&]() -> Result<std::vector<std::string>> {
      auto conn = core_->db().lock();
      if (!conn) return std::move(conn).error();
      return conn->query_skipping(
          "SELECT session_id FROM card WHERE status = 'active' AND blocked IS NULL AND archived_at IS NULL "
          "AND session_id IS NOT NULL",
          {}, [](const db::Row& r) { return r.text(0); });
    }();
    if (!waiting) return;
    for (const std::string& session_id : *waiting) {
      auto last = chat_->last_turn_item(session_id);
      if (!last || !*last) continue;
      auto row = core_->load(session_id);
      if (!row) continue;
      // A live agent still working took a message after that turn's end
      // (the owner's comment): the card's turn has not ended.
      if (row->session.status == types::SessionStatus::running && chat_->chat_proc(session_id)) continue;
      const types::SessionStatus status = row->session.status;
      if (std::holds_alternative<types::UserBody>((*last)->body)) {
        // A turn without an end that nothing runs any more never gets one:
        // it failed, for the reason the session keeps when it has one.
        if (status == types::SessionStatus::running || status == types::SessionStatus::waiting_for_input ||
            status == types::SessionStatus::setting_up || chat_->chat_proc(session_id)) {
          continue;
        }
        turn_failed(session_id, row->session.last_error.value_or(std::string(cut_off)));
        continue;
      }
      // The rule the turn's live end followed: finished work is handed in,
      // a failure waits for the owner, the user's stop is theirs.
      auto end = chat::stored_turn_end(**last, row->session.last_error);
      if (!end) continue;
      if (end->kind == chat::TurnEnd::Kind::failed) {
        turn_failed(session_id, end->failure);
      } else if (end->kind == chat::TurnEnd::Kind::finished) {
        if (auto work = session_card(session_id)) (void)hand_in(*work, session_id);
      }
    }
  } catch (const std::exception&) {
    // Nothing stops the watcher; the next lag or restart looks again.
  }
}

void BoardService::turn_finished(std::string_view session_id) {
  if (auto work = session_card(session_id)) {
    // A newer turn runs (a message that waited behind this one): the card
    // follows that turn's end.
    if (chat_->turn_running(session_id)) return;
    if (hand_in(*work, session_id)) return;
  }
  relay_lead_reply(session_id);
}

void BoardService::turn_started(const std::string& session_id) {
  {
    std::lock_guard lock(forwarding_mu_);
    if (forwarding_.contains(session_id)) return;
  }
  try {
    std::optional<std::string> project_id;
    {
      auto conn = core_->db().lock();
      if (!conn) return;
      auto waiting = conn->query_row(
          "SELECT id, project_id FROM card WHERE session_id = ?1 AND status = 'active' AND blocked IS NOT NULL "
          "AND archived_at IS NULL",
          {db::Value(session_id)}, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
            auto id = r.text(0);
            if (!id) return std::move(id).error();
            auto project = r.text(1);
            if (!project) return std::move(project).error();
            return std::pair(std::move(*id), std::move(*project));
          });
      if (!waiting || !*waiting) return;
      // The message answers what the card waited on, as the owner's
      // comment does: the card is its teammate's work again.
      auto cleared = conn->execute("UPDATE card SET blocked = NULL, updated_at = ?1 WHERE id = ?2",
                                   {db::Value(now_ms()), db::Value((*waiting)->first)});
      if (!cleared || *cleared != 1) return;
      project_id = std::move((*waiting)->second);
    }
    board_changed(*project_id);
  } catch (const std::exception&) {
    // The message goes to the agent all the same.
  }
}

awaitable<Result<bool>> BoardService::carry_on(std::string session_id) {
  auto work = session_card(session_id);
  if (!work) co_return false;
  const types::Card& card = work->card;
  if (card.status != "active" || card.session_id != session_id || !card.blocked) co_return false;
  if (chat_->turn_running(session_id)) co_return false;
  // Only work that stopped early carries on: a turn that failed, or one
  // that never ended. A question ended its turn as finished work does, and
  // waits for the owner's answer.
  auto last = chat_->last_turn_item(session_id);
  if (!last || !*last) co_return false;
  const auto* end = std::get_if<types::TurnEndBody>(&(*last)->body);
  const bool cut_off = std::holds_alternative<types::UserBody>((*last)->body);
  if (!cut_off && !(end && end->is_error)) co_return false;
  std::string message = "Your last turn on card #" + std::to_string(card.number) +
                        " ended before its work was done: " + *card.blocked +
                        "\n\nThe owner resumed you: carry on where you left off.";
  auto sent = co_await chat_->chat_send(std::move(session_id), std::move(message));
  if (!sent) co_return std::move(sent).error();
  co_return true;
}

void BoardService::turn_failed(std::string_view session_id, const std::string& error) {
  auto work = session_card(session_id);
  if (!work) return;
  // A newer turn runs: the card follows that turn's end.
  if (chat_->turn_running(session_id)) return;
  // A session whose setup failed ran no turn: its card went back as a start
  // that failed (`session_start_failed`).
  if (auto row = core_->load(session_id); !row || row->session.status == types::SessionStatus::error) return;
  const types::Card& card = work->card;
  {
    // Like a question: the card stays the teammate's and waits for the
    // owner, whose comment clears the wait and goes to the session as its
    // next turn. A card already waiting keeps what it waits on, and one the
    // owner moved is left alone.
    auto conn = core_->db().lock();
    if (!conn) return;
    auto tx = conn->transaction();
    if (!tx) return;
    auto held = conn->execute(
        "UPDATE card SET blocked = ?1, updated_at = ?2 WHERE id = ?3 AND status = 'active' AND blocked IS NULL "
        "AND session_id = ?4 AND archived_at IS NULL",
        {db::Value(error), db::Value(now_ms()), db::Value(card.id), db::Value(session_id)});
    if (!held || *held != 1) return;
    if (!insert_comment(*conn, card.id, work->teammate.id, error, "comment")) return;
    if (!tx->commit()) return;
  }
  board_changed(card.project_id);
}

bool BoardService::hand_in(const chat::CardWork& work, std::string_view session_id) {
  const types::Card& card = work.card;
  const types::Teammate& mate = work.teammate;
  // The last text item whatever it holds: a blank last word means the
  // teammate said nothing this turn.
  std::string reply;
  if (auto last = last_text(*chat_, session_id, [](const std::string&) { return true; })) {
    reply = std::string(first_chars(trim_white_space(*last), kMaxReply));
  }
  {
    // Moved only while it is still active on this session and waits on
    // nobody, with its comments in the same transaction: two looks at one
    // turn (its event and a catch-up) hand it in once, and a card the owner
    // moved meanwhile is no longer this turn's.
    auto conn = core_->db().lock();
    if (!conn) return false;
    auto tx = conn->transaction();
    if (!tx) return false;
    auto moved = conn->execute(
        "UPDATE card SET status = 'review', updated_at = ?1 WHERE id = ?2 AND status = 'active' AND blocked IS NULL "
        "AND session_id = ?3 AND archived_at IS NULL",
        {db::Value(now_ms()), db::Value(card.id), db::Value(session_id)});
    if (!moved || *moved != 1) return false;
    if (!reply.empty() && !insert_comment(*conn, card.id, mate.id, reply, "comment")) return false;
    if (!insert_comment(*conn, card.id, "kelvo", mate.name + " finished a turn; it's ready for you to review.",
                        "comment")) {
      return false;
    }
    if (!tx->commit()) return false;
  }
  board_changed(card.project_id);
  peers_->dispatch_later(card.project_id);
  peers_->push_external_later(card.id, "review",
                              mate.name + " finished a turn on this; it's waiting for review in Kelvo.");
  return true;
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
