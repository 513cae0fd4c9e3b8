// The turn of one terminal agent session: one state machine, fed every
// event that can start, hold or end a turn, that says what each event does
// to the turn and what the session is then told.
//
// Events come from the core (a launch with a prompt, a message typed by
// `input` or a comment, a message held until the program loaded), from the
// program's hooks (a prompt taken, a turn's end or failure), from its
// screen (each reading, and the deadlines the state asked for) and from its
// adapter, which translates what its program does with keys into generic
// events (`ProgramEvents`, program_events.h: a stop the program takes, a
// dialog declined or answered, a message typed in the terminal, what a stop
// does to the program's queue). Nothing here knows one program from another:
// the turn knows only what the program can report (`TurnTraits`).
//
// The state is one phase, a `std::variant` of per-phase structs holding only
// their own data, beside a few small records of what must outlive a phase,
// each with its own rule for when it clears:
//
//   Idle           no turn: at the prompt, loading, or never started one
//   Sent           a message went in at the prompt; its work not shown yet
//   Working        the turn works
//   Ending         the prompt came back after work (no hooks): told once it stands
//   Held           a hook ended a turn with a queued message to come
//   Asking         a dialog stands
//   Failing        a banner stands, told once it stood still
//   AwaitingWords  a failure drawn without words: the hook's are awaited
//   Ended          the program's output ended: nothing more is decided, but its exit
//
//   Seen    what the screen showed last (every look updates it first)
//   Told    what the user was told last: the banner and the message it
//           stood under, the dialog; a message going in clears the failure
//   News    whether a banner is news: a turn came in this run, a message or
//           work since the last banner
//   Owed    the ends the hook's reported prompts still owe, or that none will come
//   Queue   messages the program holds behind the turn at work
//   Asked   the messages the core sent into the last turn it began, and the turn's before
//   Left    the core's text left in the box under a dialog
//   Quiet   judging by quiet time, where the screen says nothing
//
// The transition table is code (turn.cpp), run by the core's one table
// engine (base/table.h): one named row per (phases, event, conditions) ->
// (target phase, actions), read top to bottom. Each event first goes
// through `see`, which keeps the records every event of its kind keeps up
// (what a look showed, a message gone in) and ends what the event ends of
// the phase before it (a banner that gave way is told); then the first row
// that takes it is applied, and no other. Each row names the phase it
// leaves the turn in, which the engine checks; every row has a test of its
// own (turn_rows_test.cpp) that checks its phase and its actions, with a
// near miss for each of its conditions.
//
// `step` is pure: it changes the state and gives the actions to take, in
// order, and `deadline` says when the state next wants a `Tick`: each timer
// is written once, read both by the row that keeps it and by `deadline`;
// when several are due, the first row takes the tick and the others the
// ticks right after. Nothing else decides a turn's end; `Turn`
// (turn_task.h) is the one task that owns the state, takes the events as
// messages and applies the actions.
//
// Thread safety: `step` and `deadline` are pure; `Turn` (turn_task.h) is
// the one task that owns a session's state and applies the actions.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/table.h"
#include "core/adapters/screen_reading.h"
#include "core/sessions/status_change.h"

