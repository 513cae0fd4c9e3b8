// The end of an agent's turn as the session tells it, whoever saw the end:
// the chat reader (Claude Code), a Codex turn's task, or the agent's hooks.
//
//   core.report(id, Signal::TurnFinished, failure);
//   announce_turn_end(core, checkpoints, id, TurnEnd::of(failure));
//
// Called once the turn's status is set; never fails (the checkpoint runs
// later, the attention is published or, for a session that cannot be
// loaded, dropped). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api-types/chat.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::checkpoints {
class Checkpoints;
}

namespace kelvo::chat {

// How a turn ended.
struct TurnEnd {
  enum class Kind { finished, failed, stopped };
  Kind kind = Kind::finished;
  std::string failure;  // what went wrong, when `failed`

  // Failed with `failure` when there is one, else finished.
  static TurnEnd of(std::optional<std::string> failure);
  // The user (or the core for them) stopped it.
  static TurnEnd stopped() { return {Kind::stopped, {}}; }
};

// The message of a turn_end item whose turn was stopped (killed) rather than
// ended by the agent.
inline constexpr std::string_view kStoppedTurn = "Stopped.";

// How a session's last turn ended, told after the fact by the rule its live
// end followed, from `last`, the session's last `user` or `turn_end` item,
// and the session's stored error:
// - a turn_end marked an error is a failure when the session kept its
//   error (that text), else the user's stop (Claude Code ends an
//   interrupted turn in an error result, and the stop clears the error);
// - one not marked an error is a stop when its message is "Stopped." (a
//   killed Codex turn), else finished work;
// - a user item last: the turn has not ended. Nothing then: whether it
//   still runs or was cut off is for the caller to know.
std::optional<TurnEnd> stored_turn_end(const types::ChatItem& last, const std::optional<std::string>& last_error);

// What the end tells: a checkpoint "Agent turn finished", and the attention
// "Finished — ready for review." (kind `finished`) for finished work, or the
// failure's text (kind `error`) for a failed turn, which is never handed on
// as finished work. A stopped turn raises no attention: nothing is ready
// for review, and whoever stopped it knows.
void announce_turn_end(sessions::Sessions& core, checkpoints::Checkpoints& checkpoints,
                       const std::string& session_id, const TurnEnd& end);

}  // namespace kelvo::chat
