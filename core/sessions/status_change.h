// Which status a session moves to when a watcher of one of its processes
// sees something: the one rule every such decision goes through.
//
//   if (auto next = next_status(current, Observation::Output, proc.exit_code().has_value())) ...
//
// Guarantees:
// - Once the process observed has exited, nothing it printed or shows on
//   screen changes the session's status: its exit is the last word (the
//   exit watcher sets `idle` with its message, and late output of the
//   process or of what it left behind must not bring back `running`).
// - An archived session keeps its status.
// - Quiet and questions only ever move a `running` session.
//
// Pure: no locks, no I/O. The caller reads the current status and the
// process's exit under the session service's status lock and writes the
// result under the same lock (`Sessions::observe`), so an exit applied in
// between cannot be overwritten.
#pragma once

#include <optional>

#include "api-types/session.h"

namespace kelvo::sessions {

// What a watcher of an agent's terminal saw.
enum class Observation {
  // New output after a quiet period was decided.
  Output,
  // Quiet for the adapter's idle time, without its prompt on screen.
  Quiet,
  // Quiet, with the adapter's prompt on screen.
  QuietAsking,
  // One of the adapter's attention questions is on screen.
  Question,
};

// The status `seen` moves a session in `current` to, or nothing when the
// session keeps its status. `exited`: the process observed has ended.
std::optional<types::SessionStatus> next_status(types::SessionStatus current, Observation seen, bool exited);

}  // namespace kelvo::sessions
