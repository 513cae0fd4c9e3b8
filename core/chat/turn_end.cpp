/*
 * Classifies a turn's end and passes it on. Live callers build a `TurnEnd` from an optional
 * failure, while `stored_turn_end` rebuilds one from the last stored item and the session's error;
 * `announce_turn_end` then acts on the kind.
 */
#include "core/chat/turn_end.h"

#include "core/checkpoints/checkpoints.h"
#include "core/sessions/sessions.h"

namespace kelvo::chat {

TurnEnd TurnEnd::of(std::optional<std::string> failure) {
  if (!failure) return {};
  return {Kind::failed, std::move(*failure)};
}

std::optional<TurnEnd> stored_turn_end(const types::ChatItem& last, const std::optional<std::string>& last_error) {
  const auto* end = std::get_if<types::TurnEndBody>(&last.body);
  if (!end) return std::nullopt;
  if (end->is_error) return last_error ? TurnEnd::of(*last_error) : TurnEnd::stopped();
  // An absent message compares unequal, so it counts as finished.
  if (end->message == kStoppedTurn) return TurnEnd::stopped();
  return TurnEnd{};
}

void announce_turn_end(sessions::Sessions& core, checkpoints::Checkpoints& checkpoints,
                       const std::string& session_id, const TurnEnd& end) {
  // Asked for before the kind is looked at, so failed and stopped turns get a checkpoint too.
  checkpoints.checkpoint_later(session_id, "Agent turn finished");
  switch (end.kind) {
    case TurnEnd::Kind::finished:
      core.attention(session_id, types::AttentionKind::finished, "Finished \u2014 ready for review.");
      break;
    case TurnEnd::Kind::failed:
      core.attention(session_id, types::AttentionKind::error, end.failure);
      break;
    case TurnEnd::Kind::stopped:
      break;
  }
}

}  // namespace kelvo::chat
