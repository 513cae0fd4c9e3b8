// Typing, clearing and pressing into a terminal agent, as steps of the
// session's turn machine: the same task owns both (turn_task.h), each step
// decides from the turn's live state and the look it waited for, and each
// request is answered as soon as its keys went in (or is refused with why).
//
// A message (`input`, a comment) goes in as the program takes a submitted
// message: the screen is looked at afresh; a dialog refuses it (its keys would
// answer the dialog); a program still loading gets `kLoadingWait` to leave its
// start screen, then the message is refused (nothing is typed into a screen
// that drops keys: a start screen the program draws, or its own screen still
// blank, or a screen cleared after it drew, to be drawn again; a blank screen
// of a program that may draw nothing before it reads takes the message after
// that wait); the message the turn still awaits the program's taking of,
// standing in the box, gets its submit keys first; other text in the box is
// emptied with the program's keys for it; then the text (in paste brackets
// where the program asked for them), then, once the box shows it and at least
// `kKeysAfterText` after it, the submit keys on their own (a text that opens
// the program's menu has the menu closed first, once it settled). A dialog
// drawn meanwhile refuses the message, and the text left in the box under it is
// the turn's to clear once the dialog is gone. The next message waits until the
// program showed it took these keys.
//
// An interrupt presses the program's interrupt keys: at a dialog, the
// program's key that cancels just the question, or a refusal; a message
// sent whose turn the program shows nothing of yet is waited for
// (`kTurnShownForStop` at most) and its turn stopped; a turn at work gets
// as many presses as the program asks, each once the screen showed the one
// before, and is answered once they went in; a turn still at work after
// them gets them again, a few rounds at most, unless a message came
// meanwhile. A message after an interrupt waits until the stop shows (and,
// for a program that gives the stopped message back to its box, until it
// did), `kStopShown` at most; where the stop ran the prompts the program
// queued behind the stopped turn, whose turn works on, a moment only. A
// message behind one the program took but shows no turn of yet, where the
// program drops what is submitted before (`waits_for_turn`), is refused at
// once (`kTurnNotShown`); so is one behind the launch's turn (its prompt
// given on the program's command line) while the program shows its prompt
// and nothing of that turn (`kLaunchTurnNotShown`): nothing is held for
// seconds behind a turn that may take them to show. An interrupt while the
// launch's turn shows nothing yet, loading or at a prompt, waits for that
// turn to show (`kLaunchShownForStop` at most), then goes on as an
// interrupt just made; it is answered as it begins to wait, as is one
// waiting for a message's turn. A key pressed before reaches no turn
// (OpenCode drops it and runs the prompt to its end). The program's end
// ends the wait too. While an interrupt waits so, a message is refused at
// once (`kStopPending`), and another interrupt is answered at once.
//
// The first prompt of a program that takes it typed (the launch prompt) is
// a message handed over at its start, held until the program shows its
// prompt and its screen stood still `kLaunchQuiet` (or, for a screen its
// reader does not know, its prompt pattern shows), then typed as any other.
// The program gets its launch load time (`Type::launch`) to come up: past
// it, one last try, as a message. A question it asks first (trust, sign-in)
// holds the prompt, without a deadline, for as long as it stands (logged
// once when the load time passes); once answered, the program may start
// over: its prompt is looked for afresh and the load time counts anew. A
// refusal because the program still loads, or a question drawn, holds it
// again; any other, or one at the last try, is the session's to hear: the
// `untyped` action with `launch_prompt_not_typed(why)`, "The prompt could
// not be typed (<why up to "; ">); send it again as a message.", and the
// turn told the launch's turn is stopped. Meanwhile a message is answered
// as at that screen: refused at once at a question, else it waits behind
// the launch prompt `kLoadingWait` at most for the program to come up; an
// interrupt drops the launch prompt (nothing is pressed or typed), the
// session told why (`kStoppedBeforeTyped`), and is answered. The program's
// output ending drops it without a word (its exit is told as such). Typed
// once, it is never typed again.
//
// The transition table is code (typing.cpp), run by the core's one table
// engine (base/table.h) as the turn's is: each event first goes through the
// typing's `see` (what a look says of the program for every request, and
// what it shows of the keys in progress), then the first row that takes it
// is applied, and no other; each row names the phase it leaves the typing
// in. Two steps the typing takes of itself, as events of its own: once the
// request in progress is done and others wait, `Next` takes the first of
// them; once a message's box is to be readied, `Ready` decides how from
// the screen. `step_typing` is pure, and asserts the typing's invariants
// (`broken_typing_invariant`).
//
// Failure texts (the `Conflict`s the requests are refused with):
// `kAgentAsking`, "the agent is still loading" (nothing drawn on its own
// screen yet), `kStillLoading` (still loading after `kLoadingWait`),
// `kAgentNotReading` (the terminal holds too much the program has not
// read); a write the terminal refuses because the program is gone is an
// invalid request with the system's words.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent/program_events.h"
#include "core/agent/turn.h"