namespace kelvo::agent {

using TurnClock = std::chrono::steady_clock;

// How long the prompt after work stands before the turn's end is told:
// long enough for a banner the program draws a moment after its stream
// broke, and for the prompt a program shows between a turn and the queued
// message's.
inline constexpr auto kTurnEndSettle = std::chrono::milliseconds(1500);
// How long a banner stands still before it is told: one drawn over two
// looks would otherwise be told cut short.
inline constexpr auto kBannerSettle = std::chrono::milliseconds(800);
// How long a stop key gets to show its effect: work still drawn after it
// means the program did not stop (OpenCode asks for a second Esc).
inline constexpr auto kStopShown = std::chrono::seconds(2);
// How long the work of a turn a hook ended may still be drawn, where the
// hooks report no prompts: Codex takes its working row off a moment after
// its notify program ran. Work drawn later is a turn's (one the user began
// in the terminal, say), as the program tells no prompt.
inline constexpr auto kEndShown = std::chrono::seconds(2);
// How long the last of the several stop keys a program needs gets to show
// the turn stopped: a loaded OpenCode drew its stop 3 s after the second
// Esc. The interrupt waits as long before it presses again.
inline constexpr auto kStopsShown = std::chrono::seconds(5);

// How long a message submitted once more may still stand in the box
// before it is told not taken: a loaded Claude Code (load about 50) took
// its first message 4.7 s after it was typed, and the user was told a
// failure that was none.
inline constexpr auto kSubmittedAgainWait = std::chrono::seconds(6);
// The error a message left standing in the program's box gives.
inline constexpr std::string_view kMessageNotTaken =
    "The agent did not take the message: it is still in its input box.";
// How long a message the program took may go without its turn showing:
// a loaded OpenCode drew nothing of its first turns for 7.6 s.
inline constexpr auto kTurnStartWait = std::chrono::minutes(2);
// The error of a message taken whose turn never showed.
inline constexpr std::string_view kTurnNotStarted =
    "The agent took the message but showed no work for it in two minutes.";
// The error of a failed turn whose words nobody gave: the banner had none
// the reader knows, and the hook's did not come.
inline constexpr std::string_view kTurnFailed = "The agent's turn failed.";
// How long a failure the screen showed without words waits for the hook's:
// the program runs its hook as it draws the failure, but the hook goes
// through a process and a request of its own, slow on a loaded machine.
inline constexpr auto kFailureWordsWait = std::chrono::seconds(5);

// What the agent can report: fixed for a session. (What its program does
// with keys and stops is its adapter's to translate: program_events.h.)
struct TurnTraits {
  bool hooks = false;         // reports its turns through hooks
  bool failure_hooks = false; // ... and a failed turn, with its words
  bool heuristics = false;    // judged by quiet time where its screen says nothing
  bool knows_prompt = false;  // has a reader of its own
  TurnClock::duration quiet = std::chrono::seconds(4);
  // Its hooks may miss a turn's end whatever the message: the prompt
  // standing after work tells it, where no hook did by then.
  bool hooks_may_miss_end = false;
};

// What a stop the program takes does to the messages queued behind the
// turn it stops.
enum class QueueAtStop {
  given_back,  // put back in its box (or dropped): none runs
  run,         // the next one runs as a turn of its own, at once
};

namespace turn_event {
// The program was started with a prompt: the first turn is under way.
struct Launched {};
// A look at the screen: `changed` when its text differs from the last.
// `answer_under_prompt`: the program draws the answer of a message it took
// under its prompt, with no working row (its adapter says so of a prompt
// that changed with the box empty).
struct Look {
  adapters::ScreenReading reading;
  bool changed = false;
  TurnClock::time_point at;
  bool answer_under_prompt = false;
};
// A deadline the state asked for passed. `prompt_shown`: the adapter's
// prompt pattern matches the screen (judged by quiet time).
struct Tick {
  TurnClock::time_point at;
  bool prompt_shown = false;
};
// The core typed a message and its submit keys; `queued` when the screen
// showed work as it began. `text`: the message, as typed.
struct Sent {
  bool queued = false;
  TurnClock::time_point at;
  // A command to the program ("/..."), which may draw no turn at all.
  bool command = false;
  std::string text;
  // The interrupt keys went in after the last message and before this
  // one, whether or not the screen showed the stop yet (a loaded program
  // draws it late).
  bool after_stop = false;
};
// The program takes a stop of the turn under way: its whole key sequence
// came (the user's keys in the terminal, or the API's interrupt).
// `shown_within`: how long the stop gets to show before work still drawn
// means the program did not stop; `queue`: what the stop does to the
// messages queued behind the turn.
struct StopAsked {
  TurnClock::time_point at;
  TurnClock::duration shown_within = kStopShown;
  QueueAtStop queue = QueueAtStop::given_back;
  bool working = false;  // the screen showed work as the stop came
};
// The user declined the dialog on screen (its cancel key, or Enter on its
// "no"): the turn that asked ends stopped. Not for the trust and sign-in
// questions, which are no turn's.
struct DialogDeclined {
  TurnClock::time_point at;
  QueueAtStop queue = QueueAtStop::given_back;
};
// Enter typed at the dialog (not into a box under it): it answered it.
struct DialogAnswered {};
// Enter typed in the terminal at the program's box: a message of the
// user's own.
struct MessageTyped {};
// Hook reports. `now`: the screen read as the hook came.
// `joins_queued`: the program answers the prompts queued behind a turn
// together, in one turn with one end (its adapter says so).
struct HookPrompt {
  bool joins_queued = false;
};
// `message`: the last message the turn it ends was given, as the program
// hands it to its hook (Codex's notification holds the turn's input
// messages), where it does: which turn's end it is.
// `message_going_in`: the core was typing a message as the hook came (the
// user sent it while the turn worked; its submit keys still to come).
struct HookStop {
  adapters::ScreenReading now;
  TurnClock::time_point at;
  std::optional<std::string> message;
  bool message_going_in = false;
};
struct HookFailure {
  std::string text;
  adapters::ScreenReading now;
  TurnClock::time_point at{};
};
struct HookEnded {};
// The program's own notice that it waits for the user (`text`: its words),
// which comes seconds after it drew the dialog, often after it was
// answered: a dialog the screen told in this turn is that notice's.
struct HookAsks {
  std::string text;
};
// The program's output ended (it exited): nothing its screen shows decides
// anything more.
struct Ended {};
// The program exited and the session still runs it (not let go on
// purpose, not archived): told once, with the error its last screen
// showed (`error`: "The agent exited (code N): ..."), or as the agent
// having stopped (`message`, for a code other than 0: "... Resume to
// continue."). Hooks that come after it change nothing.
struct Exited {
  std::optional<std::string> error;
  std::optional<std::string> message;
};
// The core holds a message until the program's loading screen goes
// (`held`), or no longer (`held` false: typed, or given up).
struct MessageHeld {
  bool held = true;
};
// A message refused because a dialog came up: `text`, typed before it
// came up (or found in the box as it did), stays in the program's box
// under the dialog, and shows again once the user answered it.
struct Refused {
  std::string text;
};
}  // namespace turn_event

using TurnEvent =
    std::variant<turn_event::Launched, turn_event::Look, turn_event::Tick, turn_event::Sent, turn_event::StopAsked,
                 turn_event::DialogDeclined, turn_event::DialogAnswered, turn_event::MessageTyped,
                 turn_event::HookPrompt, turn_event::HookStop, turn_event::HookFailure, turn_event::HookEnded,
                 turn_event::Ended, turn_event::Exited, turn_event::MessageHeld, turn_event::Refused,
                 turn_event::HookAsks>;

// One thing to do, in order. `if_changed`: only when the last `observe` or
// `report` before it changed the status.
struct TurnAction {
  enum class Kind {
    observe,           // Sessions::observe(signal, text when set)
    report,            // Sessions::report(signal, text when set)
    finished,          // announce "Finished — ready for review." (checkpoint "Agent turn finished")
    failed,            // announce the failure `text` (error notice)
    stopped,           // a stopped turn: checkpoint "Agent turn finished", nothing told
    turn_checkpoint,   // checkpoint "Agent turn finished" only
    quiet_checkpoint,  // checkpoint "Agent went quiet"
    question,          // the dialog's notice (`text`, else the one of its kind), while the session waits for the user
    exited,            // the program's exit: `text` its error (an error notice), or "The agent stopped."
    submit_again,      // the program's submit keys once more for the message standing in its box (`text`, as drawn)
    clear_box,         // the adapter's keys that empty the box, if it still holds `text` (`same_box_text`)
    log_unrecognised,  // the reader does not know the screen
    note,              // a line `text` for the log: what the user chose where the screen alone shows it
  };
  Kind kind;
  sessions::Signal signal = sessions::Signal::Output;
  std::optional<std::string> text;
  adapters::QuestionKind question = adapters::QuestionKind::other;
  bool if_changed = false;

