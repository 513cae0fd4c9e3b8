// What an agent's hook call means for its session: the small signal an
// adapter reads out of the JSON its agent posts to the session's hook
// address, so that the session service acts on meanings and never on one
// agent's field names.
//
// Parsing is pure: no state, no I/O, any thread. A payload that is not an
// object, or carries none of the known fields, gives the signal `none`
// under the empty event name (it is still recorded).
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace kelvo::adapters {

struct HookSignal {
  enum class Kind {
    none,              // only recorded: an unknown or missing event name
    session_started,   // the agent's session began (moves only a session being set up)
    prompt_submitted,  // the user's prompt reached the agent: it works on it
    needs_input,       // the agent asks the user something; `text` is what it shows
    turn_finished,     // the agent's turn ended normally
    turn_failed,       // the turn ended in an error; `text` is the failure, readable
    ended,             // the agent's session ended
  };

  Kind kind = Kind::none;
  // The event's name as the session timeline records it ("" when none).
  std::string event;
  // needs_input: the text shown to the user; turn_failed: the failure.
  std::optional<std::string> text;
  // The agent's own session id when the payload reports one that is safe to
  // keep: it later becomes a file name and a command-line argument (resume),
  // so only a plain id (a letter or digit, then up to 127 letters, digits,
  // '.', '_' or '-') is given.
  std::optional<std::string> agent_session_id;
  // turn_finished: the last message the turn was given, where the payload
  // holds the turn's input messages (Codex's notification), as the agent
  // hands it: which turn's end it is.
  std::optional<std::string> last_message;
};

// The two hook shapes the core's hook command forwards, read alike for
// every session: a session is known only by the token in the hook address,
// and its hook command reaches whatever program the session runs, so a
// payload is never refused for coming from another agent than the session's.
//
// - Claude Code hooks: `hook_event_name` names the event ("SessionStart",
//   "UserPromptSubmit", "Notification" with its `message`, "Stop",
//   "StopFailure", "SessionEnd"; exact case) and `session_id` is its id.
//   A "Notification" that only reminds the user that Claude waits at its
//   prompt (`notification_type` "idle_prompt", or, without a type, the
//   message "Claude is waiting for your input") asks nothing: `none`.
// - Codex notifications: `type` "agent-turn-complete" is a finished turn,
//   recorded under the name "Stop"; `thread-id` is its id and, when it is a
//   text, wins over `session_id` (even when empty: then no id is given).
//   The last of its `input-messages` (the conversation's messages so far,
//   this turn's last) is the turn's `last_message`.
//   The end of the turn Codex runs of its own to title the task (its one
//   input message is Codex's request for a title, on a thread of its own)
//   is recorded as "SideTurn" and means nothing: neither a finished turn
//   nor the conversation's id.
HookSignal parse_hook_payload(const boost::json::value& payload);

// The readable text of a failed turn. Claude Code reports the failure's kind
// in `error` (a code such as "authentication_failed") and what it showed the
// user in `last_assistant_message`; longer details, or an error object with
// its own `message`, are preferred when present. Empty texts do not count;
// with none left, "The agent's turn failed.".
std::string turn_failure_text(const boost::json::object* payload);

}  // namespace kelvo::adapters
