// The turn of one terminal agent session: one state, fed every event that
// can start, hold or end a turn, and one transition function that says what
// each event does to it and what the session is then told.
//
// Events come from the core (a launch with a prompt, a message typed by
// `input` or a comment, keys typed on the terminal socket, `interrupt`),
// from the program's hooks (a prompt taken, a turn's end or failure) and
// from its screen (each reading, and the deadlines the state asked for: a
// banner standing still, a prompt standing after work, the quiet time).
// `step` is pure: it changes the state and gives the actions to take, in
// order, and `deadline` says when the state next wants a `Tick`. Nothing
// else decides a turn's end; `Turn` (turn_task.h) is the one task that
// owns the state, takes the events as messages and applies the actions.
//
// The transition table (phase, event → phase: actions). "observe X" goes
// through `Sessions::observe`; "→ if changed" actions run only when that
// changed the status. S = settle (`kTurnEndSettle`), Q = the adapter's
// quiet time, B = `kBannerSettle`, E = `kEndShown`.
//
//   any        Look working        → working: observe ScreenWorking
//   any        Look question       → asking: observe Question; the dialog's
//                                    notice unless this dialog was told and
//                                    nothing else was read since (once
//                                    Enter answered it, one of its title
//                                    is another only when the dialog's own
//                                    words differ from the last read)
//   any        Look error          → failing (banner pending; a longer
//                                    redraw replaces it, a cut one not)
//   failing    B after the banner  → idle: observe ScreenError + error
//                                    notice once per turn; nothing for a
//                                    banner standing before any message of
//                                    this run (an old one) or told already
//                                    (its words, under the same message,
//                                    standing since: a prompt look whose
//                                    box holds text, as a message or a
//                                    command is typed under the banner,
//                                    changed only the box; or read again
//                                    after another banner, or after
//                                    anything where the reader says which
//                                    message it stands under)
//   failing    Look working        → working (the banner was no end)
//   failing    B after a banner    → failure hooks: idle, observe
//              without words         ScreenPrompt, the hook's words
//                                    awaited (W); others: observe
//                                    ScreenError + error notice, both
//                                    `kTurnFailed`; told already: nothing
//   words      HookFailure         → as any HookFailure: its words told
//   awaited
//   words      W passed, HookStop, → observe ScreenError + error notice
//   awaited    Sent, HookPrompt      `kTurnFailed` (before what the event
//                                    does); the hook's words coming later
//                                    replace the error, with no notice
//   words      Look working        → working, no words awaited (the
//   awaited                          banner was no end)
//   idle       Launched / Sent     → sent (the box seen holding the
//                                    message already: its time runs from
//                                    the send, with no look needed); a
//                                    Sent at the prompt ends A (the
//                                    message went out ahead of this one,
//                                    or was taken unseen)
//   working    Sent                → working, queued + 1; the message is
//                                    awaited (A) until a look shows the
//                                    box without it after one showed it
//                                    (taken; an empty box before is the
//                                    program not yet reading the keys)
//   stop armed Sent                → as above, and the stopped turn owes
//                                    no stop (it reports none): the next
//                                    prompt's stop is its own
//   sent (not  Sent, the box       → (typing) the submit keys of the
//   stopped)   holding the message     message sent first (a new line the
//              sent at the prompt      box took removed first), never the
//                                      clear keys: `awaited_message`; as
//                                      for A
//   sent, no   Look working, box   → working, queued + 1: the message sent
//   hooks      holding the message   at the prompt is awaited as one sent
//              sent at the prompt    at work (A), from its send (the
//                                    program, busy with the one before,
//                                    took its Enter as a new line)
//   working, A Look/Tick, box       → the submit keys again once (a new
//              holding it S after      line the box took removed first);
//              the send                then it waits for the prompt
//   any turn,  Look prompt, box     → sent, queued - 1: the submit keys
//   A          holding it            again, as a turn of its own (the
//                                    program's queue would have run it);
//                                    the turn before (ended or stopped)
//                                    tells nothing of its own
//   sent       Look prompt         → sent (the program draws the message a
//                                    moment before it works)
//   sent       Look prompt, box    → sent, observe ScreenWorking: the
//              empty, changed, no    message taken, its answer drawn
//              stop armed, no        under the prompt with no working
//              command, no hooks     row; Q after the last change ends it
//   sent       Look error, box     → sent (an earlier turn's banner
//              holding               above the message still in the box)
//   sent       Look prompt, box    → sent, observe ScreenWorking: the
//              empty, the last turn  message taken, its turn not begun
//              drawn as at the send  (OpenCode draws nothing of it until
//              (`turn_drawn`), no    it starts); Q does not end it:
//              stop armed, no        `kTurnStartWait` after the send →
//              command               idle: observe ScreenError + error
//                                    notice `kTurnNotStarted`
//   sent       Look error: the     → sent, as at the prompt (the box
//              banner told, under    emptied under it: the message taken,
//              its message           not drawn yet)
//   sent       Q at the prompt     → idle: a turn over before a look saw
//                                    it (finished: observe TurnFinished,
//                                    the error before cleared; stopped:
//                                    observe ScreenPrompt, nothing); box
//                                    still holding the message (under a
//                                    banner too): S after, the submit
//                                    keys again once, then "not taken"
//                                    (`kSubmittedAgainWait` after)
//   working    Look prompt         → hooks: idle, observe ScreenPrompt
//                                    (their turn end is the hook's);
//                                    without: ending; a prompt reported
//                                    and its stop owed: working, until
//                                    the hook's stop, or Q at the prompt
//                                    → idle, observe ScreenPrompt
//   ending     S at the prompt     → idle: observe ScreenPrompt → if
//                                    changed "Finished"
//   ending     Look error          → failing (one error, no "Finished")
//   ending     Look working        → working (a queued turn)
//   any turn   Look prompt, stop   → idle: stopped, nothing told; queued
//              armed                 and owed turns dropped; a program that
//                                    runs the queued message at the stop,
//                                    its box not holding it: → sent, the
//                                    session still working (that message's
//                                    turn, told as one sent at the prompt)
//   working    Keys Esc/Ctrl-C     → stop armed once the presses the
//                                    program needs came; disarmed when
//                                    work still shows `kStopShown` later
//                                    (`kStopsShown` after the last of
//                                    several presses)
//   stop armed Keys Enter, a       → the stop is over and owes nothing:
//   prompt owed  (not at a dialog)   a message of its own
//   asking     Keys Esc/Ctrl-C,    → stop armed (the "no" ends the turn)
//              Interrupt
//   working    Interrupt           → stop armed (from the reading the
//                                    interrupt took, not the last look),
//                                    disarmed as for the keys
//   any        HookPrompt          → working: report TurnStarted; owed + 1
//                                    while in a turn, else 1; a queued
//                                    message is taken
//   any        HookStop            → owed - 1; none left: question on
//                                    screen → asking (nothing); queued →
//                                    held, queued - 1; else idle: report
//                                    TurnFinished + "Finished" (stopped:
//                                    nothing told); work still drawn
//                                    as it came → ended at work
//   idle,      Look working        → idle: nothing (the ended turn's last
//   ended at                         frames, drawn until the hook returns;
//   work                             where no prompt is reported, only
//                                    within E of the stop: later work is a
//                                    turn's)
//   ended at   Look not working,   → no longer ended at work
//   work       Keys with Enter
//                                    prompts reported: the hook ended it
//                                    (its time)
//   idle, the  Look working within → idle: nothing (the screen lagging the
//   hook ended   S of the stop, no     hooks, or the work drawn again while
//                message since          the hook runs, after a prompt)
//   held       Look working        → working (the queued turn)
//   held       S at the prompt     → idle: observe ScreenPrompt → if
//                                    changed "Finished"
//   any        HookFailure         → idle: report TurnFinished with the
//                                    failure + its notice unless told;
//                                    work still drawn as it came, prompts
//                                    reported → ended at work
//   any        Ended               → ended: nothing more
//   any        MessageHeld         → a message held: the core waits for the
//                                    program's loading screen to go before
//                                    it types one; the prompt the program
//                                    shows meanwhile tells nothing (idle
//                                    phase, the status as it was: the
//                                    message is on its way); Sent ends it
//   idle,      MessageHeld{false}  → no longer held, the message not typed
//   held         (given up)          (a dialog came, the program quit):
//                                    at the prompt, observe ScreenPrompt
//   any        Refused             → the core's text left in the box under
//                                    the dialog is remembered
//   any, text  Look prompt/working → the box holds that text (whatever its
//   left         after the dialog    spaces and wrapping): clear it; else
//                                    (empty, or the user's own): forgotten
//   any, text  Sent                → forgotten (the box was cleared first)
//   left
// Without a reader (`unknown` readings): a change is `Output` (running),
// the quiet time `Quiet` or `QuietAsking`, with checkpoint "Agent went
// quiet". A program with a reader, `sent` a command, drawing a screen its
// reader does not know (its goodbye as it exits): no `Output`, the quiet
// time as above.
//
// Thread safety: `step` and `deadline` are pure; `Turn` (turn_task.h) is
// the one task that owns a session's state and applies the actions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

