// Which status a session moves to when something happens to it: the one
// rule every status decision goes through. The watchers of an agent's
// terminal, the agent's hooks, its exit, its start and the setup all give a
// `Signal`; `next_status` decides.
//
//   if (auto next = next_status(current, Signal::Output, proc.exit_code().has_value())) ...
//
// Guarantees:
// - Once the process a watcher observes has exited, nothing it printed or
//   shows on screen changes the session's status: its exit is the last word
//   (the exit gives `idle`, and late output of the process or of what it
//   left behind must not bring back `running`).
// - An archived session keeps its status, whatever happens.
// - Quiet only ever moves a `running` session, a question a `running` or
//   `idle` one; what the screen shows moves only `running`, `idle` and
//   `waiting_for_input` sessions; input only a session waiting for it; the agent's own start report only a session
//   still setting up, or, when the agent was started without a prompt, a
//   session setting up or running; a chat agent's readiness only a session
//   setting up or in error.
// - Every other signal names its status outright, and gives it even when the
//   session has it already (its message and time are refreshed).
//
// Pure: no locks, no I/O. The caller reads the current status (and the
// process's exit) under the session core's status lock and writes the
// result under the same lock (`Sessions::observe`, `Sessions::report`), so
// an exit applied in between cannot be overwritten.
#pragma once

#include <optional>

#include "api-types/session.h"

namespace kelvo::sessions {

enum class Signal {
  // What a watcher of the agent's terminal saw:
  Output,       // new output after a quiet period
  Quiet,        // quiet for the adapter's idle time, without its prompt on screen
  QuietAsking,  // quiet, with the adapter's prompt on screen
  Question,     // a dialog on screen asks the user (trust, sign-in, a choice)
  // What the agent's screen shows, as its adapter reads it:
  ScreenWorking,  // its working indicator
  ScreenPrompt,   // its idle prompt, no working indicator
  ScreenError,    // an error banner ended its turn; it waits at its prompt
  // What the user did:
  Input,  // typed into the agent's terminal, or sent it input: an answer
  // What the agent reported (its hooks, read by its adapter):
  SessionStarted,  // the agent is up
  // The agent is up and was started without a prompt (a resume, or a
  // session without one): it waits for the user.
  SessionStartedWithoutPrompt,
  TurnStarted,     // the user's prompt was submitted
  TurnFinished,    // the turn ended, or ended in an error
  NeedsInput,      // the agent asks the user something
  SessionEnded,    // the agent's own session ended
  // What the core itself saw:
  AgentStarted,  // the terminal agent was started
  AgentExited,   // the attached agent exited
  ChatReady,     // a chat session's agent is ready for messages
  SetupFailed,   // the setup, or the agent's start after it, failed
};

// The status `signal` moves a session in `current` to, or nothing when the
// session keeps its status. `exited`: the process a watcher observes has
// ended (only the watchers' signals look at it).
std::optional<types::SessionStatus> next_status(types::SessionStatus current, Signal signal, bool exited);

}  // namespace kelvo::sessions
