// The turn of one chat agent process, as a small state machine: whether a
// turn runs, what of it waits (messages written that the agent has not
// taken, permission requests waiting for the user) and what its end means.
//
//   turn::Outcome out = proc->turn_step(turn::Result{now});
//   if (out.does.tell_end) ... // the session's turn is over: tell it
//
// The state is one of four phases, each holding only its own data:
//   Idle      no turn runs (since when: the idle time counts from there);
//   Working   a turn runs: when it began, the messages written that the
//             agent has not taken yet (each runs after it, as a turn of its
//             own or folded into it), and whether the process goes once the
//             session's last turn ends;
//   Asking    the same, and the permission requests the user has not
//             answered;
//   Stopping  the core asked the agent to stop the turn: its end is the
//             user's stop, not a failure nor finished work; the messages
//             written before the stop are no longer counted on, those
//             written after it are.
// `step` is the one way the state changes: the core's one table engine
// (base/table.h) takes the first row of `rows()` whose phases hold the
// current one, whose event is the event and whose every condition holds,
// moves the data as that row says and gives its actions; an event no row
// takes changes nothing and does nothing (a message echoed with no turn
// running, a stop asked of an idle agent, an answer to a request no longer
// waited on). Each row names the phase it leaves the turn in, which the
// engine checks. The table, top to bottom, is the behaviour.
//
// An echo (`Taken`) carries the texts of the messages the agent took: it
// takes several at once when they waited together behind a turn (one text
// block each, the whole joined), so it takes as many of the waiting
// messages, oldest first, as it has blocks, or as its text holds in order,
// and at least one.
//
// Pure: no I/O, no clock, no lock of its own. Its owner keeps it under the
// process's stream lock (`ChatProcess::turn_step`). No failure result.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "api-types/chat.h"
#include "base/table.h"

namespace kelvo::chat {

// A permission request waiting for the user's answer, with the agent's
// suggestions (null when it sent none).
struct PendingPermission {
  types::ChatItem item;
  boost::json::value suggestions;
};

namespace turn {

using Clock = std::chrono::steady_clock;

// What a turn carries through its phases.
struct Turn {
  Clock::time_point started;          // when the turn under way began
  std::vector<std::string> waiting;   // written, not taken yet; oldest first
  bool let_go_after = false;          // the process goes once the last turn ends
};

struct Idle {
  Clock::time_point since;
};
struct Working {
  Turn turn;
};
struct Asking {
  Turn turn;
  std::map<std::string, PendingPermission> requests;  // by request id; never empty
};
struct Stopping {
  Turn turn;
};
using State = std::variant<Idle, Working, Asking, Stopping>;

// The phases, in the order of `State`.
enum class Phase : std::uint8_t { idle, working, asking, stopping };

// A message of the user's is written to the agent (before the write).
struct Sent {
  std::string text;
  Clock::time_point at;
};
// Its write failed: the agent never got it.
struct Unsent {
  std::string text;
};
// The agent echoed a message of ours: it took it (and maybe more).
struct Taken {
  std::vector<std::string> texts;  // the echo's text blocks
};
// A process that is its turn (one per message) began.
struct Begun {
  Clock::time_point at;
};
// The agent asks for a permission.
struct Asked {
  std::string request_id;
  PendingPermission permission;
  Clock::time_point at;
};
// The user answers a request: it is taken out to be written.
struct Answered {
  std::string request_id;
};
// The answer could not be written: the request waits again.
struct Refused {
  std::string request_id;
  PendingPermission permission;
};
// The core asked the agent to stop the turn under way.
struct StopAsked {};
// A turn's end (its result).
struct Result {
  Clock::time_point at;
};
// The process is to go once no turn runs.
struct LetGoAsked {};
// The process ended, or the core ended it.
struct Gone {
  Clock::time_point at;
};
using Event = std::variant<Sent, Unsent, Taken, Begun, Asked, Answered, Refused, StopAsked, Result, LetGoAsked, Gone>;

// The events, in the order of `Event`.
enum class On : std::uint8_t {
  sent,
  unsent,
  taken,
  begun,
  asked,
  answered,
  refused,
  stop_asked,
  result,
  let_go_asked,
  gone
};

// What the owner does after a step.
struct Actions {
  bool tell_end = false;   // the session's turn ended: its status and what it tells
  bool tell_next = false;  // a turn ended and a waiting message's turn runs on
  bool as_stop = false;    // the turn that ended was the one the core stopped
  bool let_go = false;     // let the process go now
  bool cut_off = false;    // a turn was under way when the process went
  bool operator==(const Actions&) const = default;
};

// What a step did.
struct Outcome {
  std::string_view row;                      // the row taken; empty when none
  Actions does;
  std::optional<Clock::time_point> started;  // the ended turn's start (Result, Gone)
  std::optional<PendingPermission> answered;  // Answered: the request taken out
};

// The context a row reads and moves: the state, the event (its data may
// be moved into the state) and what the step gives.
struct Ctx {
  State& s;
  Event& e;
  Outcome& out;
};

// One row of the table: in these phases, on this event, when its
// conditions hold (none: always), the state moves to its target phase
// with its data moved by `does`, and the owner does what `data` says.
using Row = table::Row<Ctx, Actions>;

// The table, in the order rows are tried.
std::span<const Row> rows();
// How each row fits `event` in `state` (base/table.h), for the tests that
// hold each condition to a near miss.
std::vector<table::Fit> row_fits(State state, Event event);

Phase phase_of(const State& state);
On on_of(const Event& event);
std::string_view name_of(Phase phase);

// The machine: its state and its one transition function.
class Machine {
 public:
  explicit Machine(Clock::time_point now = Clock::now()) : state_(Idle{now}) {}
  // In a given state (tests).
  explicit Machine(State state) : state_(std::move(state)) {}

  Outcome step(Event event);

  const State& state() const { return state_; }
  Phase phase() const { return phase_of(state_); }
  // Whether a turn runs (every phase but idle).
  bool busy() const { return phase() != Phase::idle; }
  // Since when no turn runs; nothing while one does.
  std::optional<Clock::time_point> idle_since() const;

 private:
  State state_;
};

}  // namespace turn
}  // namespace kelvo::chat