  bool operator==(const TurnAction&) const = default;
};

// A stop of the turn under way, armed by `StopAsked` or `DialogDeclined`:
// the turn ends stopped (nothing told, no end owed) once the prompt shows,
// unless work still shows `shown_within` after it.
struct Stop {
  TurnClock::time_point at;
  TurnClock::duration shown_within = kStopShown;
};

namespace phase {
struct Idle {
  // A hook ended the turn while its work was still drawn, then: the
  // screen lags the hook.
  std::optional<TurnClock::time_point> ended_at_work;
  // A hook's stop ended the turn, where the hooks report prompts, then.
  std::optional<TurnClock::time_point> hook_ended;
  // The prompt standing told the end, the program's hooks having missed it
  // so far: one that reports it late is that same end.
  bool told_by_screen = false;
};
struct Sent {
  TurnClock::time_point since;
  bool prompt_held = false;                 // the prompt was read since
  int retyped = 0;                          // its submit keys typed again
  std::optional<std::string> turn_at_send;  // the last turn drawn when it went in
  bool command = false;                     // a command to the program
  std::optional<std::string> text;          // the message, when the core typed it
  std::optional<Stop> stop;
  bool launch = false;                      // the launch's turn (its prompt on the command line)
};
struct Working {
  bool worked = false;  // work showed (a hook's prompt begins it before)
  std::optional<Stop> stop;
  // A dialog of the turn was answered and no work showed since: the answer
  // may have been a "no" the program reports no end for.
  bool answered = false;
};
struct Ending {
  TurnClock::time_point since;
  std::optional<Stop> stop;
  std::string work_under;  // the message the turn's work stood under, when read
};
struct Held {
  TurnClock::time_point since;
  std::optional<Stop> stop;
  // The hook came while the turn's work was still drawn: the screen lags it.
  bool at_work = false;
};
struct Asking {
  bool in_turn = false;  // the dialog came in a turn that showed work
  std::optional<Stop> stop;
};
struct Failing {
  adapters::ScreenReading banner;  // the longest drawing of it so far
  adapters::ScreenState before = adapters::ScreenState::unknown;  // what stood above the box before it
};
struct AwaitingWords {
  TurnClock::time_point since;
};
struct Ended {
  bool exited = false;  // the exit was told: nothing more at all
};
}  // namespace phase

using TurnPhase = std::variant<phase::Idle, phase::Sent, phase::Working, phase::Ending, phase::Held,
                               phase::Asking, phase::Failing, phase::AwaitingWords, phase::Ended>;

// What the screen showed: every look updates it before any row.
struct Seen {
  adapters::ScreenReading last;
  TurnClock::time_point changed_at{};  // when the screen last changed
  // What the screen last showed above its box: a prompt look whose box
  // holds text (typed, not taken yet) changed only the box, and leaves it.
  adapters::ScreenState above_box = adapters::ScreenState::unknown;
  std::optional<std::string> turn_drawn;  // the last turn drawn ended (`last_turn`), as last read
  // The message the last work drawn stood under: kept over a screen half
  // drawn (read as loading; a program erasing its rows to draw them again
  // is looked at between), forgotten once the screen shows anything else.
  std::string work_under;
};

// What the user was told last. The banner and the message it stood under
// stay until another banner is told; the dialog until a reading that is
// none; the failure of the last message's turn until the next message.
struct Told {
  std::string error;
  std::string under;
  std::string dialog;
  bool dialog_answered = false;  // Enter answered it: other words are another dialog
  bool dialog_this_turn = false; // a dialog was told since the last message went in
  bool failure = false;          // the failure of the last message's turn was told
  bool by_banner = false;        // ... by its banner
  std::string hook_failure;      // ... by a hook, in these words
};

// Whether a banner now is news.
struct News {
  bool run_has_turn = false;  // a message of this run, or work, came
  bool asked = false;         // a message went in since the last banner
  bool worked = false;        // work showed since the last banner
  // The words of the message that went in since the last banner, where
  // the core typed it: a banner the reader sees standing under another
  // message is not this one's failure (a resumed conversation's, drawn
  // again as the program loads).
  std::optional<std::string> message;
};

// The ends the prompts the hooks reported still owe: none until a hook
// reports one (a program whose hooks report only ends), then one per
// prompt taken while an earlier one still owed its end, less each stop. A
// stop of the user's, a failure and the program's end forgive them all.
// `next_fresh`: the next prompt reported starts afresh, owing its own end
// only: a message went in at the prompt, or the turn before is over.
struct Owed {
  std::optional<int> count;
  bool next_fresh = true;
  bool reported() const { return count.has_value(); }
  bool owing() const { return count.value_or(0) > 0; }
};

// A message sent while a turn worked, followed until a look shows the
// program took it from its box.
struct AtWork {
  std::string text;
  TurnClock::time_point since;  // sent, or its submit keys typed again
  bool retyped = false;         // its submit keys typed again at work
  bool seen = false;            // a look saw it in the box since
};
// The messages the program holds behind the turn at work, their turns not
// begun. Cleared once the turn is over; a stop that gives them back clears
// it too; each queued turn that begins takes one.
struct Queue {
  int count = 0;
  std::optional<AtWork> at_work;
};

// The messages the core sent into the last turn it began at the prompt,
// and those it sent behind that turn since (`turn`); the same of the turn
// before (`before`). A hook's end that names a message of the turn before
// and none of the last turn's is the turn before's, come late. A turn the
// core did not begin (a launch's, a message typed in the terminal) leaves
// both empty: nothing is known of which turn a hook ends.
struct Asked {
  std::vector<std::string> turn;
  std::vector<std::string> before;
};

// Judging by quiet time where the screen says nothing.
struct Quiet {
  bool active = false;  // changed since the last quiet
  bool unrecognised_logged = false;
};

struct TurnState {
  TurnPhase phase;
  Seen seen;
  Told told;
  News news;
  Owed owed;
  Queue queue;
  Asked asked;
  // The core's text left in the box under a dialog (`Refused`), until the
  // box shows again or a message empties it.
  std::optional<std::string> left;
  Quiet quiet;
  // The core holds a message until the program loaded.
  bool message_held = false;
};

// The name of a state's phase, for logs and tests.
std::string_view phase_name(const TurnPhase& phase);

// What an invariant of `state` breaks, if one does (tests check every state
// they step through; `step` asserts it).
std::optional<std::string_view> broken_invariant(const TurnState& state);

// Whether the box's text is `text`, as the program draws it: spaces and
// line ends aside (a long message wraps over the box's rows).
bool same_box_text(std::string_view box, std::string_view text);

// The keys that submit the message standing in the box: an Enter the
// program took as a new line left an empty last row, which goes first.
std::string submit_standing(std::string_view box_text, std::string_view submit_keys);

// Whether the message sent was taken (the box emptied) and the program
// draws nothing of its turn yet: the last turn it shows ended is the one it
// showed when the message went in. Not for a turn the user stopped.
bool taken_not_begun(const TurnState& state);
// Whether the message sent at the prompt has shown nothing of its turn
// yet, taken or still in the box (`Sent`, not stopped, not a command, the
// last turn drawn as at the send known).
bool sent_not_begun(const TurnState& state);

// Whether the launch's turn (its prompt given on the program's command
// line) has shown nothing yet: `Sent` since the launch, not stopped.
bool launch_not_begun(const TurnState& state);

// Whether a turn works with no stop pending: after the interrupt keys, the
// program took the stop by running the prompts queued behind the stopped
// turn as a turn of their own (`QueueAtStop::run`), which goes on.
bool works_on_unstopped(const TurnState& state);

// What the box needs before a new message is typed into it, by the screen
// read right before and the message the turn still awaits the program's
// taking of (`awaited_message`, `awaited`): a box that
// holds that message gets its submit keys (it goes first, as the user sent
// it), whatever state the one reading tells (it may have caught a frame
// half redrawn), and is never cleared; a box that holds anything else is
// cleared (`clears`: the program has keys for it), as what it holds would
// go out glued to the new message.
enum class BoxFirst { nothing, submit_awaited, clear };
BoxFirst box_first(const adapters::ScreenReading& now, const std::optional<std::string>& awaited, bool clears);

// What goes out ahead of a message typed behind the one the turn awaits
// (`awaited`), by the box read once the text went in (`after`), where
// `ahead` is what was thought before (the awaited message, still standing
// after its submit keys went in again; or nothing): a box showing the two,
// they go out as one; one showing the text alone, the awaited message went
// first (its keys read late); a box not showing the text, as thought.
std::string message_ahead(const adapters::ScreenReading& after, const std::optional<std::string>& awaited,
                          std::string_view text, std::string ahead);

// The message the turn still awaits the program's taking of, for
// `box_first`: the one sent while the turn worked (`Queue::at_work`), else
// the one sent at the prompt while its turn is `Sent` (no work seen yet, not
// stopped: an Enter a busy program took as a new line leaves it in the box
// until the sent checks type its keys again). A message the program put
// back in its box after a stop is none of these.
std::optional<std::string> awaited_message(const TurnState& state);

// What one event did: the actions to take, in order, and the rows that
// fired (by name, in order).
struct StepResult {
  std::vector<TurnAction> actions;
  std::vector<std::string_view> rows;
};
// What an event does to the state, and the actions it gives.
StepResult step(TurnState& state, const TurnTraits& traits, const TurnEvent& event);
// When the state next wants a `Tick`, if ever.
std::optional<TurnClock::time_point> deadline(const TurnState& state, const TurnTraits& traits);

// The transition table, for its tests: each row's name, in order.
std::vector<std::string_view> turn_row_names();

// How each row of the table fits an event (base/table.h), for the tests
// that hold each condition of each row to a near miss.
using RowFit = table::Fit;
// The rows as they fit `event` in `state`, once `see` took it.
std::vector<RowFit> turn_row_fits(TurnState state, const TurnTraits& traits, const TurnEvent& event);

}  // namespace kelvo::agent
