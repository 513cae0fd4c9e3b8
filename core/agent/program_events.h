// What one program does with keys, stops and its screen, translated into
// the turn's generic events (turn.h): the turn knows no program's rules,
// each program's quirks are this translation's.
//
// A program's quirks are data its adapter gives (`ProgramQuirks`): how many
// stop keys it needs close together before it stops a turn (OpenCode asks
// for a second Esc), what a stop does to the messages queued behind the
// turn (Gemini runs the next one at once, the others give them back), and
// whether it draws a taken message's answer under its prompt with no
// working row (Gemini 0.53.0 after a retry cut short). From those, keys
// typed in the terminal become a message typed, a stop the program takes,
// a dialog declined or answered; the API's interrupt becomes a stop or a
// dialog declined; a look is marked where the program draws an answer
// under its prompt; and a prompt drawn by a process its reader said quits
// to start over (Gemini once its folder is trusted) is still loading until
// the reader sees that process gone.
//
//   ProgramEvents events(quirks);
//   for (auto& e : events.keys("\x1b", last_reading, now)) turn.post(e);
//
// Not thread-safe: one per session's turn, used by the task that owns it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent/turn.h"

namespace kelvo::agent {

// How long a prompt drawn after the program said it quits to start over
// is held as still loading: Gemini 0.56.0 printed the log of its exit
// 0.35 s after the prompt it drew on its way out; one that still stands at
// its prompt this long stayed (run so, Gemini goes on in the same process
// under the same note), and reads keys.
inline constexpr auto kQuitShown = std::chrono::seconds(3);

struct ProgramQuirks {
  // Stop keys (Esc or Ctrl-C) the program needs, each within `kStopShown`
  // of the one before, to stop a turn; one alone leaves it at work.
  int stop_presses = 1;
  // How long after one of those it still takes the next for the same stop.
  TurnClock::duration next_press_within = kStopShown;
  // What a stop does to the messages queued behind the turn it stops.
  QueueAtStop queue_at_stop = QueueAtStop::given_back;
  // A message taken at the prompt may have its answer drawn under the
  // prompt with no working row: a prompt that changed with the box empty
  // is such an answer.
  bool answer_under_prompt = false;
  // Its reader says which message a failure's banner stands under: a
  // banner under none it can find stands under one scrolled away.
  bool banner_names_its_message = false;
  // The messages queued behind a turn are answered together, in one turn
  // (Claude Code): a prompt its hooks report as it is queued behind one
  // queued already joins that one's turn.
  bool queued_answered_together = false;
};

// What a banner stands under when its message scrolled away.
inline constexpr std::string_view kMessageScrolledAway = "(a message scrolled away)";

// What the program did, before its translation into the turn's events.
namespace program_input {
// Keys the user typed in the terminal.
struct Keys {
  std::string keys;
  TurnClock::time_point at;
};
// One press of the interrupt keys by the API's interrupt; `now`: the
// screen read right before.
struct Press {
  adapters::ScreenReading now;
  TurnClock::time_point at;
};
// A look at the screen: `changed` when its text differs from the last.
struct Look {
  adapters::ScreenReading reading;
  bool changed = false;
  TurnClock::time_point at;
};
}  // namespace program_input

// What the turn takes: its own events, or what the program did.
using TurnInput = std::variant<TurnEvent, program_input::Keys, program_input::Press, program_input::Look>;

class ProgramEvents {
 public:
  explicit ProgramEvents(ProgramQuirks quirks) : quirks_(quirks) {}

  // Keys the user typed in the terminal, the screen as last read `last`.
  std::vector<TurnEvent> keys(std::string_view keys, const adapters::ScreenReading& last, TurnClock::time_point at);
  // One press of the program's interrupt keys by the API's interrupt, the
  // screen read right before `now`.
  std::vector<TurnEvent> press(const adapters::ScreenReading& now, TurnClock::time_point at);
  // A reading as the program means it, given the ones before, seen `at`
  // (once a look; the turn and the typing both take what it gives): a
  // program that said it quits to start over may draw its prompt once more
  // on its way out; until a reading shows that process gone, a prompt is
  // still loading (keys typed into it go with it), for `kQuitShown` at
  // most: a prompt that stood that long is read from (the process stayed).
  adapters::ScreenReading seen(adapters::ScreenReading reading, TurnClock::time_point at);
  // When a prompt held as still loading will have stood `kQuitShown`: a
  // look then reads it as a prompt, where nothing else moves the screen.
  std::optional<TurnClock::time_point> look_again() const;
  // A look at the screen, as the turn takes it.
  turn_event::Look look(adapters::ScreenReading reading, bool changed, TurnClock::time_point at) const;
  // An event of the core's or the hooks', as the turn takes it: a prompt
  // reported says whether the program answers it with the ones queued
  // before it.
  TurnEvent event(TurnEvent event) const;

  const ProgramQuirks& quirks() const { return quirks_; }

 private:
  // How long a stop gets to show, after the last of its presses.
  TurnClock::duration shown_within() const;

  ProgramQuirks quirks_;
  int presses_ = 0;  // stop keys typed in a row
  // The process said it quits; not seen gone yet.
  struct Quitting {
    std::optional<TurnClock::time_point> held_since;  // its prompt first held
    bool holding = false;                             // the last reading seen was a held prompt
  };
  std::optional<Quitting> quitting_;
  TurnClock::time_point pressed_at_{};
};

// How many stop keys `keys` presses: every Esc and Ctrl-C of keys made of
// nothing else ("\x1b\x1b" typed in one go is two); one for keys that hold
// a Ctrl-C among others; none else (an arrow's or Alt key's escape).
int stop_presses_in(std::string_view keys);

}  // namespace kelvo::agent