enum class TurnPhase {
  idle,     // no turn: at the prompt, loading, or never started one
  sent,     // a message went in at the prompt; its work not yet shown
  working,  // the turn works
  ending,   // the prompt came back after work (no hooks): told once it stands
  held,     // a hook ended a turn with a queued message to come
  asking,   // a dialog stands
  failing,  // a banner stands, told once it stood still
  ended,    // the program's output ended: nothing more is decided here
};

// What the agent does: fixed for a session.
struct TurnTraits {
  bool hooks = false;         // reports its turns through hooks
  bool failure_hooks = false; // ... and a failed turn, with its words
  bool heuristics = false;    // judged by quiet time where its screen says nothing
  bool knows_prompt = false;  // has a reader of its own
  int stop_presses = 1;       // stop keys the program needs to stop a turn
  bool stop_runs_queued = false;  // a stop leaves queued messages to run, not back in the box
  TurnClock::duration quiet = std::chrono::seconds(4);
  std::string submit_keys = "\r";
};

namespace turn_event {
// The program was started with a prompt: the first turn is under way.
struct Launched {};
// A look at the screen: `changed` when its text differs from the last.
struct Look {
  adapters::ScreenReading reading;
  bool changed = false;
  TurnClock::time_point at;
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
};
// Keys the user typed in the terminal.
struct Keys {
  std::string keys;
  TurnClock::time_point at;
};
// The API's interrupt, about to press the keys; `now`: the screen read
// right before.
struct Interrupt {
  adapters::ScreenReading now;
  TurnClock::time_point at;
};
// Hook reports. `now` for a stop: the screen read as it came.
// `working`: the session's status as the prompt came (a message sent
// while a turn works is queued behind it).
struct HookPrompt {
  bool working = false;
};
struct HookStop {
  adapters::ScreenReading now;
  TurnClock::time_point at;
};
struct HookFailure {
  std::string text;
  bool told = false;  // the session ended a turn with it already
  adapters::ScreenReading now;  // the screen read as it came
  TurnClock::time_point at{};
};
struct HookEnded {};
// The program's output ended (it exited).
struct Ended {};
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

using TurnEvent = std::variant<turn_event::Launched, turn_event::Look, turn_event::Tick, turn_event::Sent,
                               turn_event::Keys, turn_event::Interrupt, turn_event::HookPrompt, turn_event::HookStop,
                               turn_event::HookFailure, turn_event::HookEnded, turn_event::Ended,
                               turn_event::MessageHeld, turn_event::Refused>;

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
    question,          // the dialog's notice, while the session waits for the user
    type_keys,         // write `text` to the terminal
    clear_box,         // the adapter's keys that empty the box, if it still holds `text` (`same_box_text`)
    log_unrecognised,  // the reader does not know the screen
  };
  Kind kind;
  sessions::Signal signal = sessions::Signal::Output;
  std::optional<std::string> text;
  adapters::QuestionKind question = adapters::QuestionKind::other;
  bool if_changed = false;

  bool operator==(const TurnAction&) const = default;
};

