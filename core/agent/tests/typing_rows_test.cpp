// Each row of the typing's transition table, on its own, as the turn's:
// a state and an event that fire it (and the phase it leaves), and for a
// row with a guard or a phase of its own its near miss, which must not.
// Driven from the table's own rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/typing.h"
#include "core/agent/tests/row_cases.h"

namespace kelvo::agent {
// (Its own namespace: the test files of a binary are compiled as one.)
namespace typing_test {
namespace {

using namespace std::chrono_literals;
using adapters::BoxState;
using adapters::QuestionKind;
using adapters::ScreenReading;
using adapters::ScreenState;
using Time = TurnClock::time_point;

// An hour past the clock's zero, so the looks that some cases date before t0, at t0 - 1s or t0 -
// 50ms, still lie after a default-constructed time point. The request helpers below date their
// requests at t0.
const Time t0 = Time{} + 1h;

// Starts from a default ScreenReading, so the kind of question, the last turn and the `what` text
// keep their defaults unless a helper or a case sets them. The box is empty unless told otherwise.
ScreenReading reading(ScreenState state, BoxState box = BoxState::empty, std::string text = {}) {
  ScreenReading r;
  r.state = state;
  r.box = box;
  r.box_text = std::move(text);
  return r;
}
// The state defaults to the prompt, but some near misses pass another one: the row that empties
// the box of "Hi" must not fire on an error screen, and a stopped message counts as back in the
// box at the prompt, not while work still shows.
ScreenReading holding(std::string text, ScreenState state = ScreenState::prompt) {
  return reading(state, BoxState::holds, std::move(text));
}
// `what` tells two working screens apart. The pressing cases change it from "esc to interrupt" to
// "esc again to interrupt" and expect that change, with work still on the screen, to count as the
// press taken.
ScreenReading working(std::string what = {}) {
  ScreenReading r = reading(ScreenState::working);
  r.what = std::move(what);
  return r;
}
// last_turn is matched with the turn_at_send of a sent message: if the message went in at "Turn 1"
// and the prompt still shows "Turn 1", its own turn has not shown yet.
ScreenReading prompt_after(std::string last_turn) {
  ScreenReading r = reading(ScreenState::prompt);
  r.last_turn = std::move(last_turn);
  return r;
}

// The default time, t0 + 1s, is after the requests made at t0, so the look counts as an answer to
// them; cases for stale looks pass a time before t0. `blank` fills two fields at once, nothing
// drawn and the program on its own screen, so a look made here cannot be blank off that screen.
// Cases that need this set the typing's state through blank(false). prompt_shown keeps its
// default, and a test that needs it sets it by hand.
typing_event::Look look(ScreenReading r, Time at = t0 + 1s, bool blank = false) {
  return {std::move(r), at, blank, blank};
}

// Takes the time since t0, not since the last event: tick(2700ms) followed by tick(2800ms) moves
// the clock on by 100 ms.
typing_event::Tick tick(TurnClock::duration after) { return {t0 + after}; }
// Id 1 is the one the expected replies to a message name, and it keeps the message apart from the
// launch prompt, which has id 0. With menu_close left out, the pasted text goes straight on to its
// submit keys.
typing_event::Type message(std::string text = "Hi", std::optional<std::string> menu_close = std::nullopt) {
  return {1, std::move(text), std::move(menu_close), t0};
}

// The launch prompt, the program given 30 s to come up.
typing_event::Type launch(std::string text = "Do it") {
  // The two launch values belong together: 30s is how long the program may take to load, t0 + 30s
  // is when that time ends. The length is kept beside the end because an answered question starts
  // it anew: with the answer seen at t0 + 1s, the end moves to t0 + 31s.
  return {0, std::move(text), std::nullopt, t0, typing_event::Launch{30s, t0 + 30s}};
}
// Built around launch(), so a tick at 29s comes before the end of its load time and one at 31s
// after it. `asking` says whether a question stands, and that turns the late tick from the last
// try into a mere note.
typing::LaunchHeld held(bool asking = false) { return typing::LaunchHeld{launch(), asking}; }
// The turn read the prompt, the screen still since `still`.
auto at_prompt_since(Time still) {
  // Returned as a closure so that it can stand as a case's `given`. Both fields are needed: the
  // held launch prompt goes in when the last reading is the prompt and the screen has been
  // unchanged for long enough. Still since t0 + 1s, a tick at 2s has a second of quiet and fires;
  // one at 1200ms has 200 ms and does not.
  return [still](TypingState&, TurnState& turn) {
    turn.seen.last = reading(ScreenState::prompt);
    turn.seen.changed_at = still;
  };
}

// A program that has the keys for emptying its box, for stopping a turn and for cancelling a
// question, with two interrupt presses to a round. Near misses that hand in a plain TypingKeys{}
// instead show that a row depends on such a key being there.
const TypingKeys kKeys{.clear_box = "\x15", .interrupt = "\x1b", .presses = 2, .cancel_question = "\x1b"};
// A program that drops a message submitted before the turn of the one it
// took shows.
const TypingKeys kWaitsForTurn{
    .clear_box = "\x15", .interrupt = "\x1b", .presses = 2, .cancel_question = "\x1b", .waits_for_turn = true};

// One run of the table: the phase the typing is in, the event, what else holds beforehand, and the
// program's keys. `given` changes both states after they are built and before the event is fired.
// It may be empty, and calling an empty std::function throws, so code that runs an Example has to
// test it first.
struct Example {
  TypingPhase phase;
  TypingEvent event;
  std::function<void(TypingState&, TurnState&)> given = {};
  TypingKeys keys = kKeys;
};
using Kind = TypingAction::Kind;
// The builders from here to untyped() name the fields their kind uses and leave the rest at their
// defaults, so a case can write its expected actions as plain values.
TypingAction write_of(std::string keys) { return {.kind = Kind::write, .text = std::move(keys)}; }
TypingAction paste_of(std::string text) { return {.kind = Kind::paste, .text = std::move(text)}; }
TypingAction look_now() { return {.kind = Kind::look_now}; }
TypingAction note_of(std::string text) { return {.kind = Kind::note, .text = std::move(text)}; }
// Without an error the reply is a success; with one it is a refusal that carries the text. The id
// says which request is answered, so a case with two requests in play can tell whose reply it
// expects.
TypingAction reply_to(std::uint64_t id, std::optional<std::string> error = std::nullopt) {
  return {.kind = Kind::reply, .id = id, .error = std::move(error)};
}
// `asking` goes beside the text: the session hears that the prompt was not typed, and also whether
// the program's question still stands. An overload further down takes a TypingResult and looks for
// such an action instead of making one.
TypingAction untyped(std::string text, bool asking = false) {
  return {.kind = Kind::untyped, .text = std::move(text), .asking = asking};
}
// The cases fill these fields by position, so their order matters; a case stops at the last field
// it needs and the defaults cover the rest. `row` is the name in the table's own words, the same
// string that a TypingResult reports in its rows.
struct RowCase {
  std::string_view row;
  Example hit;
  // The row that readies the box leaves "readying", for example, although step_typing() goes
  // straight on to "pasting" in the same step. The cases run through typing_fire_once(), so they
  // see the phase in between.
  std::string_view then;  // the phase the row leaves, before the typing's own steps
  // Usually the hit with one condition changed, such as a look dated before the keys or a tick too
  // early, so that a row firing here points at the condition it no longer tests.
  std::optional<Example> miss = std::nullopt;
  // In the order the typing gives them: the submit cases list the write first and the reply after
  // it. Rows that merely hold a request or wait leave this empty.
  std::vector<TypingAction> does = {};
  std::vector<Example> more = {};  // further near misses
  // What the hit leaves in the records the row moves, and tells the turn.
  std::function<void(const TypingState&, const TypingResult&)> holds = [](const TypingState&, const TypingResult&) {};
  // Puts `miss` ahead of `more` and works on a copy, so the case itself stays as it is. The result
  // is empty when a case has neither, as for the row that pastes the text.
  std::vector<Example> misses() const {
    std::vector<Example> all = more;
    if (miss) all.insert(all.begin(), *miss);
    return all;
  }
};

// The turn last read `r`.
auto last(ScreenReading r) {
  // A tick brings no reading with it, so rows fired by time judge the last one the turn read, and
  // this supplies it. The lambda is not mutable, so `r` is copied out rather than moved and the
  // same Example can be run several times.
  return [r = std::move(r)](TypingState&, TurnState& turn) { turn.seen.last = r; };
}
// The last look showed nothing at all, on the program's own screen or not.
auto blank(bool own) {
  // `shown` stays false, so this is a program that has drawn nothing so far. After the wait, a
  // blank on its own screen gets the message refused as nothing drawn, while the same blank off
  // that screen lets the message go in.
  return [own](TypingState& t, TurnState&) {
    t.blank = true;
    t.own_screen = own;
  };
}
// The screen blank again after it showed something (cleared to be drawn
// anew).
auto cleared() {
  // `shown` sets this apart from blank(): the refusal after the wait is then kStillLoading and not
  // kNothingDrawn. With `shown` set and `blank` not, something is still on the screen, and the row
  // for a cleared screen must not fire.
  return [](TypingState& t, TurnState&) {
    t.blank = true;
    t.shown = true;
  };
}
// A message sent at the prompt whose turn shows nothing yet; the turn
// read the prompt with the last turn as at the send, where that is known.
auto sent_at_prompt(std::string text, std::optional<std::string> turn_at_send = std::nullopt) {
  // The two forms give the two sides of one condition. With turn_at_send, the last reading shows
  // that same turn, so the message's own is known not to have appeared, and rows refuse or wait.
  // Without it nothing is known, and those rows must not fire. `text` counts as well: a box that
  // holds exactly this text holds the awaited message, and any other text is emptied first.
  return [text = std::move(text), turn_at_send = std::move(turn_at_send)](TypingState&, TurnState& turn) {
    turn.phase = phase::Sent{.since = t0, .turn_at_send = turn_at_send, .text = text};
    if (turn_at_send) turn.seen.last = prompt_after(*turn_at_send);
  };
}
// A request waiting behind the one in progress.
template <class R>
auto waiting(R request) {
  // The lambda is const, so the request is copied at each call and the Example can be run again.
  // It is appended, so a queue built from two of these keeps their order.
  return [request = std::move(request)](TypingState& t, TurnState&) { t.waiting.emplace_back(request); };
}
// Both of two givens.
template <class A, class B>
auto both(A a, B b) {
  // Runs `a` before `b`, so where both set the same field, `b` wins. Example::given has room for a
  // single function, and the case about pressing again needs two facts: work was last seen, and a
  // message is waiting, which rules out another round.
  return [a = std::move(a), b = std::move(b)](TypingState& t, TurnState& turn) {
    a(t, turn);
    b(t, turn);
  };
}

// The program was started with its prompt on its command line, and shows
// nothing of that turn yet; the turn last read `r`.
auto launched(ScreenReading r = reading(ScreenState::loading)) {
  // The `launch` flag picks the launch's own rows over those of sent_at_prompt(): a message is
  // refused with kLaunchTurnNotShown, and an interrupt goes to "launch awaiting turn". The time
  // and text of the send are left at their defaults.
  return [r = std::move(r)](TypingState&, TurnState& turn) {
    turn.phase = phase::Sent{.launch = true};
    turn.seen.last = r;
  };
}
// The launch prompt at its last try.
typing_event::Type last_try() {
  // last_try ends the holding. Before it, a screen that is still blank or loading puts the launch
  // prompt back in "launch held"; with it set, those rows no longer fire. `msg.launch` can be
  // dereferenced because launch() fills it, which message() does not.
  typing_event::Type msg = launch();
  msg.launch->last_try = true;
  return msg;
}

// Builds the list anew at each call, so the tests share no state through it. The order follows a
// request on its way: taken or queued, held or looked at, loading, its box readied, pasted,
// submitted, and then the interrupts. Many rows come in pairs for one situation, a message being
// refused with a reply where the launch prompt is held again, and the near miss of one is often
// the hit of the other.
std::vector<RowCase> cases() {
  using P = ScreenState;
  // The text went in at t0 and has until t0 + kTextShown to appear. The submit keys keep a
  // distance from it: a look at t0 + 200ms that shows the text lets them go, and one at t0 + 50ms
  // is too early, which the pasting near misses use.
  const typing::Pasting pasting{message(), {}, std::nullopt, false, t0, t0 + kTextShown};
  typing::Pasting menu = pasting;
  // Having a menu_close sends the pasted text to "settling" instead of straight to "releasing".
  menu.msg.menu_close = "\x1b";
  typing::Pasting launch_pasting = pasting;
  // The same phase and times with the launch prompt in place of the message, so the two differ in
  // nothing else: a dialog gets the message refused but puts this one back in "launch held".
  launch_pasting.msg = launch();
  // The kind of question is left at its default. The press cases build one of kind trust beside
  // it, which the cancel row must not take.
  const auto question = reading(P::question);
  const std::string not_typed_asking = launch_prompt_not_typed(kAgentAsking);
  return {
      {"request: a message while an interrupt waits for a turn to show, refused",
       {typing::AwaitingTurn{"Turn 1", t0 + 20s}, message()}, "awaiting turn",
       Example{typing::Pressing{std::nullopt, 1, 1, working(), t0, t0 + 2s}, message()},
       {reply_to(1, std::string(kStopPending))}},
      {"request: an interrupt while one waits for a turn to show, answered",
       {typing::LaunchAwaitingTurn{t0 + 60s}, typing_event::Press{2, t0}}, "launch awaiting turn",
       Example{typing::Pressing{std::nullopt, 1, 1, working(), t0, t0 + 2s}, typing_event::Press{2, t0}},
       {reply_to(2)}},
      {"request: behind the one in progress, it waits its turn", {typing::Looking{message()}, message()}, "looking",
       Example{typing::Free{}, message()}, {},
       {}, [](const TypingState& t, const TypingResult&) { EXPECT_EQ(t.waiting.size(), 1u); }},
      {"keys: the turn's own keys, nothing being typed", {typing::Free{}, typing_event::Keys{"\r", t0}}, "free",
       Example{typing::Looking{message()}, typing_event::Keys{"\r", t0}}, {write_of("\r")}},
      {"keys: the turn's own keys while a message is typed, left to it",
       {typing::Looking{message()}, typing_event::Keys{"\r", t0}}, "looking"},
      {"request: text left under a dialog, the box looked at afresh", {typing::Free{}, typing_event::Clear{"Hi", t0}},
       "clear looking", std::nullopt, {look_now()}},
      {"request: a message, the screen looked at afresh", {typing::Free{}, message()}, "looking", std::nullopt,
       {look_now()}},
      {"request: an interrupt, the screen looked at afresh", {typing::Free{}, typing_event::Press{1, t0}},
       "press looking", std::nullopt, {look_now()}},
      {"launch held: an interrupt drops it, the session told, nothing pressed", {held(), typing_event::Press{2, t0}},
       "free", Example{typing::Looking{launch()}, typing_event::Press{2, t0}},
       {reply_to(2), untyped(launch_prompt_not_typed(kStoppedBeforeTyped))}, {},
       [](const TypingState&, const TypingResult& r) { EXPECT_EQ(r.turn.size(), 1u); }},
      {"launch held: a message while a question stands, refused", {held(true), message()}, "launch held",
       Example{held(), message()}, {reply_to(1, std::string(kAgentAsking))}},
      {"request: the launch prompt, held until the program is up", {typing::Free{}, launch()}, "launch held",
       Example{typing::Free{}, message()}},
      {"refused: the terminal took no keys, the request in progress refused",
       {pasting, typing_event::WriteRefused{t0, "", true}}, "free",
       Example{typing::Free{}, typing_event::WriteRefused{t0, "", true}},
       {reply_to(1, std::string(kAgentNotReading))}},

      {"next: a message waiting, the screen looked at afresh",
       {typing::Free{}, typing_event::Next{t0}, waiting(message())}, "looking",
       Example{typing::Free{}, typing_event::Next{t0}, waiting(launch())}, {look_now()},
       {Example{typing::Free{}, typing_event::Next{t0}, waiting(typing_event::Clear{"Hi", t0})}}},
      {"next: the launch prompt waiting, held until the program is up",
       {typing::Free{}, typing_event::Next{t0}, waiting(launch())}, "launch held",
       Example{typing::Free{}, typing_event::Next{t0}, waiting(typing_event::Press{1, t0})}},
      {"next: text left under a dialog waiting, the box looked at afresh",
       {typing::Free{}, typing_event::Next{t0}, waiting(typing_event::Clear{"Hi", t0})}, "clear looking",
       Example{typing::Free{}, typing_event::Next{t0}, waiting(typing_event::Press{1, t0})}, {look_now()}},
      {"next: an interrupt waiting, the screen looked at afresh",
       {typing::Free{}, typing_event::Next{t0}, waiting(typing_event::Press{1, t0})}, "press looking",
       Example{typing::Free{}, typing_event::Next{t0}, waiting(message())}, {look_now()}},

      {"looking: a look from before the request, waited past",
       {typing::Looking{message()}, look(reading(P::prompt), t0 - 1s)}, "looking",
       Example{typing::Looking{message()}, look(reading(P::prompt))}},
      {"looking: a dialog, the message refused with nothing typed", {typing::Looking{message()}, look(question)},
       "free", Example{typing::Looking{message()}, look(reading(P::prompt))},
       {reply_to(1, std::string(kAgentAsking))}, {Example{typing::Looking{launch()}, look(question)}}},
      {"looking: a dialog, the launch prompt held again", {typing::Looking{launch()}, look(question)}, "launch held",
       Example{typing::Looking{launch()}, look(reading(P::prompt))}, {},
       {Example{typing::Looking{message()}, look(question)}},
       [](const TypingState& t, const TypingResult&) { EXPECT_TRUE(std::get<typing::LaunchHeld>(t.phase).asking); }},
      {"looking: loading with nothing drawn on its own screen, the message refused",
       {typing::Looking{message()}, look(reading(P::loading), t0 + 1s, true)}, "free",
       Example{typing::Looking{message()}, look(reading(P::loading), t0 + 1s, true),
               [](TypingState& t, TurnState&) {
                 // Once the program has drawn past its start, a blank loading screen no longer
                 // means that it never drew, so the refusal for nothing drawn must not fire.
                 // `shown` is set along with `drawn`, as a screen drawn past the start has also
                 // been shown.
                 t.drawn = true;
                 t.shown = true;
               }},
       {reply_to(1, std::string(kNothingDrawn))},
       {Example{typing::Looking{launch()}, look(reading(P::loading), t0 + 1s, true)},
        Example{typing::Looking{message()}, look(reading(P::unknown), t0 + 1s, true)}}},
      {"looking: loading with nothing drawn on its own screen, the launch prompt held again",
       {typing::Looking{launch()}, look(reading(P::loading), t0 + 1s, true)}, "launch held",
       Example{typing::Looking{last_try()}, look(reading(P::loading), t0 + 1s, true)}, {},
       {Example{typing::Looking{launch()}, look(reading(P::loading), t0 + 1s, false)},
        Example{typing::Looking{launch()}, look(reading(P::unknown), t0 + 1s, true)}}},
      {"looking: loading, the message waits for the program's first screen",
       {typing::Looking{message()}, look(reading(P::loading))}, "loading",
       Example{typing::Looking{message()}, look(reading(P::prompt))},
       {note_of("the message waits for the agent to load")}, {},
       [](const TypingState& t, const TypingResult& r) {
         // The wait runs from the look that found the program loading, at t0 + 1s, and not from
         // the request at t0.
         EXPECT_EQ(std::get<typing::Loading>(t.phase).until, t0 + 1s + kLoadingWait);
         // The turn is told too. The sender's reply stays open while the message waits, which is
         // why this case lists a note and no reply.
         EXPECT_EQ(r.turn.size(), 1u);
       }},
      {"a message: the one before taken, its turn not shown yet, refused",
       {typing::Loading{message(), t0 + 5s}, look(prompt_after("Turn 1")), sent_at_prompt("Hi", "Turn 1"),
        kWaitsForTurn},
       "free",
       Example{typing::Looking{message()}, look(prompt_after("Turn 1")), sent_at_prompt("Hi", "Turn 1")},
       {reply_to(1, std::string(kTurnNotShown))},
       {Example{typing::Loading{message(), t0 + 5s}, look(working()), sent_at_prompt("Hi", "Turn 1"), kWaitsForTurn},
        Example{typing::Loading{message(), t0 + 5s}, look(prompt_after("Turn 1")), sent_at_prompt("Hi"),
                kWaitsForTurn}, Example{typing::Loading{launch(), t0 + 5s}, look(prompt_after("Turn 1")), sent_at_prompt("Hi", "Turn 1"), kWaitsForTurn}}},
      {"a message: the launch's turn not shown yet, refused",
       {typing::Loading{message(), t0 + 5s}, look(reading(P::prompt)), launched(reading(P::prompt)), kWaitsForTurn},
       "free",
       Example{typing::Looking{message()}, look(reading(P::prompt)), launched(reading(P::prompt))},
       {reply_to(1, std::string(kLaunchTurnNotShown))},
       {Example{typing::Loading{message(), t0 + 5s}, look(reading(P::loading)), launched(reading(P::prompt)),
                kWaitsForTurn},
        Example{typing::Loading{message(), t0 + 5s}, look(reading(P::prompt)), {}, kWaitsForTurn}, Example{typing::Loading{launch(), t0 + 5s}, look(reading(P::prompt)), launched(reading(P::prompt)), kWaitsForTurn}}},
      {"looking: the box readied for the message", {typing::Looking{message()}, look(reading(P::prompt))}, "readying"},

      {"launch held: a question holds it, and refuses the messages behind it",
       {held(), look(question), waiting(message())}, "launch held", Example{held(), look(reading(P::loading))},
       {reply_to(1, std::string(kAgentAsking))}, {},
       [](const TypingState& t, const TypingResult&) {
         // The question is remembered in `asking`, so a message that arrives later can be refused
         // without a new look.
         EXPECT_TRUE(std::get<typing::LaunchHeld>(t.phase).asking);
         // The refused message has to leave the queue in the step that answers it; left there, it
         // would be taken up again when its turn came.
         EXPECT_TRUE(t.waiting.empty());
       }},
      {"launch held: the question answered, its prompt looked for afresh, its load time anew",
       {held(true), look(reading(P::loading))}, "launch held", Example{held(), look(reading(P::loading))}, {}, {},
       [](const TypingState& t, const TypingResult&) {
         const auto& h = std::get<typing::LaunchHeld>(t.phase);
         EXPECT_FALSE(h.asking);
         // The whole load time again, from the look at t0 + 1s: the old end at t0 + 30s becomes t0
         // + 31s, so the time the question stood is not counted against the program.
         EXPECT_EQ(h.msg.launch->until, t0 + 1s + 30s);
       }},
      {"launch held: a message behind it, the program not up within its wait, refused",
       {held(), tick(6s), waiting(message())}, "launch held", Example{held(), tick(4s), waiting(message())},
       {reply_to(1, std::string(kStillLoading))}},
      {"launch held: its load time passed while a question stands, logged once", {held(true), tick(31s)},
       "launch held", Example{held(true), tick(29s)},
       {note_of("the launch prompt's time to load passed while the agent asks; it waits for the answer")},
       {Example{held(), tick(29s)},
        Example{typing::LaunchHeld{launch(), true, true}, tick(31s)}}},
      {"launch held: the prompt shown and the screen still, it goes in", {held(), tick(2s), at_prompt_since(t0 + 1s)},
       "looking", Example{held(), tick(1200ms), at_prompt_since(t0 + 1s)}, {look_now()}},
      {"launch held: its load time passed, its last try", {held(), tick(31s)}, "looking",
       Example{held(true), tick(31s)}, {look_now()}, {Example{held(), tick(29s)}},
       [](const TypingState& t, const TypingResult&) { EXPECT_TRUE(std::get<typing::Looking>(t.phase).msg.launch->last_try); }},
      {"launch held: the program gone, dropped without a word", {held(), typing_event::Ended{t0}}, "free"},

      {"loading: a dialog came up, the message refused", {typing::Loading{message(), t0 + 2s}, look(question)}, "free",
       Example{typing::Loading{message(), t0 + 2s}, look(reading(P::loading))},
       {reply_to(1, std::string(kAgentAsking))}, {Example{typing::Loading{launch(), t0 + 2s}, look(question)}}},
      {"loading: a dialog came up, the launch prompt held again", {typing::Loading{launch(), t0 + 2s}, look(question)},
       "launch held", Example{typing::Loading{launch(), t0 + 2s}, look(reading(P::loading))}},
      {"loading: the program drew past its start, the box readied for the message",
       {typing::Loading{message(), t0 + 2s}, look(reading(P::prompt))}, "readying",
       Example{typing::Loading{message(), t0 + 2s}, look(reading(P::loading))}},
      {"loading: its own screen still blank after its wait, never drawn, the message refused",
       {typing::Loading{message(), t0 + 1s}, tick(2s), blank(true)}, "free",
       Example{typing::Loading{message(), t0 + 1s}, tick(2s), blank(false)}, {reply_to(1, std::string(kNothingDrawn))},
       {Example{typing::Loading{message(), t0 + 1s}, tick(500ms), blank(true)},
        Example{typing::Loading{message(), t0 + 1s}, tick(2s), [](TypingState& t, TurnState&) { t.own_screen = true; }},
        Example{typing::Loading{launch(), t0 + 1s}, tick(2s), blank(true)}}},
      {"loading: its screen cleared after it drew, blank after the wait, the message refused",
       {typing::Loading{message(), t0 + 1s}, tick(2s), cleared()}, "free",
       Example{typing::Loading{message(), t0 + 1s}, tick(2s), blank(false)}, {reply_to(1, std::string(kStillLoading))},
       {Example{typing::Loading{message(), t0 + 1s}, tick(500ms), cleared()},
        Example{typing::Loading{message(), t0 + 1s}, tick(2s), [](TypingState& t, TurnState&) { t.shown = true; }},
        Example{typing::Loading{launch(), t0 + 1s}, tick(2s), cleared()}}},
      {"loading: its own screen blank after its wait, the launch prompt held again",
       {typing::Loading{launch(), t0 + 1s}, tick(2s), cleared()}, "launch held",
       Example{typing::Loading{last_try(), t0 + 1s}, tick(2s), cleared()}, {},
       {Example{typing::Loading{launch(), t0 + 1s}, tick(500ms), cleared()},
        Example{typing::Loading{launch(), t0 + 1s}, tick(2s), [](TypingState& t, TurnState&) { t.shown = true; }},
        Example{typing::Loading{launch(), t0 + 1s}, tick(2s), blank(false)}}},
      {"loading: a blank screen after its wait, the message goes in",
       {typing::Loading{message(), t0 + 1s}, tick(2s), blank(false)}, "readying",
       Example{typing::Loading{message(), t0 + 1s}, tick(2s)},
       {}, {Example{typing::Loading{message(), t0 + 1s}, tick(500ms), blank(false)}}},
      {"loading: a program that keeps what is typed while it loads, after its wait, the message goes in",
       {typing::Loading{message(), t0 + 1s}, tick(2s), {}, TypingKeys{.keeps_keys_while_loading = true}}, "readying",
       Example{typing::Loading{message(), t0 + 1s}, tick(2s)}, {},
       {Example{typing::Loading{message(), t0 + 1s}, tick(500ms), {}, TypingKeys{.keeps_keys_while_loading = true}}}},
      {"loading: the program's start screen still drawn after its wait, the message refused",
       {typing::Loading{message(), t0 + 1s}, tick(2s)}, "free", Example{typing::Loading{message(), t0 + 1s}, tick(0s)},
       {reply_to(1, std::string(kStillLoading))}, {Example{typing::Loading{launch(), t0 + 1s}, tick(2s)}}},
      {"loading: the program's start screen still drawn after its wait, the launch prompt held again",
       {typing::Loading{launch(), t0 + 1s}, tick(2s)}, "launch held",
       Example{typing::Loading{launch(), t0 + 1s}, tick(0s)}},

      {"readying: the awaited message in the box, its submit keys first",
       {typing::Readying{message()}, typing_event::Ready{t0, holding("First")}, sent_at_prompt("First")},
       "resubmitting",
       Example{typing::Readying{message()}, typing_event::Ready{t0, holding("Mine")}, sent_at_prompt("First")},
       {write_of("\r")}},
      {"readying: other text in the box, emptied first",
       {typing::Readying{message()}, typing_event::Ready{t0, holding("Mine")}}, "clearing",
       Example{typing::Readying{message()}, typing_event::Ready{t0, holding("Mine")}, {}, TypingKeys{}},
       {write_of("\x15")}},
      {"readying: the text goes in", {typing::Readying{message()}, typing_event::Ready{t0, reading(P::prompt)}},
       "pasting", std::nullopt, {paste_of("Hi")}},

      {"resubmitting: a dialog came up, the message refused",
       {typing::Resubmitting{message(), t0, t0 + 2s}, look(question)}, "free",
       Example{typing::Resubmitting{message(), t0, t0 + 2s}, look(reading(P::prompt))},
       {reply_to(1, std::string(kAgentAsking))},
       {Example{typing::Resubmitting{message(), t0, t0 + 2s}, look(question, t0 - 1s)},
        Example{typing::Resubmitting{launch(), t0, t0 + 2s}, look(question)}}},
      {"resubmitting: a dialog came up, the launch prompt held again",
       {typing::Resubmitting{launch(), t0, t0 + 2s}, look(question)}, "launch held",
       Example{typing::Resubmitting{launch(), t0, t0 + 2s}, look(reading(P::prompt))}, {},
       {Example{typing::Resubmitting{launch(), t0, t0 + 2s}, look(question, t0 - 1s)}}},
      {"resubmitting: the awaited message still in the box goes out with this one",
       {typing::Resubmitting{message(), t0, t0 + 2s}, look(holding("First")), sent_at_prompt("First")}, "pasting",
       Example{typing::Resubmitting{message(), t0, t0 + 2s}, look(holding("Mine")), sent_at_prompt("First")},
       {paste_of("Hi")},
       {Example{typing::Resubmitting{message(), t0, t0 + 2s}, look(holding("First"), t0 - 1s), sent_at_prompt("First")}}},
      {"resubmitting: the awaited message taken, the box readied for this one",
       {typing::Resubmitting{message(), t0, t0 + 2s}, look(reading(P::prompt))}, "readying",
       Example{typing::Resubmitting{message(), t0, t0 + 2s}, look(reading(P::prompt), t0 - 1s)}},

      {"clearing: a dialog came up as the box emptied, the message refused",
       {typing::Clearing{message(), {}, "Mine", t0, t0 + 2s}, look(question)}, "free",
       Example{typing::Clearing{message(), {}, "Mine", t0, t0 + 2s}, look(reading(P::prompt))},
       {reply_to(1, std::string(kAgentAsking))},
       {Example{typing::Clearing{message(), {}, "Mine", t0, t0 + 2s}, look(question, t0 - 1s)},
        Example{typing::Clearing{launch(), {}, "Mine", t0, t0 + 2s}, look(question)}},
       [](const TypingState&, const TypingResult& r) { EXPECT_EQ(r.turn.size(), 1u); }},
      {"clearing: a dialog came up as the box emptied, the launch prompt held again",
       {typing::Clearing{launch(), {}, "Mine", t0, t0 + 2s}, look(question)}, "launch held",
       Example{typing::Clearing{launch(), {}, "Mine", t0, t0 + 2s}, look(reading(P::prompt))}, {},
       {Example{typing::Clearing{launch(), {}, "Mine", t0, t0 + 2s}, look(question, t0 - 1s)}}},
      {"clearing: the box emptied, the text goes in",
       {typing::Clearing{message(), {}, "Mine", t0, t0 + 2s}, look(reading(P::prompt))}, "pasting",
       Example{typing::Clearing{message(), {}, "Mine", t0, t0 + 2s}, look(reading(P::prompt), t0 - 1s)},
       {paste_of("Hi")}},

      {"pasting: a dialog came up as the text went in, the message refused", {pasting, look(question, t0 + 200ms)},
       "free", Example{pasting, look(holding("Hi"), t0 + 200ms)}, {reply_to(1, std::string(kAgentAsking))},
       {Example{pasting, look(question, t0 + 50ms)}, Example{launch_pasting, look(question, t0 + 200ms)}},
       [](const TypingState&, const TypingResult& r) { EXPECT_EQ(r.turn.size(), 1u); }},
      {"pasting: a dialog came up as the text went in, the launch prompt held again",
       {launch_pasting, look(question, t0 + 200ms)}, "launch held",
       Example{launch_pasting, look(holding("Do it"), t0 + 200ms)}, {},
       {Example{launch_pasting, look(question, t0 + 50ms)}}},
      {"pasting: a text that opens the program's menu waits for it to settle", {menu, look(holding("/exit"), t0 + 200ms)},
       "settling", Example{pasting, look(holding("Hi"), t0 + 200ms)}, {},
       {Example{menu, look(holding("/exit"), t0 + 50ms)},
        Example{[&] {
                  // A copy of `menu` made in place, with nothing changed but `queued`: text meant
                  // for the program's queue must not wait for the menu to settle.
                  typing::Pasting queued = menu;
                  queued.queued = true;
                  return queued;
                }(),
                look(holding("/exit"), t0 + 200ms)}}},
      {"pasting: the text shown, the submit keys", {pasting, look(holding("Hi"), t0 + 200ms)}, "releasing",
       Example{pasting, look(holding("Hi"), t0 + 50ms)}, {write_of("\r"), reply_to(1)}, {},
       [](const TypingState&, const TypingResult& r) { EXPECT_EQ(r.turn.size(), 1u); }},

      {"settling: the menu still changes", {typing::Settling{message(), {}, t0, t0 + 2s}, look(holding("/exit"))},
       "settling", std::nullopt, {}, {},
       [](const TypingState& t, const TypingResult&) { EXPECT_EQ(std::get<typing::Settling>(t.phase).changed, t0 + 1s); }},
      {"settling: a dialog came up, the message refused",
       {typing::Settling{message(), {}, t0, t0 + 2s}, tick(400ms), last(question)}, "free",
       Example{typing::Settling{message(), {}, t0, t0 + 2s}, tick(400ms), last(holding("/exit"))},
       {reply_to(1, std::string(kAgentAsking))},
       {Example{typing::Settling{message(), {}, t0, t0 + 2s}, tick(100ms), last(question)},
        Example{typing::Settling{launch(), {}, t0, t0 + 2s}, tick(400ms), last(question)}}},
      {"settling: a dialog came up, the launch prompt held again",
       {typing::Settling{launch(), {}, t0, t0 + 2s}, tick(400ms), last(question)}, "launch held",
       Example{typing::Settling{launch(), {}, t0, t0 + 2s}, tick(400ms), last(holding("/exit"))}, {},
       {Example{typing::Settling{launch(), {}, t0, t0 + 2s}, tick(100ms), last(question)}}},
      {"settling: work drawn meanwhile, the submit keys without closing",
       {typing::Settling{message(), {}, t0, t0 + 2s}, tick(400ms), last(working())}, "releasing",
       Example{typing::Settling{message(), {}, t0, t0 + 2s}, tick(400ms), last(holding("/exit"))},
       {write_of("\r"), reply_to(1)}, {Example{typing::Settling{message(), {}, t0, t0 + 2s}, tick(100ms), last(working())}}},
      {"settling: the menu settled, closed",
       {typing::Settling{message("/exit", "\x1b"), {}, t0, t0 + 2s}, tick(400ms), last(holding("/exit"))}, "closing",
       Example{typing::Settling{message("/exit", "\x1b"), {}, t0, t0 + 2s}, tick(100ms), last(holding("/exit"))},
       {write_of("\x1b")}},
      {"closing: the menu closed, a moment apart, the submit keys",
       {typing::Closing{message(), {}, t0, t0 + 1s}, look(holding("/exit"), t0 + 200ms)}, "releasing",
       Example{typing::Closing{message(), {}, t0, t0 + 1s}, look(holding("/exit"), t0 + 50ms)},
       {write_of("\r"), reply_to(1)}},

      {"releasing: the program showed it took the keys, the next request",
       {typing::Releasing{t0, t0 + 2s}, look(reading(P::working))}, "free",
       Example{typing::Releasing{t0, t0 + 2s}, look(reading(P::working), t0 - 1s)}},

      {"clear looking: a look from before the request, waited past",
       {typing::ClearLooking{{"Hi", t0}}, look(holding("Hi"), t0 - 1s)}, "clear looking",
       Example{typing::ClearLooking{{"Hi", t0}}, look(holding("Hi"))}},
      {"clear looking: the box still holds the text, emptied", {typing::ClearLooking{{"Hi", t0}}, look(holding("Hi"))},
       "releasing", Example{typing::ClearLooking{{"Hi", t0}}, look(holding("Hi")), {}, TypingKeys{}},
       {write_of("\x15")},
       {Example{typing::ClearLooking{{"Hi", t0}}, look(holding("Hi", ScreenState::error))},
        Example{typing::ClearLooking{{"Hi", t0}}, look(holding("Mine"))}}},
      {"clear looking: the box holds something else, left alone",
       {typing::ClearLooking{{"Hi", t0}}, look(holding("Mine"))}, "free"},

      {"press looking: a look from before the request, waited past",
       {typing::PressLooking{{1, t0}}, look(working(), t0 - 1s)}, "press looking",
       Example{typing::PressLooking{{1, t0}}, look(working())}},
      {"press looking: a dialog the program can cancel, its cancel key",
       {typing::PressLooking{{1, t0}}, look(question)}, "free",
       Example{typing::PressLooking{{1, t0}}, look(question), {}, TypingKeys{}}, {write_of("\x1b"), reply_to(1)},
       {Example{typing::PressLooking{{1, t0}}, look([] {
                  // A question of kind trust must not get the cancel key from this row, even
                  // though kKeys has one. The reading is made in a lambda because reading() has no
                  // parameter for the kind.
                  ScreenReading r = reading(ScreenState::question);
                  r.question = QuestionKind::trust;
                  return r;
                }())}}},
      {"press looking: a dialog the program cannot cancel, the interrupt refused",
       {typing::PressLooking{{1, t0}}, look(question), {}, TypingKeys{}}, "free",
       Example{typing::PressLooking{{1, t0}}, look(working()), {}, TypingKeys{}},
       {reply_to(1, std::string(kAgentAsking))}},
      {"press looking: the message sent shows no turn yet, the presses wait for it",
       {typing::PressLooking{{1, t0}}, look(prompt_after("Turn 1")), sent_at_prompt("Hi", "Turn 1")}, "awaiting turn",
       Example{typing::PressLooking{{1, t0}}, look(working()), sent_at_prompt("Hi", "Turn 1")},
       {reply_to(1), note_of("the interrupt waits for the turn of the message sent to show")},
       {Example{typing::PressLooking{{1, t0}}, look(prompt_after("Turn 1")), sent_at_prompt("Hi")}}},
      {"press looking: the launch's turn shows nothing yet, the interrupt waits for it",
       {typing::PressLooking{{1, t0}}, look(reading(P::prompt)), launched(reading(P::prompt))}, "launch awaiting turn",
       Example{typing::PressLooking{{1, t0}}, look(reading(P::prompt))},
       {reply_to(1), note_of("the interrupt waits for the launch's turn to show")},
       {Example{typing::PressLooking{{1, t0}}, look(working()), launched(working())}}},
      {"press looking: the interrupt keys", {typing::PressLooking{{1, t0}}, look(working())}, "pressing",
       std::nullopt, {write_of("\x1b")}},
      {"launch awaiting turn: the turn shows, the interrupt goes on as one made now",
       {typing::LaunchAwaitingTurn{t0 + 20s}, look(working()), launched(working())}, "press looking",
       Example{typing::LaunchAwaitingTurn{t0 + 20s}, look(reading(P::loading)), launched()}, {look_now()}},
      {"launch awaiting turn: the turn over or the program gone, the screen looked at afresh",
       {typing::LaunchAwaitingTurn{t0 + 20s}, typing_event::Ended{t0 + 1s},
        [](TypingState&, TurnState& turn) { turn.phase = phase::Ended{}; }},
       "press looking", Example{typing::LaunchAwaitingTurn{t0 + 20s}, tick(1s), launched()}, {look_now()}},
      {"launch awaiting turn: no turn shown in its time, the interrupt keys anyway",
       {typing::LaunchAwaitingTurn{t0 + 20s}, tick(21s), launched()}, "pressing",
       Example{typing::LaunchAwaitingTurn{t0 + 20s}, tick(1s), launched()}, {write_of("\x1b")}},
      {"awaiting turn: the turn shows, the interrupt keys",
       {typing::AwaitingTurn{"Turn 1", t0 + 20s}, look(working())}, "pressing",
       Example{typing::AwaitingTurn{"Turn 1", t0 + 20s}, look(prompt_after("Turn 1"))}, {write_of("\x1b")}},
      {"awaiting turn: no turn shown in its time, the interrupt keys anyway",
       {typing::AwaitingTurn{"Turn 1", t0 + 20s}, tick(21s)}, "pressing",
       Example{typing::AwaitingTurn{"Turn 1", t0 + 20s}, tick(1s)}, {write_of("\x1b")}},

      {"pressing: the turn stopped", {typing::Pressing{std::nullopt, 1, 2, working(), t0, t0 + 2s}, look(reading(P::prompt))},
       "stop showing", Example{typing::Pressing{std::nullopt, 1, 2, working(), t0, t0 + 2s}, look(working())}, {},
       {Example{typing::Pressing{std::nullopt, 1, 2, working(), t0, t0 + 2s}, look(reading(P::prompt), t0 - 1s)}}},
      {"pressing: the program showed it took the press, the round's next",
       {typing::Pressing{1, 1, 2, working("esc to interrupt"), t0, t0 + 2s}, look(working("esc again to interrupt"))},
       "pressing",
       Example{typing::Pressing{1, 1, 2, working("esc to interrupt"), t0, t0 + 2s}, look(working("esc to interrupt"))},
       {write_of("\x1b"), reply_to(1)},
       {Example{typing::Pressing{1, 1, 2, working("esc to interrupt"), t0, t0 + 2s},
                look(working("esc again to interrupt"), t0 - 1s)},
        Example{typing::Pressing{1, 2, 2, working("esc to interrupt"), t0, t0 + 2s}, look(working("esc again to interrupt"))},
        Example{typing::Pressing{1, 1, 2, working("esc to interrupt"), t0, t0 + 2s}, look([] {
                  // On a working screen these words count as the press taken. With the state
                  // unknown the same words must not bring the next press, so a changed text is not
                  // enough by itself.
                  ScreenReading r = reading(ScreenState::unknown);
                  r.what = "esc again to interrupt";
                  return r;
                }())}}},
      {"pressing: still at work after the press's time, pressed again, a few rounds at most",
       {typing::Pressing{std::nullopt, 2, 2, working(), t0, t0 + 5s}, tick(6s), last(working())}, "pressing",
       Example{typing::Pressing{std::nullopt, 2, 2, working(), t0, t0 + 5s}, tick(6s),
               both(last(working()), waiting(message()))},
       {write_of("\x1b")},
       {Example{typing::Pressing{std::nullopt, 2, 2, working(), t0, t0 + 5s}, tick(1s), last(working())},
        Example{typing::Pressing{std::nullopt, 2, 2, working(), t0, t0 + 5s}, tick(6s), last(reading(P::prompt))},
        Example{typing::Pressing{std::nullopt, 6, 2, working(), t0, t0 + 5s}, tick(6s), last(working())}}},
      // The near miss: the stop is still to show (the turn ends stopped).
      {"pressing: the stop ran the program's queue, its turn at work, the next request a moment apart",
       {typing::Pressing{1, 1, 1, working(), t0, t0 + 5s}, look(working()),
        [](TypingState&, TurnState& turn) { turn.phase = phase::Working{true}; }},
       "stop showing",
       Example{typing::Pressing{1, 1, 1, working(), t0, t0 + 5s}, look(working()),
               [](TypingState&, TurnState& turn) { turn.phase = phase::Working{true, Stop{t0}}; }},
       {reply_to(1)},
       {Example{typing::Pressing{1, 1, 1, working(), t0, t0 + 5s}, look(working(), t0 - 1s),
                [](TypingState&, TurnState& turn) { turn.phase = phase::Working{true}; }},
        Example{typing::Pressing{1, 1, 2, working(), t0, t0 + 5s}, look(working()),
                [](TypingState&, TurnState& turn) { turn.phase = phase::Working{true}; }},
        Example{typing::Pressing{1, 1, 1, working(), t0, t0 + 5s}, look(reading(P::unknown)),
                [](TypingState&, TurnState& turn) { turn.phase = phase::Working{true}; }}},
       [](const TypingState& t, const TypingResult&) { EXPECT_TRUE(std::get<typing::StopShowing>(t.phase).stopped); }},
      {"pressing: pressed enough, the stop left to show",
       {typing::Pressing{std::nullopt, 6, 2, working(), t0, t0 + 5s}, tick(6s), last(working())}, "stop showing",
       Example{typing::Pressing{std::nullopt, 6, 2, working(), t0, t0 + 5s}, tick(1s), last(working())}},

      {"stop showing: the stopped message back in the box, the next request",
       {typing::StopShowing{t0, t0 + 2s}, look(holding("Hi"))}, "free",
       Example{typing::StopShowing{t0, t0 + 2s}, look(holding("Hi", ScreenState::working))}, {},
       {Example{typing::StopShowing{t0, t0 + 2s}, look(reading(P::prompt))}}},
      {"stop showing: its time passed, the next request", {typing::StopShowing{t0, t0 + 2s}, tick(3s)}, "free",
       Example{typing::StopShowing{t0, t0 + 2s}, tick(1s)}},
  };
}

// Fires one row from freshly made states, so no case depends on the one before it.
// typing_fire_once() changes `typing` in place, so the phase name read after the call is the phase
// the row left.
row_cases::Fired<std::vector<TypingAction>> fire(const Example& example) {
  TypingState typing{example.phase};
  TurnState turn;
  if (example.given) example.given(typing, turn);
  TypingResult result = typing_fire_once(typing, turn, example.keys, example.event);
  return {result.rows, typing_phase_name(typing.phase), std::move(result.actions)};
}

// Asks how the rows fit an example instead of firing one. The states have to be prepared exactly
// as in fire(), `given` included, or the two would judge different situations.
std::vector<RowFit> fits(const Example& example) {
  TypingState typing{example.phase};
  TurnState turn;
  if (example.given) example.given(typing, turn);
  return typing_row_fits(std::move(typing), turn, example.keys, example.event);
}

// The names come from the table itself, so the cases are held against what the table contains and
// not against a list kept here. fire and fits are passed as functions, which leaves the running of
// the cases to the shared helper.
TEST(TypingRows, EachRowItsCaseItsActionsAndANearMissForEachCondition) {
  row_cases::expect_the_table_row_by_row(cases(), typing_row_names(), fire, fits);
}

// Goes through the hits once more, because fire() returns the rows, the phase's name and the
// actions, but not the records inside the phase or what the turn is told. Near misses are not run
// here.
TEST(TypingRows, EachRowMovesTheRecordsItsCaseNames) {
  for (const RowCase& c : cases()) {
    // The checks are lambdas inside cases(), so a failure points at the lambda's own line; the
    // trace adds which row was being run.
    SCOPED_TRACE(c.row);
    TypingState typing{c.hit.phase};
    TurnState turn;
    if (c.hit.given) c.hit.given(typing, turn);
    const TypingResult result = typing_fire_once(typing, turn, c.hit.keys, c.hit.event);
    // For a case without `holds` this is the default, which checks nothing. A std::get in a check
    // throws when the row left a different phase, and that fails the test too.
    c.holds(typing, result);
  }
}

// A deadline that no row takes would be past and still standing, so the typing would be woken
// without getting anywhere. The tick is dated exactly at the deadline, which also catches a row
// that waits for a time later than the deadline it is woken for.
TEST(TypingRows, EveryDeadlineIsTakenByARow) {
  row_cases::expect_every_deadline_to_be_taken(cases(), [](const Example& e) -> std::optional<row_cases::Ticked> {
    TypingState typing{e.phase};
    TurnState turn;
    if (e.given) e.given(typing, turn);
    const auto at = typing_deadline(typing, turn);
    // Having no deadline is a valid answer, as for a free typing with nothing in progress; such an
    // example has nothing to try.
    if (!at) return std::nullopt;
    // Read before the tick, which changes `typing`: the result has to name the phase whose
    // deadline was tried, not the one it led to.
    const std::string_view phase = typing_phase_name(typing.phase);
    return row_cases::Ticked{!typing_fire_once(typing, turn, e.keys, typing_event::Tick{*at}).rows.empty(), phase};
  });
}

// What every look does before the table reads it (`see`): what it says of
// the program for every request, and what it shows of the keys in progress.
TEST(TypingSee, EachLookKeepsWhatItSaysOfTheProgramAndTheKeys) {
  using P = ScreenState;
  // `then` gets the typing's state alone. The rules are about what a look records there, so
  // whatever row the look may fire as well is not checked here.
  struct Rule {
    const char* name;
    Example example;
    std::function<void(const TypingState&)> then;
  };
  // Pasted at t0, so a look at t0 + 50ms is new enough to count but too early for the submit keys:
  // the phase stays Pasting and its `shown` can be read. A look at t0 - 50ms is older than the
  // text and says nothing about it.
  const typing::Pasting pasting{message(), {}, std::nullopt, false, t0, t0 + kTextShown};
  const std::vector<Rule> rules = {
      {"what the screen shows, kept for the deadlines", {typing::Free{}, look(reading(P::loading), t0 + 1s, true)},
       [](const TypingState& t) {
         // The blank look leaves `shown` false, since an empty screen is no screen drawn. That
         // difference later picks between the two refusals for a blank screen after the wait.
         EXPECT_TRUE(t.blank);
         EXPECT_TRUE(t.own_screen);
         EXPECT_FALSE(t.shown);
       }},
      {"a screen drawn is shown", {typing::Free{}, look(reading(P::loading))},
       [](const TypingState& t) {
         // A start screen is something drawn, but it is not yet the program past its start, so the
         // two flags part here. The prompt in the next rule is what sets `drawn`.
         EXPECT_TRUE(t.shown);
         EXPECT_FALSE(t.drawn);
       }},
      {"the program drew past its start", {typing::Free{}, look(reading(P::prompt))},
       [](const TypingState& t) { EXPECT_TRUE(t.drawn); }},
      {"the box shows the text pasted", {pasting, look(holding("Hi"), t0 + 50ms)},
       [](const TypingState& t) { EXPECT_TRUE(std::get<typing::Pasting>(t.phase).shown); }},
      {"... or a dialog", {pasting, look(reading(P::question), t0 + 50ms)},
       [](const TypingState& t) { EXPECT_TRUE(std::get<typing::Pasting>(t.phase).shown); }},
      {"... not an empty box", {pasting, look(reading(P::prompt), t0 + 50ms)},
       [](const TypingState& t) { EXPECT_FALSE(std::get<typing::Pasting>(t.phase).shown); }},
      {"... nor a look from before the text", {pasting, look(holding("Hi"), t0 - 50ms)},
       [](const TypingState& t) { EXPECT_FALSE(std::get<typing::Pasting>(t.phase).shown); }},
      {"the menu redrawn once it closed", {typing::Closing{message(), {}, t0, t0 + 1s}, look(holding("/exit"), t0 + 50ms)},
       [](const TypingState& t) { EXPECT_TRUE(std::get<typing::Closing>(t.phase).shown); }},
      {"the stop shown, a moment left for the stopped message", {typing::StopShowing{t0, t0 + 2s}, look(reading(P::prompt))},
       [](const TypingState& t) {
         // The phase is still StopShowing after this look: an empty prompt says that the turn
         // stopped, but the stopped message may yet come back into the box, so the wait is
         // shortened and not ended.
         const auto& s = std::get<typing::StopShowing>(t.phase);
         EXPECT_TRUE(s.stopped);
         // The end moves forward from t0 + 2s to shortly after the look at t0 + 1s. For a program
         // with gives_message_back the next rule expects t0 + 2s to stay.
         EXPECT_EQ(s.until, t0 + 1s + kKeysAfterText);
       }},
      {"... a program that gives it back gets longer",
       {typing::StopShowing{t0, t0 + 2s}, look(reading(P::prompt)), {}, TypingKeys{.gives_message_back = true}},
       [](const TypingState& t) { EXPECT_EQ(std::get<typing::StopShowing>(t.phase).until, t0 + 2s); }},
      {"... not while work shows", {typing::StopShowing{t0, t0 + 2s}, look(working())},
       [](const TypingState& t) { EXPECT_FALSE(std::get<typing::StopShowing>(t.phase).stopped); }},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    TypingState typing{r.example.phase};
    TurnState turn;
    if (r.example.given) r.example.given(typing, turn);
    // The result is dropped, as what the look recorded lies in `typing`. The rules that start from
    // Free show that it is recorded with no request in progress too.
    typing_fire_once(typing, turn, r.example.keys, r.example.event);
    r.then(typing);
  }
}

// The typing's own steps: a request done leaves the next one waiting taken
// at once, and a box to ready is readied, in the same step; never at rest
// with a request waiting behind none, nor with a box left to ready.
TEST(Typing, ItsOwnStepsTakeTheNextRequestAndReadyTheBox) {
  // Starts in the middle of things: the submit keys of one message went out at t0, and a second
  // message is queued behind them.
  TypingState typing{typing::Releasing{t0, t0 + 2s}};
  typing.waiting.emplace_back(message("Next"));
  TurnState turn;
  // Calls step_typing() and not typing_fire_once(), since the steps that follow a row are what is
  // tested. Work seen at t0 + 1s, after the keys at t0, shows that they were taken; the typing
  // becomes free and the queued message moves on to "looking", all in one step.
  const TypingResult released = step_typing(typing, turn, kKeys, look(reading(ScreenState::working)));
  EXPECT_EQ(released.rows, (std::vector<std::string_view>{"releasing: the program showed it took the keys, the next request",
                                                          "next: a message waiting, the screen looked at afresh"}));
  EXPECT_EQ(typing_phase_name(typing.phase), "looking");
  // A newer look, at t0 + 2s, answers the request for a fresh one made in the step before. The box
  // is empty and needs no clearing, so "readying" is passed through and the text is pasted within
  // the same step.
  const TypingResult looked = step_typing(typing, turn, kKeys, look(reading(ScreenState::prompt), t0 + 2s));
  EXPECT_EQ(looked.rows, (std::vector<std::string_view>{"looking: the box readied for the message",
                                                       "readying: the text goes in"}));
  EXPECT_EQ(typing_phase_name(typing.phase), "pasting");
  EXPECT_EQ(broken_typing_invariant(typing), std::nullopt);
}

// What a message's typing gives, step by step: the text, once the box shows
// it the submit keys, the turn told the message sent, the caller answered.
TEST(Typing, AMessageGoesInAsTheProgramTakesOneSubmitted) {
  // Follows one message from a free typing to its submit keys, with the clock moved by hand: the
  // request at t0, the paste at 10 ms, the text seen at 60 ms, and the keys once their distance
  // from the paste is reached.
  TypingState typing;
  TurnState turn;
  // No keys have to be set for this run: the box is empty, the message opens no menu and nothing
  // is interrupted.
  const TypingKeys keys{};
  auto run = [&](TypingEvent e) { return step_typing(typing, turn, keys, e); };
  auto requested = run(message("Say hi"));
  // Nothing is typed on the strength of an earlier reading; the request first asks for a fresh
  // look.
  ASSERT_EQ(requested.actions, std::vector<TypingAction>{{.kind = TypingAction::Kind::look_now}});
  auto pasted = run(look(reading(ScreenState::prompt), t0 + 10ms));
  ASSERT_EQ(pasted.actions, (std::vector<TypingAction>{{.kind = TypingAction::Kind::paste, .text = "Say hi"}}));
  // The text is seen 50 ms after the paste, too soon for the keys. The look is not lost, though:
  // the phase remembers that the text was shown, so the tick below can submit without another
  // look.
  EXPECT_TRUE(run(look(holding("Say hi"), t0 + 60ms)).actions.empty()) << "the keys keep their distance from the text";
  // Counted from the paste at t0 + 10ms, not from the look at t0 + 60ms that saw the text.
  EXPECT_EQ(typing_deadline(typing, turn), t0 + 10ms + kKeysAfterText);
  // Dated exactly at the deadline just checked, the earliest moment at which the keys may go.
  auto submitted = run(tick(10ms + kKeysAfterText));
  // An ASSERT because the next lines index both entries. The write stands before the reply, so the
  // keys are given out ahead of the caller's answer.
  ASSERT_EQ(submitted.actions.size(), 2u);
  EXPECT_EQ(submitted.actions[0], (TypingAction{.kind = TypingAction::Kind::write, .text = "\r"}));
  EXPECT_EQ(submitted.actions[1], (TypingAction{.kind = TypingAction::Kind::reply, .id = 1}));
  ASSERT_EQ(submitted.turn.size(), 1u);
  // The value sits two variants deep: the turn input holds a TurnEvent, which holds the Sent.
  // std::get throws on any other kind, which fails the test at this line.
  const auto& sent = std::get<turn_event::Sent>(std::get<TurnEvent>(submitted.turn[0]));
  EXPECT_EQ(sent.text, "Say hi");
  EXPECT_FALSE(sent.queued);
}

// A message pasted at the prompt whose submit keys go in once work shows
// (the turn of the one before, drawn late) goes to the program's queue;
// work gone by then leaves one pasted at work queued all the same.
TEST(Typing, TheSubmitKeysGoIntoTheQueueOfWorkShownSinceThePaste) {
  // `queued` is expected to be true when work showed at the paste or at the submit. In the last
  // case the prompt at the submit does not undo what the paste recorded.
  struct Case {
    const char* name;
    ScreenState at_paste, at_submit;
    bool queued;
  };
  for (const Case& c : {Case{"prompt, then work", ScreenState::prompt, ScreenState::working, true},
                        Case{"prompt throughout", ScreenState::prompt, ScreenState::prompt, false},
                        Case{"work, then the prompt", ScreenState::working, ScreenState::prompt, true}}) {
    SCOPED_TRACE(c.name);
    TypingState typing;
    TurnState turn;
    const TypingKeys keys{};
    auto run = [&](TypingEvent e) { return step_typing(typing, turn, keys, e); };
    run(message("Say hi"));
    ASSERT_EQ(run(look(reading(c.at_paste), t0 + 10ms)).actions,
              (std::vector<TypingAction>{{.kind = TypingAction::Kind::paste, .text = "Say hi"}}));
    // This look does the work of two: it shows the text and comes exactly kKeysAfterText after the
    // paste at 10 ms. The submit keys therefore go in this same step, and its screen is the one
    // that decides whether they go into the queue.
    auto submitted = run(look(holding("Say hi", c.at_submit), t0 + 10ms + kKeysAfterText));
    ASSERT_EQ(submitted.turn.size(), 1u);
    EXPECT_EQ(std::get<turn_event::Sent>(std::get<TurnEvent>(submitted.turn[0])).queued, c.queued);
  }
}

// ---- The launch prompt.

// Steps the typing, the turn reading each look as its task does first.
struct Steps {
  // The tests write to these members directly, to put the typing or the turn into a situation
  // without playing the events that lead there.
  TypingState typing;
  TurnState turn;
  // Left at its defaults unless a test sets it; the tests that expect interrupt keys put kKeys
  // here first.
  TypingKeys keys{};
  TypingResult operator()(TypingEvent e) {
    // Has to come before the step: the deadlines and the rows fired by a tick judge
    // turn.seen.last, and without this they would go by the reading before. changed_at is left
    // alone, so a look passed here directly counts as one that found the screen unchanged.
    if (const auto* l = std::get_if<typing_event::Look>(&e)) turn.seen.last = l->reading;
    return step_typing(typing, turn, keys, e);
  }
  // A look that saw the screen change.
  TypingResult saw(ScreenReading r, Time at, bool prompt_shown = false) {
    // Restarts the quiet time that the held launch prompt waits for. A look passed straight to
    // operator() leaves that time running, and this is what decides which of the two a test calls.
    turn.seen.changed_at = at;
    typing_event::Look l = look(std::move(r), at);
    // Kept outside the reading: it is the prompt pattern's word, and it counts on a screen whose
    // state is unknown.
    l.prompt_shown = prompt_shown;
    return (*this)(l);
  }
};

// Whatever goes to the terminal counts, pasted text and written keys alike, so a test that expects
// false also rules out submit, clearing and interrupt keys.
bool typed(const TypingResult& r) {
  return std::any_of(r.actions.begin(), r.actions.end(), [](const TypingAction& a) {
    return a.kind == TypingAction::Kind::paste || a.kind == TypingAction::Kind::write;
  });
}
// Gives the text of the first such action, or nullopt when the session was told nothing, which is
// what the tests expect once the program is gone. It shares its name with the builder near the top
// and is told apart by its parameter.
std::optional<std::string> untyped(const TypingResult& r) {
  for (const TypingAction& a : r.actions) {
    if (a.kind == TypingAction::Kind::untyped) return a.text;
  }
  return std::nullopt;
}
// A turn input need not hold a TurnEvent, so the pointer from get_if is tested before the event
// inside is looked at.
bool turn_told_stopped(const TypingResult& r) {
  return std::any_of(r.turn.begin(), r.turn.end(), [](const TurnInput& in) {
    const auto* e = std::get_if<TurnEvent>(&in);
    return e && std::holds_alternative<turn_event::StopAsked>(*e);
  });
}
// Returns the action and not a bool, so that a test can tell three outcomes apart: no reply
// (nullopt), a success (a reply without an error) and a refusal (a reply with one).
std::optional<TypingAction> reply_to(const TypingResult& r, std::uint64_t id) {
  for (const TypingAction& a : r.actions) {
    if (a.kind == TypingAction::Kind::reply && a.id == id) return a;
  }
  return std::nullopt;
}

// The last change is at t0 + 2300ms. A tick at 2700 ms finds the screen still for 400 ms, which is
// too short; one at 2800 ms finds 500 ms, which is enough. The quiet of a loading screen does not
// count: after the look at 1 s the deadline is still the end of the load time.
TEST(Typing, TheLaunchPromptGoesInOnceThePromptShowsAndTheScreenIsStill) {
  Steps run;
  // Unlike a message, the launch prompt asks for no look when it arrives: it is held and judged by
  // the looks that come later.
  EXPECT_TRUE(run(launch()).actions.empty());
  EXPECT_TRUE(run.saw(reading(ScreenState::loading), t0 + 1s).actions.empty());
  EXPECT_EQ(typing_deadline(run.typing, run.turn), t0 + 30s) << "nothing but its load time to wait for";
  EXPECT_TRUE(run.saw(reading(ScreenState::prompt), t0 + 2s).actions.empty());
  // The prompt showed already at 2 s, but this second change 300 ms later starts the quiet time
  // again.
  EXPECT_TRUE(run.saw(reading(ScreenState::prompt), t0 + 2300ms).actions.empty());
  EXPECT_EQ(typing_deadline(run.typing, run.turn), t0 + 2300ms + kLaunchQuiet) << "still since the last change";
  EXPECT_TRUE(run(tick(2700ms)).actions.empty());
  // The hold ends in a request for a fresh look and not in a paste, so the text goes in on what
  // the screen shows then.
  ASSERT_EQ(run(tick(2800ms)).actions, std::vector<TypingAction>{{.kind = TypingAction::Kind::look_now}});
  const auto pasted = run(look(reading(ScreenState::prompt), t0 + 2900ms));
  ASSERT_EQ(pasted.actions, (std::vector<TypingAction>{{.kind = TypingAction::Kind::paste, .text = "Do it"}}));
}

// Where the reader knows nothing of the screen, its prompt pattern tells,
// once the program printed something.
TEST(Typing, OnAScreenItsReaderDoesNotKnowTheLaunchPromptWaitsForThePromptPattern) {
  // Two conditions stand in for a known prompt, and the test leaves out one at a time: first the
  // pattern shows with nothing printed, then something is printed without the pattern.
  Steps run;
  run(launch());
  // Nothing printed yet (a screen not kept tells nothing against its
  // prompt): the program has not come up.
  typing_event::Look nothing = look(reading(ScreenState::unknown), t0 + 500ms);
  // The look goes to operator() and not to saw(), so changed_at stays unset; that is how this run
  // says that nothing was printed yet.
  nothing.prompt_shown = true;
  run(nothing);
  EXPECT_EQ(typing_deadline(run.typing, run.turn), t0 + 30s) << "nothing but its load time to wait for";
  run.saw(reading(ScreenState::unknown), t0 + 1s);
  // A full second has passed since the change at t0 + 1s, longer than the quiet a known prompt
  // needs, and still nothing goes in without the pattern.
  EXPECT_TRUE(run(tick(2s)).actions.empty());
  run.saw(reading(ScreenState::unknown), t0 + 3s, true);
  EXPECT_EQ(run(tick(3s + kLaunchQuiet)).actions, std::vector<TypingAction>{{.kind = TypingAction::Kind::look_now}});
}

// The question stands from 1 s until the look at 700 s. Meanwhile the old deadline at 30 s passes
// with one note and no key, and after that there is none, since an answer may take any length of
// time. The answer starts a new 30 s, which puts the last try at 730 s.
TEST(Typing, AQuestionHoldsTheLaunchPromptAndItsAnswerGivesTheProgramItsTimeAnew) {
  Steps run;
  run(launch());
  run.saw(reading(ScreenState::question), t0 + 1s);
  EXPECT_EQ(typing_deadline(run.typing, run.turn), t0 + 30s) << "its load time passing is logged";
  const auto passed = run(tick(30s));
  ASSERT_EQ(passed.actions.size(), 1u);
  EXPECT_EQ(passed.actions[0].kind, TypingAction::Kind::note);
  EXPECT_TRUE(passed.actions[0].text.starts_with("the launch prompt's time to load passed")) << passed.actions[0].text;
  // If the passed deadline stayed at 30 s, it would be overdue for as long as the question stands,
  // and the note would have to be held back at tick after tick.
  EXPECT_EQ(typing_deadline(run.typing, run.turn), std::nullopt) << "no deadline while the question stands";
  EXPECT_TRUE(run(tick(600s)).actions.empty());
  EXPECT_TRUE(run.saw(reading(ScreenState::question), t0 + 601s).actions.empty()) << "logged once";
  // Answered ten minutes on: the program starting over has its whole time.
  run.saw(reading(ScreenState::loading), t0 + 700s);
  EXPECT_EQ(typing_deadline(run.typing, run.turn), t0 + 730s);
  EXPECT_TRUE(run(tick(729s)).actions.empty());
  EXPECT_EQ(run(tick(730s)).actions, std::vector<TypingAction>{{.kind = TypingAction::Kind::look_now}})
      << "its last try";
  // Still loading at its last try, the prompt is not put back on hold but waits in the loading
  // phase, for kLoadingWait from this look at 730 s.
  run(look(reading(ScreenState::loading), t0 + 730s));
  // The end of that wait is where the launch prompt is given up. Three things have to come
  // together: no key is sent, the session gets the text telling it to send the prompt again, and
  // the turn is told of the stop.
  const auto given_up = run(tick(730s + kLoadingWait));
  EXPECT_FALSE(typed(given_up));
  EXPECT_EQ(untyped(given_up), "The prompt could not be typed (the agent is still loading); send it again as a message.");
  EXPECT_TRUE(turn_told_stopped(given_up)) << "the launch's turn will not come";
  EXPECT_EQ(typing_phase_name(run.typing.phase), "free");
}

// What refuses a message holds the launch prompt again, until its last
// try; a question holds even that.
TEST(Typing, ARefusalOnTheWayInHoldsTheLaunchPromptAgain) {
  // `held` is the expected outcome. The cases cross the two kinds of refusal with last_try, and a
  // single combination ends the prompt: a blank screen at the last try.
  struct Case {
    const char* name;
    bool last_try;
    ScreenReading screen;
    bool held;
  };
  const Case cases[] = {
      {"a question drawn as it goes in", false, reading(ScreenState::question), true},
      {"a question drawn as its last try goes in", true, reading(ScreenState::question), true},
      {"its own screen blank again", false, reading(ScreenState::loading), true},
      {"its own screen blank at its last try", true, reading(ScreenState::loading), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps run;
    typing_event::Type msg = launch();
    msg.launch->last_try = c.last_try;
    // Puts the typing straight at the look, past the hold and its quiet time, since what happens
    // from there on is what is tested.
    run.typing.phase = typing::Looking{msg};
    // The look is marked blank for the question cases as well, and still the question has to
    // decide: it holds the prompt even at the last try.
    const auto r = run(look(c.screen, t0 + 1s, true));
    EXPECT_FALSE(typed(r));
    EXPECT_EQ(typing_phase_name(run.typing.phase), c.held ? "launch held" : "free");
    // The two outcomes exclude each other. A prompt held again has not failed, so the session must
    // not be told anything yet.
    EXPECT_EQ(untyped(r).has_value(), !c.held);
  }
}

// Dropped while the program's question stands, the session is still told
// that it waits for the answer.
TEST(Typing, AnInterruptDropsTheHeldLaunchPromptAndIsAnswered) {
  // In both cases the interrupt is answered as a success, because dropping the prompt is the stop
  // that was asked for. `asking` is the one thing that differs, and it has to reach the session.
  struct Case {
    const char* name;
    ScreenState screen;
    bool asking;
  };
  for (const Case& c : {Case{"still loading", ScreenState::loading, false},
                        Case{"a question standing", ScreenState::question, true}}) {
    SCOPED_TRACE(c.name);
    Steps run;
    run(launch());
    run.saw(reading(c.screen), t0 + 1s);
    // Id 2 keeps the interrupt's reply apart from the launch prompt, which has id 0.
    const auto stopped = run(typing_event::Press{2, t0 + 2s});
    EXPECT_FALSE(typed(stopped)) << "no key into a program still coming up";
    ASSERT_TRUE(reply_to(stopped, 2));
    EXPECT_EQ(reply_to(stopped, 2)->error, std::nullopt);
    EXPECT_EQ(untyped(stopped), "The prompt could not be typed (stopped before it went in); send it again as a message.");
    // untyped() gives the text alone, so the action itself is looked up here for its `asking`
    // flag.
    const auto told = std::find_if(stopped.actions.begin(), stopped.actions.end(),
                                   [](const TypingAction& a) { return a.kind == TypingAction::Kind::untyped; });
    // An ASSERT, so the test stops here instead of dereferencing the end iterator on the next
    // line.
    ASSERT_NE(told, stopped.actions.end());
    EXPECT_EQ(told->asking, c.asking);
    EXPECT_TRUE(turn_told_stopped(stopped));
    // The program comes up: nothing goes in.
    EXPECT_FALSE(typed(run.saw(reading(ScreenState::prompt), t0 + 5s)));
    // No time limit may outlive the dropped prompt, or a late tick would still bring its last try.
    EXPECT_EQ(typing_deadline(run.typing, run.turn), std::nullopt);
    EXPECT_EQ(typing_phase_name(run.typing.phase), "free");
  }
}

// The typing can learn in two ways that the program is gone: from the Ended event while the prompt
// is held, and from a refused write while it is pasted. Both have to end without an `untyped`
// action for the session.
TEST(Typing, TheProgramGoneDropsTheLaunchPromptWithoutAWord) {
  Steps held_run;
  held_run(launch());
  EXPECT_EQ(untyped(held_run(typing_event::Ended{t0 + 1s})), std::nullopt);
  EXPECT_EQ(typing_deadline(held_run.typing, held_run.turn), std::nullopt);

  Steps typing_run;
  typing_run.typing.phase = typing::Pasting{launch(), {}, std::nullopt, false, t0, t0 + kTextShown};
  // The last field is false here. Where the table's case passes true, the message in progress is
  // refused with kAgentNotReading; here the launch prompt is dropped, and the event's own text is
  // not passed on.
  const auto gone = typing_run(typing_event::WriteRefused{t0, "the agent is not running", false});
  EXPECT_EQ(untyped(gone), std::nullopt);
  EXPECT_FALSE(reply_to(gone, 0));
}

// Started with its prompt on its command line, OpenCode drops the keys
// pressed while it loads and at the prompt it shows before it sends that
// prompt: the interrupt, answered at once, waits for the turn's work, then
// presses as for any turn at work.
TEST(Typing, AnInterruptBeforeTheLaunchsTurnShowsWaitsForItsWorkAndStopsIt) {
  // The press comes at 2 s, the first prompt at 5 s, work at 9 s and the second press at 10 s. The
  // caller's reply is given as the wait begins and not when the keys go out, so nobody is kept
  // waiting for the whole load.
  Steps run;
  // kKeys makes a round of two presses, which the last step of this test relies on.
  run.keys = kKeys;
  run.turn.phase = phase::Sent{.launch = true};
  run.saw(reading(ScreenState::loading), t0 + 1s);
  ASSERT_EQ(run(typing_event::Press{2, t0 + 2s}).actions,
            std::vector<TypingAction>{{.kind = TypingAction::Kind::look_now}});
  const auto waits = run(look(reading(ScreenState::loading), t0 + 2s));
  EXPECT_FALSE(typed(waits));
  ASSERT_TRUE(reply_to(waits, 2)) << "answered as it begins to wait";
  EXPECT_EQ(reply_to(waits, 2)->error, std::nullopt);
  EXPECT_EQ(typing_deadline(run.typing, run.turn), t0 + 2s + kLaunchShownForStop);
  const auto first_screen = run.saw(reading(ScreenState::prompt), t0 + 5s);
  EXPECT_FALSE(typed(first_screen)) << "the prompt it is about to send is no turn yet";
  // Seeing work does not send the keys by itself. The waiting interrupt turns into a new request,
  // and that one asks for its own look before it presses.
  const auto works = run.saw(working("esc interrupt"), t0 + 9s);
  ASSERT_EQ(works.actions, std::vector<TypingAction>{{.kind = TypingAction::Kind::look_now}})
      << "the interrupt goes on as one made now, on a fresh look";
  // Dated the same as the look before it. A look is passed over when it is earlier than the
  // request, and one at t0 + 9s is not earlier than a request made at t0 + 9s.
  const auto pressed = run.saw(working("esc interrupt"), t0 + 9s);
  ASSERT_EQ(pressed.actions, (std::vector<TypingAction>{{.kind = TypingAction::Kind::write, .text = "\x1b"}}));
  // The changed text shows that the first press was taken, so the second of the round follows at
  // once, without a time limit passing. The reply names id 0 because id 2 was answered when the
  // wait began.
  const auto again = run.saw(working("esc again to interrupt"), t0 + 10s);
  ASSERT_EQ(again.actions, (std::vector<TypingAction>{{.kind = TypingAction::Kind::write, .text = "\x1b"},
                                                      {.kind = TypingAction::Kind::reply, .id = 0}}))
      << "nobody waits for that answer any more";
}

// The wait ends without the turn's work: the interrupt goes on as one made
// then, on a fresh look (answered already, nobody waits for it).
TEST(Typing, AnInterruptWaitingForTheLaunchsTurnGoesOnWhenTheWaitEndsOtherwise) {
  // Both actions are expected where a fresh look decides; where the time runs out, the write in
  // pressed[0] stands alone.
  const std::vector<TypingAction> pressed{{.kind = TypingAction::Kind::write, .text = "\x1b"},
                                          {.kind = TypingAction::Kind::reply, .id = 0}};
  // `turn` is the phase the turn is put in just before the event. `looks` is false for the time
  // limit, after which the keys go out with no look in between.
  struct End {
    const char* name;
    TypingEvent event;
    TurnPhase turn;
    bool looks = true;  // a fresh look decides the keys
  };
  // The limit lies kLaunchShownForStop after t0 + 1s, the look that began the wait, and not after
  // the press at t0. The first two ends come at t0 + 4s and owe their effect to the turn's phase,
  // not to the time.
  for (const End& end : {End{"the program gone", typing_event::Ended{t0 + 4s}, phase::Ended{}},
                         End{"the turn over unseen", typing_event::Tick{t0 + 4s}, phase::Idle{}},
                         End{"no turn shown in its time", typing_event::Tick{t0 + 1s + kLaunchShownForStop},
                             phase::Sent{.launch = true}, false}}) {
    SCOPED_TRACE(end.name);
    Steps run;
    run.keys = kKeys;
    run.turn.phase = phase::Sent{.launch = true};
    run(typing_event::Press{2, t0});
    run(look(reading(ScreenState::loading), t0 + 1s));
    ASSERT_EQ(typing_phase_name(run.typing.phase), "launch awaiting turn");
    // Set by hand because Steps does not run the turn's own transitions, and set before the event
    // because the typing judges the turn's phase while it handles that event.
    run.turn.phase = end.turn;
    const auto ended = run(end.event);
    if (!end.looks) {
      EXPECT_EQ(ended.actions, std::vector<TypingAction>{pressed[0]});
      continue;
    }
    ASSERT_EQ(ended.actions, std::vector<TypingAction>{{.kind = TypingAction::Kind::look_now}});
    // The screen is at the prompt here, so no further press has to be waited for: the keys and the
    // reply come from the same look. At work, as in the test before, the reply came with the
    // second press.
    EXPECT_EQ(run(look(reading(ScreenState::prompt), t0 + 1s + kLaunchShownForStop)).actions, pressed);
  }
}

// A message on its way into the box, as the turn hears of it with a hook's
// end: from the screen looked at for it to its submit keys, or waiting
// behind the request in progress; not one held while the program loads,
// nor the launch prompt held until it is up, nor an interrupt.
TEST(Typing, AMessageGoesInFromItsLookToItsSubmitKeysOrBehindTheRequestInProgress) {
  // `waiting` takes the same three kinds of request as the typing's own queue, so a case can fill
  // both parts of the state that the answer depends on.
  struct Case {
    const char* name;
    TypingPhase phase;
    std::vector<std::variant<typing_event::Type, typing_event::Clear, typing_event::Press>> waiting;
    bool going_in;
  };
  // What is in progress and what waits are judged apart. Releasing alone is no message going in,
  // as its submit keys are already out; the same phase with a message behind it is. The kind of
  // the waiting request counts too: the launch prompt or an interrupt behind that phase gives
  // false.
  const Case cases[] = {
      {"nothing typed", typing::Free{}, {}, false},
      {"the screen looked at for it", typing::Looking{message()}, {}, true},
      {"its text pasted", typing::Pasting{message(), {}, std::nullopt, false, t0, t0 + kTextShown}, {}, true},
      {"the keys before it not shown taken yet, it waits", typing::Releasing{t0, t0 + kSubmitShown}, {message()},
       true},
      {"the keys before it shown taken, none waits", typing::Releasing{t0, t0 + kSubmitShown}, {}, false},
      {"held until the program loads", typing::Loading{message(), t0 + 10s}, {}, false},
      {"the launch prompt held", held(), {}, false},
      {"the launch prompt waits", typing::Releasing{t0, t0 + kSubmitShown}, {launch()}, false},
      {"an interrupt waits", typing::Releasing{t0, t0 + kSubmitShown}, {typing_event::Press{2, t0}}, false},
  };
  for (const Case& c : cases) {
    // The state is filled directly and not stepped, so a waiting request stays in the queue and is
    // judged there.
    TypingState state;
    state.phase = c.phase;
    state.waiting = c.waiting;
    EXPECT_EQ(message_going_in(state), c.going_in) << c.name;
  }
}

// Handed over while a message of the user's is being typed, it waits its
// turn, then is held as ever: not typed at once.
TEST(Typing, TheLaunchPromptBehindAMessageIsHeldOnceItsTurnComes) {
  Steps run;
  // Stands for a message whose submit keys have just gone out. The launch prompt queues behind it
  // and gets its turn when the tick reaches kSubmitShown, with no look having shown that the keys
  // were taken.
  run.typing.phase = typing::Releasing{t0, t0 + kSubmitShown};
  run(launch());
  const auto next = run(tick(kSubmitShown));
  // A message taken from the queue would ask for a look at this point. No action at all shows that
  // the launch prompt was put on hold instead.
  EXPECT_TRUE(next.actions.empty());
  EXPECT_EQ(typing_phase_name(run.typing.phase), "launch held");
}

// A message while the launch prompt is held is answered as at that
// screen: never held behind it for as long as the program takes.
TEST(Typing, AMessageWhileTheLaunchPromptIsHeldIsAnsweredAsAtThatScreen) {
  {
    SCOPED_TRACE("at a question, refused at once");
    Steps run;
    run(launch());
    run.saw(reading(ScreenState::question), t0 + 1s);
    // The look at t0 + 1s has already set `asking`, so the refusal comes in the same step as the
    // message, without a fresh look.
    const auto r = run(message());
    ASSERT_TRUE(reply_to(r, 1));
    EXPECT_EQ(reply_to(r, 1)->error, std::string(kAgentAsking));
  }
  {
    SCOPED_TRACE("waiting for a program still loading, refused once its wait is out");
    Steps run;
    run(launch());
    run.saw(reading(ScreenState::loading), t0 + 1s);
    EXPECT_FALSE(reply_to(run(message()), 1));
    // The sooner of two limits, counted from the message's own time t0 and not from the look at t0
    // + 1s. The launch prompt's limit, t0 + 30s, still stands behind it.
    EXPECT_EQ(typing_deadline(run.typing, run.turn), t0 + kLoadingWait);
    const auto r = run(tick(kLoadingWait));
    ASSERT_TRUE(reply_to(r, 1));
    EXPECT_EQ(reply_to(r, 1)->error, std::string(kStillLoading));
    // Refusing the message leaves the launch prompt where it was.
    EXPECT_EQ(typing_phase_name(run.typing.phase), "launch held");
  }
  {
    SCOPED_TRACE("a question drawn while it waits, refused then");
    Steps run;
    run(launch());
    run.saw(reading(ScreenState::loading), t0 + 1s);
    run(message());
    // The look brings this refusal and not a time limit: at t0 + 2s the message's wait still has
    // time left.
    const auto r = run.saw(reading(ScreenState::question), t0 + 2s);
    ASSERT_TRUE(reply_to(r, 1));
    EXPECT_EQ(reply_to(r, 1)->error, std::string(kAgentAsking));
  }
  {
    SCOPED_TRACE("the program up within its wait: the launch prompt first, the message after");
    Steps run;
    run(launch());
    run.saw(reading(ScreenState::loading), t0 + 1s);
    // The text differs from the launch prompt's "Do it", so the paste below tells which of the two
    // requests went in first.
    run(message("Then this"));
    run.saw(reading(ScreenState::prompt), t0 + 2s);
    // The quiet time after the prompt at t0 + 2s has passed, which ends the hold and asks for the
    // look that follows at t0 + 3s.
    run(tick(2s + kLaunchQuiet));
    const auto pasted = run(look(reading(ScreenState::prompt), t0 + 3s));
    ASSERT_EQ(pasted.actions, (std::vector<TypingAction>{{.kind = TypingAction::Kind::paste, .text = "Do it"}}));
    EXPECT_EQ(run.typing.waiting.size(), 1u) << "the message waits behind it, unanswered";
  }
}

}  // namespace
}  // namespace typing_test

// How a failure shows a typing action (found by argument-dependent lookup).
void PrintTo(const TypingAction& a, std::ostream* os) {
  // Indexed with the numeric value of `kind`, so the names have to stand in the order of the Kind
  // enum with one for each value. A kind added there needs its name here too, or the lookup would
  // read past the end of the array.
  static constexpr const char* kKinds[] = {"write", "paste", "look_now", "note", "reply", "untyped"};
  *os << kKinds[static_cast<int>(a.kind)] << "(\"" << a.text << "\", " << a.id << ", "
      << (a.error ? "\"" + *a.error + "\"" : std::string("none")) << (a.asking ? ", asking" : "") << ")";
}

}  // namespace kelvo::agent