namespace kelvo::agent {

// Input or an interrupt refused because the agent's screen shows a question:
// keys sent now would answer it.
inline constexpr std::string_view kAgentAsking = "the agent is asking you something; answer it in the terminal first";
// A message refused because the program still shows its start screen.
inline constexpr std::string_view kStillLoading =
    "the agent is still loading; send the message again once it shows its prompt";
// Input refused because the agent's writer already holds as much as it may
// (`pty::Proc::kMaxInputBacklog`) that the agent has not read.
inline constexpr std::string_view kAgentNotReading = "the agent is not reading its input; try again later";
// A message refused because the program has drawn nothing on its own
// screen yet (keys typed now are lost).
inline constexpr std::string_view kNothingDrawn = "the agent is still loading";
// A message refused because the program took the one before and shows
// nothing of its turn yet: it drops what is submitted until it does.
inline constexpr std::string_view kTurnNotShown =
    "the agent took the message before and shows nothing of its turn yet; send this one again once it works";
// The same behind the turn of the prompt the program was started with.
inline constexpr std::string_view kLaunchTurnNotShown =
    "the agent shows nothing yet of its first prompt's turn; send the message again once it works";
// A message refused while an interrupt waits for a turn to show, to stop
// it: the message would go in ahead of the stop.
inline constexpr std::string_view kStopPending =
    "the agent's turn is stopped as soon as it shows; send the message again once it stopped";

// How long a message waits for a loading program's first screen.
inline constexpr auto kLoadingWait = std::chrono::seconds(5);
// How long a program's screen stays still, at its prompt, before the launch
// prompt goes in: a program that drew its prompt may still be drawing the
// rest of its start.
inline constexpr auto kLaunchQuiet = std::chrono::milliseconds(500);
// Why a launch prompt an interrupt dropped was not typed.
inline constexpr std::string_view kStoppedBeforeTyped = "stopped before it went in";

// What the session is told of a launch prompt that could not go in:
// `why`'s own advice ("...; send the message again once ...") is left out,
// the notice gives its own, once.
std::string launch_prompt_not_typed(std::string_view why);

// How long a message's text (or the keys clearing the box) gets to show
// on screen before the submit keys follow it anyway.
inline constexpr auto kTextShown = std::chrono::seconds(2);
// The least time between a message's text and its submit keys: Gemini
// takes an Enter that it handles within 40 ms of a paste as a new line,
// timed when it handles the keys.
inline constexpr auto kKeysAfterText = std::chrono::milliseconds(150);
// How long the output stays still before a menu the text opened counts as
// drawn whole: the program lists its entries a moment after the text shows,
// and narrows the list once more after that.
inline constexpr auto kMenuSettle = std::chrono::milliseconds(300);
// How long closing that menu gets to show.
inline constexpr auto kMenuClosed = std::chrono::seconds(1);
// How long the next message waits for the program to show it took the
// last one's submit keys.
inline constexpr auto kSubmitShown = std::chrono::seconds(2);
// How long a press of the interrupt key gets to show what it did before
// the next one; the last of several gets `kStopsShown` (a loaded OpenCode
// took 2.7 s, showing its work meanwhile).
inline constexpr auto kPressShown = std::chrono::seconds(2);
// How often a program that needs several presses gets them all before an
// interrupt gives up on a turn that goes on.
inline constexpr int kPressRounds = 3;
// How long an interrupt waits for the turn of a message sent to show
// before it presses anyway: a loaded OpenCode drew nothing of one it took
// for 4-8 s.
inline constexpr auto kTurnShownForStop = std::chrono::seconds(20);
// How long an interrupt waits for the launch's turn to show: OpenCode,
// given its prompt on its command line, drew nothing of that turn for
// 11-14 s after its start on a loaded machine, and for over 20 s on one
// loaded more.
inline constexpr auto kLaunchShownForStop = std::chrono::seconds(60);
// How long after a stop shown a program that gives the stopped message back
// to its box may take to (Claude: ~0.1-0.5 s on a loaded machine).
inline constexpr auto kGivenBack = std::chrono::seconds(1);

// The program's keys, and how it takes them: its adapter's.
struct TypingKeys {
  std::string submit = "\r";
  std::optional<std::string> clear_box;  // empties its input box
  std::string interrupt = "\x03";
  int presses = 1;                              // of `interrupt`, for a turn at work
  std::optional<std::string> cancel_question;  // cancels just a dialog
  // It takes a message from its box a moment after the keys, and begins
  // the turn after that: a stop before reaches no turn, and a message
  // submitted before is dropped (its box emptied, never queued).
  bool waits_for_turn = false;
  // A turn stopped before its answer gives its message back to the box a
  // moment after the prompt shows.
  bool gives_message_back = false;
  // It keeps keys typed while it loads, and takes them once it is up.
  bool keeps_keys_while_loading = false;
};

namespace typing_event {
// The launch prompt's: how long the program gets to come up (`load`), the
// time that runs out (`until`), and whether this is its last try.
struct Launch {
  TurnClock::duration load{};
  TurnClock::time_point until;
  bool last_try = false;
};
// A message to type. `menu_close`: the keys that close the menu its text
// opens (the adapter's, for this text), if any. `launch`: the launch
// prompt, which nobody waits the answer of.
struct Type {
  std::uint64_t id = 0;
  std::string text;
  std::optional<std::string> menu_close;
  TurnClock::time_point at;
  std::optional<Launch> launch = std::nullopt;
};
// The core's text left in the box under a dialog, now gone (the turn's
// `clear_box`): emptied if the box still holds it (and nothing else).
struct Clear {
  std::string text;
  TurnClock::time_point at;
};
// Keys the turn types itself (a message's submit keys once more).
struct Keys {
  std::string keys;
  TurnClock::time_point at;
};
// The API's interrupt.
struct Press {
  std::uint64_t id = 0;
  TurnClock::time_point at;
};
// A look at the screen (the turn's, with what the typing needs besides):
// `blank`: nothing is drawn at all; `own_screen`: on the program's own
// screen (its alternate screen, or the main one of a program that reads
// keys only once it drew there).
// `prompt_shown`: a screen its reader does not know shows the program's
// prompt (its prompt pattern matches, or it has none to tell otherwise).
struct Look {
  adapters::ScreenReading reading;
  TurnClock::time_point at;
  bool blank = false;
  bool own_screen = false;
  bool prompt_shown = false;
};
struct Tick {
  TurnClock::time_point at;
};
// The terminal refused the last keys written: it holds too much the
// program has not read (`backlog`), or the program is gone (`error`).
struct WriteRefused {
  TurnClock::time_point at;
  std::string error;
  bool backlog = false;
};
// The program's output ended: it is gone.
struct Ended {
  TurnClock::time_point at;
};
// The typing's own steps (never posted from outside): the request in
// progress is done and others wait, the first is taken (`Next`); a
// message's box is to be readied, as the screen the step before read shows
// it (`Ready`).
struct Next {
  TurnClock::time_point at;
};
struct Ready {
  TurnClock::time_point at;
  adapters::ScreenReading now;  // the screen the box is readied by
};
}  // namespace typing_event

using TypingEvent = std::variant<typing_event::Type, typing_event::Clear, typing_event::Keys, typing_event::Press,
                                 typing_event::Look, typing_event::Tick, typing_event::WriteRefused,
                                 typing_event::Ended, typing_event::Next, typing_event::Ready>;

namespace typing {
struct Free {};
struct Looking {
  typing_event::Type msg;
};
struct Loading {
  typing_event::Type msg;
  TurnClock::time_point until;
};
// The message's box, about to be readied (`Ready` decides how): never at
// rest.
struct Readying {
  typing_event::Type msg;
};
struct Resubmitting {
  typing_event::Type msg;
  TurnClock::time_point since, until;
};
struct Clearing {
  typing_event::Type msg;
  std::string ahead;
  std::string found;
  TurnClock::time_point since, until;
};
struct Pasting {
  typing_event::Type msg;
  std::string ahead;
  std::optional<std::string> awaited;
  bool queued = false;
  TurnClock::time_point since, until;
  bool shown = false;  // a look showed the box holding text, or a dialog
};
struct Settling {
  typing_event::Type msg;
  std::string ahead;
  TurnClock::time_point changed, until;
};
struct Closing {
  typing_event::Type msg;
  std::string ahead;
  TurnClock::time_point since, until;
  bool shown = false;
};
struct Releasing {
  TurnClock::time_point since, until;
};
struct ClearLooking {
  typing_event::Clear req;
};
struct PressLooking {
  typing_event::Press req;
};
struct AwaitingTurn {
  std::string turn_at_send;
  TurnClock::time_point until;
};
struct Pressing {
  std::optional<std::uint64_t> reply;  // the interrupt still to answer
  int n = 1;                           // presses so far
  int presses = 1;                     // a round's
  adapters::ScreenReading before;      // the screen as the press went in
  TurnClock::time_point since, until;
};
struct StopShowing {
  TurnClock::time_point since, until;
  bool stopped = false;  // the screen showed the stop
};
// An interrupt, answered, until the launch's turn shows.
struct LaunchAwaitingTurn {
  TurnClock::time_point until;
};
// The launch prompt, until the program is up to take it.
struct LaunchHeld {
  typing_event::Type msg;
  bool asking = false;  // a question stands
  bool told = false;    // its load time passed while it stood, logged
};
}  // namespace typing

using TypingPhase = std::variant<typing::Free, typing::Looking, typing::Loading, typing::Resubmitting, typing::Clearing,
                                 typing::Pasting, typing::Settling, typing::Closing, typing::Releasing,
                                 typing::ClearLooking, typing::PressLooking, typing::AwaitingTurn, typing::Pressing,
                                 typing::StopShowing, typing::LaunchHeld, typing::LaunchAwaitingTurn,
                                 typing::Readying>;

struct TypingState {
  TypingPhase phase;
  // Requests behind the one in progress, in order: rarely more than one or
  // two, and none for most of a session's life (a vector holds no memory
  // while empty, where a deque keeps a block of its own).
  std::vector<std::variant<typing_event::Type, typing_event::Clear, typing_event::Press>> waiting;
  // A look read the program past its start (any state but loading or
  // unknown): keys typed now reach it.
  bool drawn = false;
  // The last look showed nothing at all, on the program's own screen.
  bool blank = false;
  // A look showed something drawn (a start screen too): a blank screen
  // after it is one cleared to be drawn again.
  bool shown = false;
  bool own_screen = false;
  // The last look: a screen its reader does not know shows the prompt.
  bool prompt_shown = false;
  // The interrupt keys went in since the last message did: the next one
  // comes after a stop.
  bool pressed_since_sent = false;
};

// What the typing does, in order.
struct TypingAction {
  enum class Kind {
    write,     // the keys `text`
    paste,     // the message's text: in paste brackets where the program asked for them
    look_now,  // a fresh look at the screen
    note,      // a line `text` for the log: what a request waits for
    reply,     // answer request `id`: done, or refused with `error` (a `Conflict`; `invalid`: an invalid request)
    untyped,   // the launch prompt could not go in: the session is told `text` (`asking`: a question still stands)
  };
  Kind kind;
  std::string text;
  std::uint64_t id = 0;
  std::optional<std::string> error;
  bool invalid = false;
  bool asking = false;