struct TurnState {
  TurnPhase phase = TurnPhase::idle;
  adapters::ScreenReading last;             // the last reading
  TurnClock::time_point changed_at{};       // when the screen last changed
  TurnClock::time_point since{};            // when `sent`, `ending` or `held` began
  int queued = 0;                           // messages sent at work, their turns not begun
  int owed = -1;                            // turns the hook's prompts owe an end; -1: no prompt reported
  bool in_turn = false;                     // work showed since the last prompt or banner
  bool prompt_held = false;                 // `sent`: the prompt was read since
  int retyped = 0;                          // `sent`: submit keys typed again
  std::optional<std::string> turn_drawn;    // the last turn drawn ended (`last_turn`), as last read
  std::optional<std::string> turn_at_send;  // `sent`: ... when the message went in
  bool sent_command = false;                // `sent`: the message is a command to the program
  int stop_presses = 0;                     // stop keys typed in a row
  TurnClock::time_point stop_at{};          // the last of them
  bool stop = false;                        // the turn under way was told to stop
  bool run_has_turn = false;                // a message of this run, or work, came: banners are news
  bool asked = false;                       // a message went in since the last banner
  bool worked = false;                      // work showed since the last banner
  bool failure_told = false;                // the failure of the last message's turn was told
  bool banner_told = false;                 // ... by its banner
  std::string told_dialog;                  // the dialog last told, until another reading
  bool dialog_answered = false;             // Enter was typed at it (not into a box under it):
                                            // other words are another dialog
  std::string told_error;                   // the banner last told
  std::string told_under;                   // ... and the message it stood under
  std::optional<adapters::ScreenReading> banner;  // read, told once it stands still
  adapters::ScreenState before_banner = adapters::ScreenState::unknown;
  // What the screen last showed above its box: a prompt look whose box
  // holds text (typed, not taken yet) changed only the box, and leaves it.
  adapters::ScreenState above_box = adapters::ScreenState::unknown;
  bool active = false;                      // judged by quiet time: changed since the last quiet
  bool unrecognised_logged = false;
  std::optional<TurnClock::time_point> ended_at_work;  // a hook ended the turn while its work was still drawn
  std::optional<TurnClock::time_point> hook_ended;  // a hook's stop ended the turn (prompts reported), at
  std::optional<std::string> left;          // the core's text left in the box under a dialog (`Refused`)
  std::optional<TurnClock::time_point> words_awaited;  // a failure read without words: the hook's awaited since
  std::optional<std::string> at_work;       // a message sent while the turn worked, not yet seen taken
  TurnClock::time_point at_work_since{};    // ... when it was sent, or its submit keys typed again
  bool at_work_retyped = false;             // ... its submit keys typed again at work
  bool at_work_seen = false;                // ... a look saw it in the box since
  std::optional<std::string> at_prompt;     // `sent`: the message sent at the prompt
  bool message_held = false;                // the core holds a message until the program loaded
};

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
// yet, taken or still in the box (`sent`, not stopped, not a command, the
// last turn drawn as at the send known).
bool sent_not_begun(const TurnState& state);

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
// `box_first`: the one sent while the turn worked (`at_work`), else the one
// sent at the prompt while its turn is `sent` (no work seen yet, not
// stopped: an Enter a busy program took as a new line leaves it in the box
// until the sent checks type its keys again). A message the program put
// back in its box after a stop is none of these.
std::optional<std::string> awaited_message(const TurnState& state);

// What an event does to the state, and the actions it gives.
std::vector<TurnAction> step(TurnState& state, const TurnTraits& traits, const TurnEvent& event);
// When the state next wants a `Tick`, if ever.
std::optional<TurnClock::time_point> deadline(const TurnState& state, const TurnTraits& traits);

}  // namespace kelvo::agent