  bool operator==(const TypingAction&) const = default;
};

// What one event did: the typing's actions, what the turn is told (a
// message sent, text left under a dialog, a message held, the interrupt's
// presses), and the rows that fired.
struct TypingResult {
  std::vector<TypingAction> actions;
  std::vector<TurnInput> turn;
  std::vector<std::string_view> rows;
};

TypingResult step_typing(TypingState& state, const TurnState& turn, const TypingKeys& keys, const TypingEvent& event);
std::optional<TurnClock::time_point> typing_deadline(const TypingState& state, const TurnState& turn);
// Whether a message is on its way into the program's box: the screen
// looked at for it, the box readied, its text going in, its submit keys
// still to come, or waiting behind the request in progress (the keys of
// the one before not shown taken yet). Not one held until the program is
// up.
bool message_going_in(const TypingState& state);

std::string_view typing_phase_name(const TypingPhase& phase);
std::vector<std::string_view> typing_row_names();
// What an invariant of `state` breaks, if one does (`step_typing` asserts
// none does once a step is over; tests check every state they step
// through).
std::optional<std::string_view> broken_typing_invariant(const TypingState& state);
// One event through the typing's `see` and its table, without the steps it
// then takes of itself (`Next`, `Ready`) and without the invariants'
// check: the rows' tests, row by row.
TypingResult typing_fire_once(TypingState& state, const TurnState& turn, const TypingKeys& keys,
                              const TypingEvent& event);
// The rows as they fit `event` in `state` and `turn`, once the typing's
// `see` took it (turn.h's `RowFit`), for the tests that hold each condition
// to a near miss.
std::vector<RowFit> typing_row_fits(TypingState state, const TurnState& turn, const TypingKeys& keys,
                                    const TypingEvent& event);

}  // namespace kelvo::agent
