// Each row of the turn's transition table, on its own: a state and an
// event that fire it (and the phase it leaves), and, for a row with a
// guard or a phase of its own, the same situation with that condition
// false, which must not fire it. Driven from the table's own rows: a row
// without a case here, or a case naming a row the table lacks, fails; so
// does a row whose guard is dropped (its near miss fires it).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/turn.h"
#include "core/agent/tests/row_cases.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using adapters::BoxState;
using adapters::QuestionKind;
using adapters::ScreenReading;
using adapters::ScreenState;

// The givens and events below are timed from this one instant, so a duration passed to `tick` is
// also the time a phase or a screen has stood. An hour past the clock's epoch, it can't be
// confused with a default-constructed time point.
const TurnClock::time_point t0 = TurnClock::time_point{} + 1h;

// An example that names no traits runs with these, see `Example`. The quiet time is 5s, which is
// why the quiet-time cases tick at 6s.
const TurnTraits kScreen{.hooks = false, .heuristics = true, .knows_prompt = true, .quiet = 5s};
// The quiet time here is 4s: with an end owed, a prompt that has stood for 5s ends the turn
// without its hook, while one that has stood for 1s fires another row.
const TurnTraits kHooks{.hooks = true, .heuristics = false, .knows_prompt = true, .quiet = 4s};
// `kHooks` with `failure_hooks` added. It serves the banner without words: under these traits the
// turn goes to "awaiting words" after 1s, while the same state and tick under `kScreen` must fire
// another row.
const TurnTraits kFailureHooks{
    .hooks = true, .failure_hooks = true, .heuristics = false, .knows_prompt = true, .quiet = 4s};
// Judged by the screen alone: no quiet time.
const TurnTraits kScreenOnly{.hooks = false, .heuristics = false, .knows_prompt = true, .quiet = 5s};
// Judged by quiet time alone: no reader of its own.
const TurnTraits kQuietOnly{.hooks = false, .heuristics = true, .knows_prompt = false, .quiet = 5s};
// Differs from `kHooks` in the last flag alone, so running one state under both shows what that
// flag decides. Work followed by the prompt leaves "ending" here, and under `kHooks` it must not.
const TurnTraits kHooksMayMiss{
    .hooks = true, .heuristics = false, .knows_prompt = true, .quiet = 4s, .hooks_may_miss_end = true};

// Fields that are not passed keep their defaults, and the box defaults to unknown, which is not
// the same as empty. A prompt with an unknown box keeps the core's leftover text on record, while
// a box that can be read settles it, so a case that needs an empty box has to say so.
ScreenReading reading(ScreenState state, BoxState box = BoxState::unknown, std::string text = {}) {
  ScreenReading r;
  r.state = state;
  r.box = box;
  r.box_text = std::move(text);
  return r;
}
// The box is set empty because one error row looks for the sent message in it: with "Hi" in the
// box the banner is the last turn's, and with the box empty that row must not fire. An empty
// `what` stands for a failure drawn without its words.
ScreenReading banner(std::string what, std::string under = {}) {
  ScreenReading r = reading(ScreenState::error, BoxState::empty);
  r.what = std::move(what);
  r.under = std::move(under);
  return r;
}
// Takes its reading by value and returns it, so it can wrap another builder, as in
// `declining(dialog("Allow?"))`, and leave the reading it was given unchanged.
ScreenReading declining(ScreenReading r) {
  r.declining = true;
  return r;
}
// Leaves the question's kind at its default, for which the dialog cases expect
// `question(QuestionKind::other)`. A case about a sign-in or a trust question has to set the kind
// itself.
ScreenReading dialog(std::string what) {
  ScreenReading r = reading(ScreenState::question);
  r.what = std::move(what);
  return r;
}
// The words alone do not make it a trust question; the row reads `question`. It serves as the near
// miss of a dialog asking within a typed message's turn, where the kind is the one thing that must
// stop the row.
ScreenReading trust_dialog() {
  ScreenReading r = dialog("Do you trust the files in this folder?");
  r.question = QuestionKind::trust;
  return r;
}
// Sets the message the work is drawn under. The rows for queued messages compare it with the one
// recorded before: from "First" to "Second" the queued turn has begun, and from "First" to "First"
// it is still the same turn.
ScreenReading under(ScreenReading r, std::string message) {
  r.under = std::move(message);
  return r;
}
// `last_turn` is held against `Sent::turn_at_send`. Sent at "Turn 1" and still showing "Turn 1",
// the program has not begun the message's turn; once it shows "Turn 2", the rows that wait for the
// turn no longer fire.
ScreenReading prompt_after(std::string last_turn) {
  ScreenReading r = reading(ScreenState::prompt, BoxState::empty);
  r.last_turn = std::move(last_turn);
  return r;
}

// The prompt under a turn the user stopped, as the program marks it.
ScreenReading stopped_prompt() {
  // Apart from `turn_stopped` this is the plain empty prompt, so a case can use that prompt as its
  // near miss and have this flag as the only difference.
  ScreenReading r = reading(ScreenState::prompt, BoxState::empty);
  r.turn_stopped = true;
  return r;
}

// The parameters are in another order than the event's members: here the time comes before
// `changed`, in `Look` after it. The event's fourth member, an answer drawn under the prompt,
// can't be set from here, so the cases that need it build `Look` directly.
turn_event::Look look(ScreenReading r, TurnClock::time_point at = t0, bool changed = true) {
  return turn_event::Look{std::move(r), changed, at};
}
// Counts from `t0`, not from the event before, so `tick(2s)` finds a phase entered at `t0` two
// seconds old.
turn_event::Tick tick(TurnClock::duration after) { return turn_event::Tick{t0 + after}; }
// `now` is the screen as it stands when the hook comes in, and it can differ from the last look
// held in the state. With `ScreenState::working` the turn's end must leave `ended_at_work` at
// `t0`, because the finished work is still drawn.
turn_event::HookStop hook_stop(ScreenState now = ScreenState::prompt) {
  return turn_event::HookStop{reading(now), t0};
}
// A hook's end naming `message` as its turn's last.
turn_event::HookStop hook_stop_of(std::string message) {
  // The named message is what lets a late end be told from the current turn's: it is compared with
  // the messages in `TurnState::asked`. An end built by `hook_stop` names none.
  return turn_event::HookStop{reading(ScreenState::prompt), t0, std::move(message)};
}
// A hook's end come while the core types a message.
turn_event::HookStop going_in(turn_event::HookStop stop) {
  // Wraps either kind of stop. With the flag set, an end that would otherwise leave "idle" leaves
  // "held", because the message being typed will have a turn of its own.
  stop.message_going_in = true;
  return stop;
}

using Given = std::function<void(TurnState&)>;
// Leaves the default-constructed state as it is, which is where a launch starts from.
Given nothing = [](TurnState&) {};
// The state `phase`, the screen last showing `last` since t0.
Given in(TurnPhase phase, ScreenReading last = reading(ScreenState::prompt, BoxState::empty)) {
  // Captures by value, since the function outlives the arguments it was made from. It copies out
  // of its captures and never moves from them, because one case is applied to several fresh
  // states: for firing, for fitting, for its deadline and for its records.
  return [phase = std::move(phase), last = std::move(last)](TurnState& s) {
    s.phase = phase;
    s.seen.last = last;
    // A tick measures how long the screen has stood from here. With an end owed under `kHooks`,
    // `tick(5s)` finds a prompt that has stood five seconds, past the 4s quiet time.
    s.seen.changed_at = t0;
    // A look at work would have recorded the message it was drawn under, so a state that begins at
    // work needs the record too. Without it the rows that compare "First" with "Second" would have
    // nothing to compare the next look with.
    if (last.state == ScreenState::working) s.seen.work_under = last.under;
  };
}
// `first`, then `more`.
Given plus(Given first, std::function<void(TurnState&)> more) {
  // `first` has to run first: `in` assigns the phase and the last reading outright, so anything
  // `more` had changed in them before would be lost.
  return [first = std::move(first), more = std::move(more)](TurnState& s) {
    first(s);
    more(s);
  };
}
// Owing 0 is not the same as leaving this out. At work under hooks, a stop with 0 owed fires "no
// prompt owes an end, nothing", while the same state with the count untouched ends the turn as
// finished. A case about counted prompts must therefore set the number.
Given owing(Given given, int owed) {
  return plus(std::move(given), [owed](TurnState& s) { s.owed.count = owed; });
}
// At work, `owed` ends owed by the prompts reported since the turn began.
Given queued_prompts(int owed) {
  // `next_fresh` is cleared because the prompts counted here came in after the turn began. With 2
  // owed, a prompt that joins the queue leaves the count at 2; with `next_fresh` set, or with only
  // 1 owed, that row must not fire.
  return plus(owing(in(phase::Working{true}, reading(ScreenState::working)), owed),
              [](TurnState& s) { s.owed.next_fresh = false; });
}
// Sets the number of waiting messages and nothing about their text. A message that is followed in
// the box is a separate record, set by `at_work`, and neither helper touches the other's field.
Given queued(Given given, int count) {
  return plus(std::move(given), [count](TurnState& s) { s.queue.count = count; });
}
// The core sent `turn` into the last turn it began, and `before` into the
// one before.
Given asked(Given given, std::vector<std::string> turn, std::vector<std::string> before) {
  // Replaces the whole record. The newest turn's messages come first: `asked(given, {"Second hi"},
  // {"First hi"})` means "Second hi" began the last turn, so an end that names "First hi" is a
  // late one.
  return plus(std::move(given), [turn = std::move(turn), before = std::move(before)](TurnState& s) {
    s.asked = Asked{turn, before};
  });
}
// The message went in at `t0`, its keys have not been typed again, and `seen` says whether a look
// has found it in the box. That matters for an empty box: after `seen` it means the message was
// taken, before it the message may just not be drawn yet and stays on record.
Given at_work(Given given, std::string text, bool seen = false) {
  return plus(std::move(given), [text = std::move(text), seen](TurnState& s) {
    s.queue.at_work = AtWork{text, t0, false, seen};
  });
}

// A stop asked for at `t0`, with `kStopShown` as its time. The rules in `TurnSee` bracket that
// time: with work still drawn, the stop holds at 1s and is dropped at 3s.
const Stop kStop{t0, kStopShown};
// The first member says that work was seen in this turn. It decides what a prompt means: after
// `worked()` it can end the turn, while after a plain `phase::Working{}` it is just "prompt:
// idle". Cases that need the second build the phase themselves.
phase::Working worked(std::optional<Stop> stop = std::nullopt) { return phase::Working{true, stop}; }
// The prompt has been read since the message went in, which the rows take as a sign that the
// program took it. A case about a message not shown taken builds `phase::Sent` itself. Without
// `text`, as for `sent()`, the rows that follow a typed message must not fire.
phase::Sent sent(std::optional<std::string> text = std::nullopt) {
  return phase::Sent{.since = t0, .prompt_held = true, .text = std::move(text)};
}


using Kind = TurnAction::Kind;
using sessions::Signal;
// The actions a row gives, as its case names them.
TurnAction observed(Signal signal, std::optional<std::string> text = std::nullopt) {
  // The kind is compared along with the signal, so who told of a change matters. A turn that a
  // tick finds over gives `observed(Signal::TurnFinished)`, while one that a stop hook ends gives
  // `reported(Signal::TurnFinished)`, and neither may stand in for the other.
  return TurnAction{.kind = Kind::observe, .signal = signal, .text = std::move(text)};
}
TurnAction reported(Signal signal, std::optional<std::string> text = std::nullopt) {
  return TurnAction{.kind = Kind::report, .signal = signal, .text = std::move(text)};
}
// For actions that carry no signal. `if_changed` comes last, so a case that sets it without a text
// writes `std::nullopt` between, as in `told(Kind::finished, std::nullopt, true)`.
TurnAction told(Kind kind, std::optional<std::string> text = std::nullopt, bool if_changed = false) {
  return TurnAction{.kind = kind, .text = std::move(text), .if_changed = if_changed};
}
TurnAction question(QuestionKind kind) { return TurnAction{.kind = Kind::question, .question = kind}; }

// How a failure shows an action: as its case names it.
std::string code(const TurnAction& a) {
  // Writes an action as the call that builds it, so that a mismatch can be read against a case's
  // `does` list term by term. A failure reported by a hook comes out as `told(Kind::failed, "API
  // Error: 500")`.
  const auto sig = [](Signal s) -> std::string {
    switch (s) {
// Makes the label and the printed name from one token, so the two can't drift apart: `X(Quiet)`
// becomes `case Signal::Quiet` returning "Signal::Quiet".
#define X(n) case Signal::n: return "Signal::" #n;
      X(Output) X(Quiet) X(QuietAsking) X(Question) X(ScreenWorking) X(ScreenPrompt) X(ScreenError) X(Input)
      X(SessionStarted) X(SessionStartedWithoutPrompt) X(TurnStarted) X(TurnFinished) X(NeedsInput) X(SessionEnded)
      X(AgentStarted) X(AgentExited) X(ChatReady) X(SetupFailed)
#undef X
    }
    // Reached by a signal without an `X` entry in the list above. A new signal needs an entry
    // there, or failures that show it print a question mark in place of its name.
    return "?";
  };
  // An absent text adds nothing, while an empty one adds a pair of quotes, because the two are
  // different values and a mismatch between them would otherwise print two identical lines.
  const auto text = [](const std::optional<std::string>& t) { return t ? ", \"" + *t + "\"" : std::string(); };
  switch (a.kind) {
    case Kind::observe: return "observed(" + sig(a.signal) + text(a.text) + ")";
    case Kind::report: return "reported(" + sig(a.signal) + text(a.text) + ")";
    case Kind::question:
      // Only trust and sign-in are told apart by name here; a question of another kind prints as
      // "other".
      return std::string("question(QuestionKind::") +
             (a.question == QuestionKind::trust ? "trust" : a.question == QuestionKind::sign_in ? "sign_in" : "other") + ")";
    default: break;
  }
  // Kinds with a signal or a question have returned by now; those left are built by `told`. A kind
  // not in the list below leaves `k` empty and prints as `told()`, so a new one needs its entry
  // here too.
  std::string k;
  switch (a.kind) {
#define K(n) case Kind::n: k = "Kind::" #n; break;
    K(finished) K(failed) K(stopped) K(turn_checkpoint) K(quiet_checkpoint) K(exited) K(submit_again) K(clear_box)
    K(log_unrecognised) K(note)
#undef K
    default: break;
  }
  std::string out = "told(" + k;
  // Once `if_changed` has to be shown, the second argument needs a placeholder, or the `true`
  // would read as the text. A finish that goes out only if something changed prints as
  // `told(Kind::finished, std::nullopt, true)`.
  if (a.text || a.if_changed) out += a.text ? ", \"" + *a.text + "\"" : ", std::nullopt";
  if (a.if_changed) out += ", true";
  return out + ")";
}
// A starting state, the one event given to it and the traits it is judged by. It holds a recipe
// for the state and not a state, so each check builds its own and no step can leak into the next
// one.
struct Example {
  Given given;
  TurnEvent event;
  TurnTraits traits = kScreen;
};
// The `Case` type that the checks in row_cases.h expect. Cases are written as positional brace
// lists, so the order of the fields is part of their meaning: a field put in the middle would
// shift each value behind it, and one added at the end with a default leaves the existing cases as
// they are.
struct RowCase {
  std::string_view row;
  Example hit;
  // Must match `phase_name` exactly, so "awaiting words" is written with its space. The comparison
  // is made after the step, also where the row leaves the phase it started from.
  std::string_view then;  // the phase the hit leaves
  // Left out where no condition of the row can be made to fail, as in the plain fallback "prompt:
  // idle". If such a row has a condition, the check on near misses names it.
  std::optional<Example> miss = std::nullopt;
  // Compared in full, order included. Leaving it empty is a claim too: the row must then give no
  // action at all.
  std::vector<TurnAction> does = {};  // what the hit gives, in order
  // One near miss shows one condition at work, so a row with several conditions needs one for
  // each. Each of these should break a single condition, because an example in which two fail
  // counts for neither.
  std::vector<Example> more = {};     // further near misses
  // What the hit leaves in the records the row moves.
  std::function<void(const TurnState&)> holds = [](const TurnState&) {};
  // `miss` goes in front, which fixes the numbers that failures print: "near miss 0" is `miss`
  // where there is one, and entry `i` of `more` is then `i + 1`. Without a `miss`, the numbers are
  // those of `more` itself.
  std::vector<Example> misses() const {
    std::vector<Example> all = more;
    if (miss) all.insert(all.begin(), *miss);
    return all;
  }
};

// The table's cases, built anew on each call. Names are matched to the table's rows through a map,
// so the order here is free, but a row needs exactly one case: a second one for the same row fails
// as surely as none.
std::vector<RowCase> cases() {
  using P = ScreenState;
  using B = BoxState;
  // Work with an unknown box and under no message. The rows that look for a message in the box, or
  // compare the message the work stands under, get readings of their own.
  const auto W = reading(P::working);
  // The box is known to be empty, which tells this prompt from one that still holds a message.
  // With a stop and one message queued, this prompt means the queued message runs, while a prompt
  // holding "Queued" must not fire that row.
  const auto Pr = reading(P::prompt, B::empty);
  // Where a row waits for a time, the hit and its near miss lie on either side of the limit. Work
  // still drawn after a hook's end is ignored while held for 1s and no longer at 2s; a banner is
  // told at 1s but not at 500ms. Changing such a limit in the table may mean moving both examples.
  return {
      {"launched: the first turn is sent", {nothing, turn_event::Launched{}}, "sent", std::nullopt, {}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Sent>(s.phase).launch); EXPECT_TRUE(s.news.run_has_turn); }},
      {"look: a screen its reader cannot judge while the dialog stands, the question stands on",
       {plus(in(phase::Asking{}, dialog("Allow?")), [](TurnState& s) { s.told.dialog = "Allow?"; }),
        look(reading(P::unknown))},
       "asking",
       Example{plus(in(phase::Asking{}, dialog("Allow?")),
                    [](TurnState& s) {
                      // The same dialog is on record as in the hit, so that the answer below is
                      // the one thing in which the two differ.
                      s.told.dialog = "Allow?";
                      // Once the dialog was answered, a screen the reader can't judge may be
                      // whatever came after it, so the row that keeps the question standing must
                      // not fire.
                      s.told.dialog_answered = true;
                    }),
               look(reading(P::unknown))}},
      {"working: the message sent at the prompt found in the box under work is followed as one sent at work",
       {in(sent("Then")), look(reading(P::working, B::holds, "Then\n"))}, "working",
       Example{in(sent("Then")), look(reading(P::working, B::holds, "Mine"))}, {observed(Signal::ScreenWorking)}, {Example{in(sent()), look(reading(P::working, B::holds, "Then\n"))}, Example{at_work(in(sent("Then")), "Earlier"), look(reading(P::working, B::holds, "Then\n"))}, Example{in(sent("Then")), look(reading(P::working, B::holds, "Then\n")), kHooks}}, [](const TurnState& s) { ASSERT_TRUE(s.queue.at_work); EXPECT_EQ(s.queue.at_work->text, "Then"); EXPECT_EQ(s.queue.count, 1); EXPECT_TRUE(std::get<phase::Working>(s.phase).worked); }},
      {"working: the turn a hook ended, still drawn, is no new work",
       {owing(in(phase::Idle{.ended_at_work = t0}, W), 0), look(W, t0 + 3s), kHooks}, "idle",
       Example{in(phase::Idle{.ended_at_work = t0}, W), look(W, t0 + 3s), kHooks}, {}, {Example{owing(in(phase::Idle{}, W), 0), look(W, t0 + 3s), kHooks}}},
      {"working: the turn a hook ended with a message to come, still drawn, is no new work",
       {in(phase::Held{.since = t0, .at_work = true}, W), look(W, t0 + 1s), kHooks}, "held",
       Example{in(phase::Held{.since = t0, .at_work = true}, W), look(W, t0 + 2s), kHooks}, {}, {Example{in(phase::Held{.since = t0}, W), look(W, t0 + 1s), kHooks}}},
      {"working: work drawn a moment after a hook's stop, no message since, is no new work",
       {in(phase::Idle{.hook_ended = t0}), look(W, t0 + 1s), kHooks}, "idle",
       Example{in(phase::Idle{.hook_ended = t0}), look(W, t0 + 2s), kHooks}},
      {"working: after a stop, work under another message is the queued message's turn",
       {queued(in(worked(kStop), under(W, "First")), 1), look(under(W, "Second"))}, "working",
       Example{queued(in(worked(kStop), under(W, "First")), 1), look(under(W, "First"))}, {observed(Signal::ScreenWorking)}, {Example{in(worked(kStop), under(W, "First")), look(under(W, "Second"))}}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 0); EXPECT_FALSE(std::get<phase::Working>(s.phase).stop); }},
      {"working: work under another message, a message queued, is the queued message's turn",
       {queued(in(worked(), under(W, "First")), 1), look(under(W, "Second"))}, "working",
       Example{queued(in(worked(), under(W, "First")), 1), look(under(W, "First"))}, {observed(Signal::ScreenWorking)}, {Example{queued(in(worked(), under(W, "First")), 1), look(under(W, "Second")), kHooks}, Example{in(worked(), under(W, "First")), look(under(W, "Second"))}}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 0); }},
      {"working: work again after the prompt, under another message, a message queued, is the queued message's turn",
       {queued(in(phase::Ending{.since = t0, .work_under = "First"}), 1), look(under(W, "Second"))}, "working",
       Example{queued(in(phase::Ending{.since = t0, .work_under = "First"}), 1), look(under(W, "First"))}, {observed(Signal::ScreenWorking)}, {Example{queued(in(phase::Ending{.since = t0, .work_under = "First"}), 1), look(under(W, "Second")), kHooks}, Example{queued(in(phase::Ending{.since = t0, .stop = kStop, .work_under = "First"}), 1), look(under(W, "Second"))}, Example{in(phase::Ending{.since = t0, .work_under = "First"}), look(under(W, "Second"))}}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 0); EXPECT_TRUE(s.news.worked); }},
      {"working: the turn works", {in(phase::Idle{}), look(W)}, "working", std::nullopt, {observed(Signal::ScreenWorking)}, {}, [](const TurnState& s) { EXPECT_TRUE(s.news.worked); EXPECT_TRUE(s.news.run_has_turn); }},
      {"prompt: a message taken whose turn has not begun works",
       {in(phase::Sent{.since = t0, .turn_at_send = "Turn 1"}, reading(P::prompt, B::holds, "Hi")),
        look(prompt_after("Turn 1"))},
       "sent",
       Example{in(phase::Sent{.since = t0, .turn_at_send = "Turn 1"}, reading(P::prompt, B::holds, "Hi")),
               look(prompt_after("Turn 2"))}, {observed(Signal::ScreenWorking)}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Sent>(s.phase).prompt_held); }},
      {"prompt: a message taken whose answer is drawn under the prompt works",
       {in(sent()), turn_event::Look{Pr, true, t0, true}}, "sent", Example{in(sent()), turn_event::Look{Pr, true, t0}}, {observed(Signal::ScreenWorking)}, {Example{in(phase::Sent{.since = t0, .prompt_held = true, .stop = kStop}), turn_event::Look{Pr, true, t0, true}}, Example{in(phase::Sent{.since = t0, .prompt_held = true, .command = true}), turn_event::Look{Pr, true, t0, true}}, Example{in(sent()), turn_event::Look{Pr, true, t0, true}, kHooks}}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Sent>(s.phase).prompt_held); }},
      {"prompt: after a message, held until its work shows", {in(sent(), W), look(Pr)}, "sent",
       Example{in(phase::Idle{}, W), look(Pr)}, {}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Sent>(s.phase).prompt_held); }},
      {"prompt: the message sent at work standing in the box goes as a turn of its own",
       {at_work(in(worked(), W), "Queued"), look(reading(P::prompt, B::holds, "Queued"))}, "sent",
       Example{at_work(in(worked(), W), "Queued"), look(Pr)}, {told(Kind::submit_again, "Queued")}, {}, [](const TurnState& s) { EXPECT_FALSE(s.queue.at_work); EXPECT_EQ(std::get<phase::Sent>(s.phase).text, "Queued"); EXPECT_TRUE(std::get<phase::Sent>(s.phase).prompt_held); }},
      {"prompt: a stopped turn, the program running the message queued behind it",
       {queued(in(worked(kStop), W), 1), look(Pr)}, "sent", Example{in(worked(kStop), W), look(Pr)}, {}, {Example{queued(in(worked(kStop), W), 1), look(reading(P::prompt, B::holds, "Queued"))}}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 0); EXPECT_TRUE(std::get<phase::Sent>(s.phase).prompt_held); }},
      {"prompt: the turn the user stopped ends, nothing told, no end owed", {in(worked(kStop), W), look(Pr)}, "idle",
       Example{in(worked(), W), look(Pr)}, {observed(Signal::ScreenPrompt), told(Kind::quiet_checkpoint, std::nullopt, true)}, {}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 0); EXPECT_TRUE(s.owed.next_fresh); }},
      {"prompt: the dialog gone, its turn shown stopped, ends so",
       {owing(in(phase::Asking{true}, dialog("Allow?")), 1), look(stopped_prompt()), kHooks}, "idle",
       Example{owing(in(phase::Asking{true}, dialog("Allow?")), 1), look(Pr), kHooks}, {observed(Signal::ScreenPrompt), told(Kind::quiet_checkpoint, std::nullopt, true)}, {}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 0); }},
      {"prompt: a turn's end told once the prompt stands", {in(phase::Ending{t0}, W), look(Pr)}, "ending",
       Example{in(worked(), W), look(Pr)}},
      {"prompt: a failure awaiting its words stays so", {in(phase::AwaitingWords{t0}, W), look(Pr)},
       "awaiting words", Example{in(phase::Idle{}, W), look(Pr)}},
      {"prompt: still the prompt, nothing new", {in(phase::Idle{}, Pr), look(Pr)}, "idle",
       Example{in(phase::Idle{}, W), look(Pr)}},
      {"prompt: after work, without hooks, the turn is ending", {in(worked(), W), look(Pr)}, "ending",
       Example{in(worked(), W), look(Pr), kHooks}, {}, {}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Ending>(s.phase).since, t0); }},
      {"prompt: after work, with hooks that may miss its end, the turn is ending",
       {in(worked(), W), look(Pr), kHooksMayMiss}, "ending", Example{in(worked(), W), look(Pr), kHooks}, {}, {Example{in(phase::Working{}, W), look(Pr), kHooksMayMiss}}},
      {"prompt: between a turn and the queued one's, the hook tells the end",
       {queued(in(worked(), W), 1), look(Pr), kHooks}, "working", Example{in(worked(), W), look(Pr), kHooks}, {}, {Example{queued(in(phase::Working{}, W), 1), look(Pr), kHooks}}},
      {"prompt: the answer drawn before its owed Stop hook, the hook tells the end",
       {owing(in(worked(), W), 1), look(Pr), kHooks}, "working",
       Example{owing(in(worked(), W), 0), look(Pr), kHooks}, {}, {Example{owing(in(worked(), W), 1), look(Pr)}, Example{owing(in(phase::Working{}, W), 1), look(Pr), kHooks}}},
      {"prompt: the dialog of a turn at work answered, the turn goes on until its owed Stop",
       {owing(in(phase::Asking{.in_turn = true}, dialog("Allow?")), 1), look(Pr), kHooks}, "working",
       Example{owing(in(phase::Asking{.in_turn = true}, dialog("Allow?")), 0), look(Pr), kHooks}, {observed(Signal::ScreenWorking)}, {Example{owing(in(phase::Asking{.in_turn = true}, dialog("Allow?")), 1), look(Pr)}, Example{owing(in(phase::Asking{}, dialog("Allow?")), 1), look(Pr), kHooks}}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Working>(s.phase).answered); EXPECT_TRUE(std::get<phase::Working>(s.phase).worked); }},
      {"prompt: a loading program comes to its prompt with a message held for it, nothing told",
       {plus(in(phase::Idle{}, reading(P::loading)), [](TurnState& s) { s.message_held = true; }), look(Pr)}, "idle",
       Example{in(phase::Idle{}, reading(P::loading)), look(Pr)}},
      {"prompt: idle", {in(phase::Working{}, W), look(Pr), kHooks}, "idle", std::nullopt, {observed(Signal::ScreenPrompt)}},
      {"question: the dialog told, still drawn, the session still waits",
       {plus(in(phase::Asking{}, dialog("Allow?")), [](TurnState& s) { s.told.dialog = "Allow?"; }),
        look(dialog("Allow?"))},
       "asking",
       Example{plus(in(phase::Asking{}, dialog("Allow?")), [](TurnState& s) { s.told.dialog = "Trust?"; }),
               look(dialog("Allow?"))}, {observed(Signal::Question)}, {}, [](const TurnState& s) { EXPECT_EQ(s.told.dialog, "Allow?"); }},
      {"question: a dialog about the work of the message typed asks within its turn",
       {in(sent("Write it")), look(dialog("Apply this change?"))}, "asking",
       Example{in(sent()), look(dialog("Apply this change?"))}, {observed(Signal::Question), question(QuestionKind::other)}, {Example{in(phase::Sent{.since = t0, .prompt_held = true, .command = true, .text = "/settings"}), look(dialog("Apply this change?"))}, Example{in(sent("Write it")), look(trust_dialog())}}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Asking>(s.phase).in_turn); EXPECT_EQ(s.told.dialog, "Apply this change?"); }},
      {"question: a dialog asks the user", {in(worked(), W), look(dialog("Allow?"))}, "asking", std::nullopt, {observed(Signal::Question), question(QuestionKind::other)}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Asking>(s.phase).in_turn); EXPECT_EQ(s.told.dialog, "Allow?"); }},
      {"error: the message sent under the last turn's banner, in the box or taken under it, is no failure",
       {in(sent()), look([] {
          // Starts from the ordinary banner, whose box is empty, and puts "Hi" into it. The near
          // miss is that same banner with its box left empty, so the box alone decides whether
          // this is the last turn's error or a new one.
          ScreenReading r = banner("Overloaded");
          r.box = B::holds;
          r.box_text = "Hi";
          return r;
        }())},
       "sent", Example{in(sent()), look(banner("Overloaded"))}, {}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Sent>(s.phase).prompt_held); }},
      {"error: the banner drawn further, or under another message, is the one told",
       {in(phase::Failing{banner("Over")}), look(banner("Overloaded"))}, "failing",
       Example{in(phase::Failing{banner("Overloaded")}), look(banner("Over"))}, {}, {}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Failing>(s.phase).banner.what, "Overloaded"); }},
      {"error: the banner redrawn cut keeps the whole", {in(phase::Failing{banner("Overloaded")}), look(banner("Over"))},
       "failing", Example{in(phase::Idle{}), look(banner("Over"))}, {}, {}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Failing>(s.phase).banner.what, "Overloaded"); }},
      {"error: a banner, told once it stands still", {in(worked(), W), look(banner("Overloaded"))}, "failing", std::nullopt, {}, {}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Failing>(s.phase).banner.what, "Overloaded"); }},
      {"loading: nothing", {in(phase::Idle{}), look(reading(P::loading))}, "idle"},
      {"unknown: a command's screen its reader does not know is no turn",
       {in(phase::Sent{.since = t0, .command = true}), look(reading(P::unknown))}, "sent",
       Example{in(phase::Sent{.since = t0}), look(reading(P::unknown))}, {}, {Example{in(phase::Sent{.since = t0, .command = true}), look(reading(P::unknown)), kScreenOnly}, Example{in(phase::Sent{.since = t0, .command = true}), look(reading(P::unknown), t0, false)}, Example{plus(in(phase::Sent{.since = t0, .command = true}), [](TurnState& s) { s.quiet.active = true; }), look(reading(P::unknown))}, Example{in(phase::Sent{.since = t0, .command = true}), look(reading(P::unknown)), kQuietOnly}}, [](const TurnState& s) { EXPECT_TRUE(s.quiet.active); }},
      {"unknown: judged by quiet time, a change is work", {in(phase::Idle{}), look(reading(P::unknown))}, "idle",
       Example{in(phase::Idle{}), look(reading(P::unknown), t0, false)}, {observed(Signal::Output)}, {Example{in(phase::Idle{}), look(reading(P::unknown)), kScreenOnly}, Example{plus(in(phase::Idle{}), [](TurnState& s) { s.quiet.active = true; }), look(reading(P::unknown))}}, [](const TurnState& s) { EXPECT_TRUE(s.quiet.active); }},
      {"tick: the prompt stood the quiet time without the owed stop, the turn is over",
       {owing(in(worked(), Pr), 1), tick(5s), kHooks}, "idle", Example{owing(in(worked(), Pr), 1), tick(1s), kHooks}, {observed(Signal::ScreenPrompt), told(Kind::finished, std::nullopt, true)}, {}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 0); EXPECT_TRUE(s.owed.next_fresh); }},
      {"tick: the banner stood still, told", {in(phase::Failing{banner("Overloaded")}), tick(1s)}, "idle",
       Example{in(phase::Failing{banner("Overloaded")}), tick(500ms)}, {observed(Signal::ScreenPrompt)}},
      {"tick: the message sent at work still in the box a settle after, its submit keys again",
       {at_work(in(worked(), reading(P::working, B::holds, "Queued")), "Queued"), tick(2s)}, "working",
       Example{at_work(in(worked(), reading(P::prompt, B::holds, "Queued")), "Queued"), tick(2s)}, {told(Kind::submit_again, "Queued")}, {}, [](const TurnState& s) { EXPECT_TRUE(s.queue.at_work->retyped); EXPECT_EQ(s.queue.at_work->since, t0 + 2s); }},
      {"tick: the failure's words never came, told plainly", {in(phase::AwaitingWords{t0}), tick(6s)}, "idle",
       Example{in(phase::AwaitingWords{t0}), tick(1s)}, {observed(Signal::ScreenError, "The agent's turn failed."), told(Kind::failed, "The agent's turn failed.")}},
      {"tick: a message taken whose turn never showed, told",
       {in(phase::Sent{.since = t0, .prompt_held = true, .turn_at_send = "Turn 1"}, prompt_after("Turn 1")),
        tick(3min)},
       "idle",
       Example{in(phase::Sent{.since = t0, .prompt_held = true, .turn_at_send = "Turn 1"}, prompt_after("Turn 2")),
               tick(3min)}, {observed(Signal::ScreenError, "The agent took the message but showed no work for it in two minutes."), told(Kind::failed, "The agent took the message but showed no work for it in two minutes.")}, {Example{in(phase::Sent{.since = t0, .prompt_held = true, .turn_at_send = "Turn 1"}, prompt_after("Turn 1")), tick(1min)}}},
      {"tick: the message still in the box, its submit keys again",
       {in(sent(), reading(P::prompt, B::holds, "Hi")), tick(2s)}, "sent",
       Example{in(phase::Sent{.since = t0, .prompt_held = true, .retyped = 1}, reading(P::prompt, B::holds, "Hi")),
               tick(2s)}, {told(Kind::submit_again, "Hi")}, {Example{in(sent(), reading(P::prompt, B::holds, "Hi")), tick(1s)}}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Sent>(s.phase).retyped, 1); EXPECT_EQ(std::get<phase::Sent>(s.phase).since, t0 + 2s); }},
      {"tick: the message still in the box after its keys went in again, not taken",
       {in(phase::Sent{.since = t0, .prompt_held = true, .retyped = 1}, reading(P::prompt, B::holds, "Hi")),
        tick(7s)},
       "idle", Example{in(phase::Sent{.since = t0, .prompt_held = true, .retyped = 1}), tick(7s)}, {observed(Signal::ScreenError, "The agent did not take the message: it is still in its input box."), told(Kind::failed, "The agent did not take the message: it is still in its input box.")}},
      {"tick: a turn over before a look saw it, finished", {in(sent()), tick(6s)}, "idle",
       Example{in(sent()), tick(6s), kHooks}, {observed(Signal::TurnFinished), told(Kind::finished)}, {Example{in(phase::Sent{.since = t0, .prompt_held = true, .stop = kStop}), tick(6s)}}, [](const TurnState& s) { EXPECT_FALSE(std::get<phase::Idle>(s.phase).told_by_screen); }},
      {"tick: a turn over before a look saw it, stopped or told by hooks, nothing told",
       {in(sent()), tick(6s), kHooks}, "idle", Example{in(sent(), W), tick(6s), kHooks}, {observed(Signal::ScreenPrompt), told(Kind::quiet_checkpoint, std::nullopt, true)}},
      {"tick: the prompt after a message gave way to something else, no longer sent", {in(sent(), W), tick(6s)},
       "idle", Example{in(phase::Sent{.since = t0}, W), tick(6s)}},
      {"tick: the prompt stood after the turn, finished", {in(phase::Ending{t0}), tick(2s)}, "idle",
       Example{in(phase::Ending{t0, kStop}), tick(2s)}, {observed(Signal::ScreenPrompt), told(Kind::finished, std::nullopt, true)}, {Example{in(phase::Ending{t0}), tick(1s)}}},
      {"tick: the prompt stood after a stopped turn, nothing told", {in(phase::Ending{t0, kStop}), tick(2s)}, "idle",
       Example{in(phase::Ending{t0, kStop}), tick(1s)}, {observed(Signal::ScreenPrompt), told(Kind::quiet_checkpoint, std::nullopt, true)}},
      {"tick: quiet on a screen the reader does not know, logged once",
       {plus(in(phase::Idle{}, reading(P::unknown)), [](TurnState& s) { s.quiet.active = true; }), tick(6s)}, "idle",
       Example{plus(in(phase::Idle{}, reading(P::unknown)),
                    [](TurnState& s) {
                      // Quiet time has to be running already, or the tick would have nothing to
                      // measure. A further near miss of the row above takes that same running
                      // quiet time to a known prompt, where nothing is logged.
                      s.quiet.active = true;
                      // The screen was logged before, and that alone keeps the row from firing a
                      // second time at the same 6s tick.
                      s.quiet.unrecognised_logged = true;
                    }),
               tick(6s)}, {told(Kind::log_unrecognised)}, {Example{plus(in(phase::Idle{}, Pr), [](TurnState& s) { s.quiet.active = true; }), tick(6s)}, Example{plus(in(phase::Idle{}, reading(P::unknown)), [](TurnState& s) { s.quiet.active = true; }), tick(6s), kQuietOnly}}, [](const TurnState& s) { EXPECT_TRUE(s.quiet.unrecognised_logged); }},
      {"tick: quiet for the quiet time, idle (asking where the prompt pattern shows)",
       {plus(in(phase::Idle{}, reading(P::unknown)),
             [](TurnState& s) {
               // The flag that the near miss leaves out: without a change that began quiet time,
               // six seconds on an unknown screen end nothing.
               s.quiet.active = true;
               // Without this the tick would fire the logging row, whose hit is this same state
               // and tick with the flag unset. The unknown screen is logged first, and only a
               // later tick finds the session quiet.
               s.quiet.unrecognised_logged = true;
             }),
        tick(6s)},
       "idle",
       Example{in(phase::Idle{}, reading(P::unknown)), tick(6s)},
       {observed(Signal::Quiet), told(Kind::quiet_checkpoint, std::nullopt, true)}, {}, [](const TurnState& s) { EXPECT_FALSE(s.quiet.active); }},
      {"sent: at work, the message waits in the program's queue", {in(worked(), W), turn_event::Sent{true, t0}},
       "working", Example{in(worked(), W), turn_event::Sent{false, t0}}, {}, {}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 1); }},
      {"sent: at the prompt, the message is sent", {in(phase::Idle{}), turn_event::Sent{false, t0}}, "sent", std::nullopt, {}, {}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Sent>(s.phase).since, t0); EXPECT_TRUE(s.news.asked); EXPECT_TRUE(s.owed.next_fresh); }},
      {"stop: the prompts queued behind the stopped turn run, the turn goes on as theirs",
       {owing(in(worked(), W), 2), turn_event::StopAsked{.at = t0, .queue = QueueAtStop::run}, kHooks}, "working",
       Example{owing(in(worked(), W), 2), turn_event::StopAsked{.at = t0}, kHooks}, {}, {Example{owing(in(worked(), W), 1), turn_event::StopAsked{.at = t0, .queue = QueueAtStop::run}, kHooks}}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 1); EXPECT_FALSE(std::get<phase::Working>(s.phase).stop); }},
      {"stop: the turn under way is to end stopped", {in(worked(), W), turn_event::StopAsked{t0}}, "working",
       Example{in(phase::Idle{}), turn_event::StopAsked{t0}}, {}, {}, [](const TurnState& s) { ASSERT_TRUE(std::get<phase::Working>(s.phase).stop); EXPECT_EQ(std::get<phase::Working>(s.phase).stop->at, t0); }},
      {"stop: work drawn that no look read yet, the stop waits for it",
       {in(phase::Idle{}), turn_event::StopAsked{.at = t0, .working = true}}, "working",
       Example{in(phase::Idle{.ended_at_work = t0}), turn_event::StopAsked{.at = t0, .working = true}}, {}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Working>(s.phase).stop); }},
      {"stop: no turn under way, nothing to stop", {in(phase::Idle{}), turn_event::StopAsked{t0}}, "idle"},
      {"declined: the turn that asked ends stopped", {in(phase::Asking{}, dialog("Allow?")), turn_event::DialogDeclined{t0}},
       "asking", Example{in(phase::Idle{}), turn_event::DialogDeclined{t0}}, {}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Asking>(s.phase).stop); }},
      {"declined: no dialog stands, nothing", {in(phase::Idle{}), turn_event::DialogDeclined{t0}}, "idle"},
      {"answered: the dialog answered, its words tell the next",
       {in(phase::Asking{}, dialog("Allow?")), turn_event::DialogAnswered{}}, "asking", std::nullopt, {}, {}, [](const TurnState& s) { EXPECT_TRUE(s.told.dialog_answered); EXPECT_TRUE(s.news.asked); }},
      {"typed: a message right after a stop, the stop over and owing nothing",
       {owing(in(worked(kStop), W), 1), turn_event::MessageTyped{}, kHooks}, "working",
       Example{owing(in(worked(kStop), W), 0), turn_event::MessageTyped{}, kHooks}, {}, {Example{owing(in(worked(), W), 1), turn_event::MessageTyped{}, kHooks}}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 0); EXPECT_FALSE(std::get<phase::Working>(s.phase).stop); }},
      {"typed: a message typed in the terminal, its turn news", {in(phase::Idle{}), turn_event::MessageTyped{}},
       "idle", std::nullopt, {}, {}, [](const TurnState& s) { EXPECT_TRUE(s.news.asked); EXPECT_TRUE(s.owed.next_fresh); }},
      {"hook prompt: queued behind a prompt queued already, answered with it, owing no end of its own",
       {queued_prompts(2), turn_event::HookPrompt{.joins_queued = true}, kHooks}, "working",
       Example{queued_prompts(1), turn_event::HookPrompt{.joins_queued = true}, kHooks}, {reported(Signal::TurnStarted)}, {Example{queued_prompts(2), turn_event::HookPrompt{}, kHooks}, Example{plus(queued_prompts(2), [](TurnState& s) { s.owed.next_fresh = true; }), turn_event::HookPrompt{.joins_queued = true}, kHooks}}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 2); EXPECT_FALSE(s.owed.next_fresh); }},
      {"hook prompt: a turn works", {in(phase::Idle{}), turn_event::HookPrompt{}, kHooks}, "working", std::nullopt, {reported(Signal::TurnStarted)}, {}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 1); EXPECT_FALSE(s.owed.next_fresh); }},
      {"hook stop: the end of the turn before the last one begun, late, nothing",
       {asked(in(sent("Second hi")), {"Second hi"}, {"First hi"}), hook_stop_of("First hi"), kHooksMayMiss}, "sent",
       Example{asked(in(sent("Second hi")), {"Second hi"}, {"First hi"}), hook_stop_of("Second hi"), kHooksMayMiss}},
      {"hook stop: after a failure drawn without words, a failure all the same",
       {in(phase::AwaitingWords{t0}), hook_stop(), kHooks}, "idle",
       Example{owing(in(phase::AwaitingWords{t0}), 0), hook_stop(), kHooks}, {reported(Signal::TurnFinished, "The agent's turn failed."), told(Kind::failed, "The agent's turn failed.")}},
      {"hook stop: the end the prompt standing told already, late, nothing",
       {in(phase::Idle{.told_by_screen = true}), hook_stop(), kHooksMayMiss}, "idle",
       Example{in(phase::Idle{}), hook_stop(), kHooksMayMiss}, {}, {}, [](const TurnState& s) { EXPECT_FALSE(std::get<phase::Idle>(s.phase).told_by_screen); }},
      {"hook stop: no prompt owes an end, nothing", {owing(in(worked(), W), 0), hook_stop(), kHooks}, "working",
       Example{owing(in(worked(), W), 1), hook_stop(), kHooks}},
      {"hook stop: the end of a turn before the last prompt's, the turn goes on",
       {owing(in(worked(), W), 2), hook_stop(), kHooks}, "working",
       Example{owing(in(worked(), W), 1), hook_stop(), kHooks}, {}, {}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 1); }},
      {"hook stop: a dialog the turn left on screen, the session waits for it",
       {owing(in(phase::Asking{}, dialog("Allow?")), 1), hook_stop(P::question), kHooks}, "asking",
       Example{owing(in(worked(), W), 1), hook_stop(), kHooks}, {}, {}, [](const TurnState& s) { EXPECT_EQ(s.owed.count, 0); }},
      {"hook stop: the end of a turn that took the messages queued behind it, no turn of theirs to come",
       {asked(queued(in(worked(), W), 1), {"First hi", "Second hi"}, {}), hook_stop_of("Second hi"), kHooksMayMiss},
       "idle",
       Example{asked(queued(in(worked(), W), 1), {"First hi", "Second hi"}, {}), hook_stop_of("First hi"),
               kHooksMayMiss}, {reported(Signal::TurnFinished), told(Kind::finished)}, {Example{asked(queued(in(worked(), W), 1), {"First hi", "Second hi"}, {}), going_in(hook_stop_of("Second hi")), kHooksMayMiss}}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 0); }},
      {"hook stop: the queued message's turn is to come", {queued(in(worked(), W), 1), hook_stop(), kHooks}, "held",
       Example{in(worked(), W), hook_stop(), kHooks}, {}, {}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 0); EXPECT_EQ(std::get<phase::Held>(s.phase).since, t0); }},
      {"hook stop: a message going in as the turn ends, its turn is to come",
       {in(worked(), W), going_in(hook_stop()), kHooks}, "held", Example{in(worked(), W), hook_stop(), kHooks}, {}, {}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Held>(s.phase).since, t0); }},
      {"hook stop: the turn's end, finished (a stopped turn's told as nothing)",
       {in(worked(), W), hook_stop(ScreenState::working), kHooks}, "idle", std::nullopt, {reported(Signal::TurnFinished), told(Kind::finished)}, {}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::Idle>(s.phase).ended_at_work, t0); }},
      {"hook failure: no prompt owes an end, nothing",
       {owing(in(worked(), W), 0), turn_event::HookFailure{"API Error: 500"}, kHooks}, "working",
       Example{owing(in(worked(), W), 1), turn_event::HookFailure{"API Error: 500"}, kHooks}},
      {"hook failure: the turn failed, told unless told already",
       {in(worked(), W), turn_event::HookFailure{"API Error: 500"}, kHooks}, "idle", std::nullopt, {reported(Signal::TurnFinished, "API Error: 500"), told(Kind::failed, "API Error: 500")}, {}, [](const TurnState& s) { EXPECT_TRUE(s.told.failure); EXPECT_EQ(s.told.hook_failure, "API Error: 500"); }},
      {"hook ended: the program's session ended, no prompt owes an end",
       {owing(in(worked(), W), 1), turn_event::HookEnded{}, kHooks}, "working", std::nullopt, {reported(Signal::SessionEnded)}, {}, [](const TurnState& s) { EXPECT_FALSE(s.owed.count); }},
      {"ended: nothing more is decided", {in(worked(), W), turn_event::Ended{}}, "ended"},
      {"exited: the program's exit, told once", {in(phase::Ended{}), turn_event::Exited{}}, "ended",
       Example{in(phase::Ended{true}), turn_event::Exited{}}, {reported(Signal::AgentExited), told(Kind::exited)}, {}, [](const TurnState& s) { EXPECT_TRUE(std::get<phase::Ended>(s.phase).exited); }},
      {"held: a message given up at the prompt, the prompt is told",
       {plus(in(phase::Idle{}), [](TurnState& s) { s.message_held = true; }), turn_event::MessageHeld{false}}, "idle",
       Example{plus(in(phase::Idle{}), [](TurnState& s) { s.message_held = true; }), turn_event::MessageHeld{true}}, {observed(Signal::ScreenPrompt), told(Kind::quiet_checkpoint, std::nullopt, true)}, {Example{in(phase::Idle{}), turn_event::MessageHeld{false}}, Example{plus(in(phase::Idle{}, reading(P::loading)), [](TurnState& s) { s.message_held = true; }), turn_event::MessageHeld{false}}}, [](const TurnState& s) { EXPECT_FALSE(s.message_held); }},
      {"held: a message held until the program loaded, or no longer",
       {in(phase::Idle{}), turn_event::MessageHeld{true}}, "idle", std::nullopt, {}, {}, [](const TurnState& s) { EXPECT_TRUE(s.message_held); }},
      {"refused: the core's text left in the box under a dialog", {in(phase::Asking{}), turn_event::Refused{"Hi"}},
       "asking", std::nullopt, {}, {}, [](const TurnState& s) { EXPECT_EQ(s.left, "Hi"); }},

      {"sent: right behind a message whose turn has not shown, the hooks to report its end",
       {in(phase::Sent{.since = t0, .text = "First"}), turn_event::Sent{false, t0, false, "Second"}, kHooks}, "sent",
       Example{owing(in(phase::Sent{.since = t0, .text = "First"}), 1), turn_event::Sent{false, t0, false, "Second"},
               kHooks},
       {},
       {Example{in(phase::Sent{.since = t0}), turn_event::Sent{false, t0, false, "Second"}, kHooks},
        Example{in(phase::Sent{.since = t0, .prompt_held = true, .text = "First"}),
                turn_event::Sent{false, t0, false, "Second"}}}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 1); EXPECT_EQ(s.asked.turn, std::vector<std::string>{"Second"}); EXPECT_FALSE(s.queue.at_work); }},
      {"sent: right behind a message whose turn has not shown, judged by the screen",
       {in(sent("First")), turn_event::Sent{false, t0, false, "Second"}}, "sent",
       Example{in(phase::Sent{.since = t0, .text = "First"}), turn_event::Sent{false, t0, false, "Second"}},
       {},
       {Example{in(sent()), turn_event::Sent{false, t0, false, "Second"}},
        Example{in(phase::Sent{.since = t0, .prompt_held = true, .command = true, .text = "/stats"}),
                turn_event::Sent{false, t0, false, "Second"}},
        Example{in(sent("First")), turn_event::Sent{.at = t0, .text = "Second", .after_stop = true}}, Example{in(sent("First")), turn_event::Sent{false, t0, false, "Second"}, kHooks}}, [](const TurnState& s) { EXPECT_EQ(s.queue.count, 1); EXPECT_EQ(s.asked.turn, std::vector<std::string>{"Second"}); ASSERT_TRUE(s.queue.at_work); EXPECT_EQ(s.queue.at_work->text, "Second"); }},
      {"tick: the banner stood still, its words awaited from the hook",
       {plus(in(phase::Failing{banner("")}), [](TurnState& s) { s.news.run_has_turn = true; }), tick(1s),
        kFailureHooks},
       "awaiting words",
       Example{plus(in(phase::Failing{banner("")}), [](TurnState& s) { s.news.run_has_turn = true; }), tick(500ms),
               kFailureHooks},
       {observed(Signal::ScreenPrompt)},
       {Example{plus(in(phase::Failing{banner("")}), [](TurnState& s) { s.news.run_has_turn = true; }), tick(1s)}}, [](const TurnState& s) { EXPECT_EQ(std::get<phase::AwaitingWords>(s.phase).since, t0 + 1s); }},
      {"hook asks: the dialog told in this turn, its notice late, nothing",
       {plus(in(worked(), W), [](TurnState& s) { s.told.dialog_this_turn = true; }),
        turn_event::HookAsks{"Claude needs your permission"}, kHooks},
       "working", Example{in(worked(), W), turn_event::HookAsks{"Claude needs your permission"}, kHooks}},
      {"hook asks: no dialog told, the session waits for the user",
       {in(worked(), W), turn_event::HookAsks{"Claude needs your permission"}, kHooks}, "asking", std::nullopt,
       {reported(Signal::NeedsInput), told(Kind::question, "Claude needs your permission")}, {},
       [](const TurnState& s) {
         // This is what makes a later notice in the same turn do nothing: the case before this one
         // starts with the flag set, gets the same event and stays at "working".
         EXPECT_TRUE(s.told.dialog_this_turn);
         // The turn was at work when the hook asked, so the dialog belongs to it. The flag matters
         // afterwards: with an end owed, the prompt after such a dialog goes back to "working",
         // and without the flag that row must not fire.
         EXPECT_TRUE(std::get<phase::Asking>(s.phase).in_turn);
       }},
  };
}

// What `example` fires: the rows, the phase it leaves, its actions.
row_cases::Fired<std::vector<TurnAction>> fire(const Example& example) {
  // Each call starts from a fresh state, so examples can run in any order. `step` changes the
  // state in place and returns the rows it fired and the actions they gave.
  TurnState state;
  example.given(state);
  StepResult result = step(state, example.traits, example.event);
  // Checked here so that it covers each hit and each near miss alike. An example whose own rows
  // come out right still fails if it leaves a state that breaks an invariant.
  EXPECT_EQ(broken_invariant(state), std::nullopt);
  // The phase is read after the step, as the one the row leaves. `Fired` keeps views and `state`
  // ends with this function, so `phase_name` must return text that does not live in the state.
  return {result.rows, phase_name(state.phase), std::move(result.actions)};
}

// The records each row's case leaves.
TEST(TurnRows, EachRowMovesTheRecordsItsCaseNames) {
  // The shared checks compare rows, phase and actions but never call `holds`, so the records need
  // a pass of their own. A case that names none gets the empty default and checks nothing here.
  for (const RowCase& c : cases()) {
    SCOPED_TRACE(c.row);
    TurnState state;
    c.hit.given(state);
    step(state, c.hit.traits, c.hit.event);
    c.holds(state);
  }
}

// Asks about the state as the example gives it, without stepping it first. The answer covers the
// conditions of the rows and not just the one that fires, which is how a condition that fails
// alone can be found.
std::vector<RowFit> fits(const Example& example) {
  TurnState state;
  example.given(state);
  return turn_row_fits(std::move(state), example.traits, example.event);
}


// `RowCase` supplies the data, and `fire` and `fits` are the only ways in which the shared checks
// touch the turn's machine. The row names come from the table itself, so a row added there fails
// here until it has a case.
TEST(TurnRows, EachRowItsCaseItsActionsAndANearMissForEachCondition) {
  row_cases::expect_the_table_row_by_row(cases(), turn_row_names(), fire, fits);
}

TEST(TurnRows, EveryDeadlineIsTakenByARow) {
  // The example's own event is not used: the question is whether the state it starts from can get
  // rid of the timer it asks for. Both the hits and the near misses supply such states.
  row_cases::expect_every_deadline_to_be_taken(cases(), [](const Example& e) -> std::optional<row_cases::Ticked> {
    TurnState state;
    e.given(state);
    const auto at = deadline(state, e.traits);
    // A state that asks for no deadline has no timer to keep, and the check passes over it.
    if (!at) return std::nullopt;
    // Taken before the tick, because the step may change the phase and a failure should name the
    // one that asked for the timer.
    const std::string_view phase = phase_name(state.phase);
    // The tick comes at the deadline exactly and not a moment later, so a row that compares with
    // "later than" where the deadline says "at" is caught here.
    return row_cases::Ticked{!step(state, e.traits, turn_event::Tick{*at}).rows.empty(), phase};
  });
}

// What every event does before the table reads it (`see`): the records a
// look, a message and a reported prompt keep, and what each ends of the
// phase before it. Each case is a rule, with its near miss where the rule
// has a condition.
TEST(TurnSee, EachEventKeepsItsRecordsAndEndsWhatItEnds) {
  using P = ScreenState;
  using B = BoxState;
  const auto W = reading(P::working);
  const auto Pr = reading(P::prompt, B::empty);
  // Looks at the kind alone. These rules are about whether something is told at all; the exact
  // texts, signals and order are compared by the table's cases.
  const auto has = [](const std::vector<TurnAction>& actions, Kind kind) {
    return std::any_of(actions.begin(), actions.end(), [kind](const TurnAction& a) { return a.kind == kind; });
  };
  // Unlike a row's case, a rule names no row. It checks the state and the actions after the whole
  // step, which includes what `see` did before the table was read. A name that begins with dots
  // continues the rule above it, as its near miss or its exception.
  struct Rule {
    const char* name;
    Example example;
    std::function<void(const TurnState&, const std::vector<TurnAction>&)> then;
  };
  const auto told_dialog = [](TurnState& s) { s.told.dialog = "Allow?"; };
  const auto left_hello = [](TurnState& s) { s.left = "hello"; };
  // Needed wherever a pending banner is to be told as a failure. The table's case for a banner
  // that stood still leaves this unset, and there the tick gives the prompt signal without a
  // `Kind::failed` action.
  const auto run_has_turn = [](TurnState& s) { s.news.run_has_turn = true; };
  const std::vector<Rule> rules = {
      {"a stop the program ignored, its work still drawn after its time, holds no longer",
       {in(worked(kStop), W), look(W, t0 + 3s)},
       [](const TurnState& s, const auto&) { EXPECT_FALSE(std::get<phase::Working>(s.phase).stop); }},
      {"... not before its time", {in(worked(kStop), W), look(W, t0 + 1s)},
       [](const TurnState& s, const auto&) { EXPECT_TRUE(std::get<phase::Working>(s.phase).stop); }},
      {"a banner that gives way to work was no end", {plus(in(phase::Failing{banner("Overloaded")}), run_has_turn), look(W)},
       [&](const TurnState& s, const auto& actions) {
         // The program went on by itself, so the banner was a passing one. The phase shows that
         // the work was accepted, and the missing failure shows that the banner was dropped and
         // not just put off.
         EXPECT_EQ(phase_name(s.phase), "working");
         EXPECT_FALSE(has(actions, Kind::failed));
       }},
      {"a banner that gives way before it stood still is told as it was",
       {plus(in(phase::Failing{banner("Overloaded")}), run_has_turn), look(Pr)},
       [&](const TurnState& s, const auto& actions) {
         // The next screen is the prompt and not work, so the banner was the turn's end although
         // it never stood for its full time. If it were only dropped, the failure would go untold.
         EXPECT_TRUE(has(actions, Kind::failed));
         // The words told are recorded as well as sent, here "Overloaded", taken from the phase's
         // banner because the new reading no longer holds them.
         EXPECT_EQ(s.told.error, "Overloaded");
       }},
      {"... not while it still stands", {plus(in(phase::Failing{banner("Overloaded")}), run_has_turn), look(banner("Overloaded"))},
       [&](const TurnState& s, const auto& actions) {
         // The same banner drawn again is neither work nor a way out of it, so the phase waits on,
         // and the tick decides later.
         EXPECT_EQ(phase_name(s.phase), "failing");
         EXPECT_FALSE(has(actions, Kind::failed));
       }},
      {"the dialog's choice moved to its \"no\", noted", {in(phase::Asking{}, dialog("Allow?")), look(declining(dialog("Allow?")))},
       [&](const TurnState&, const auto& actions) { EXPECT_TRUE(has(actions, Kind::note)); }},
      {"... once", {in(phase::Asking{}, declining(dialog("Allow?"))), look(declining(dialog("Allow?")))},
       [&](const TurnState&, const auto& actions) { EXPECT_FALSE(has(actions, Kind::note)); }},
      {"no dialog, the one told is forgotten", {plus(in(phase::Idle{}), told_dialog), look(Pr)},
       [](const TurnState& s, const auto&) { EXPECT_EQ(s.told.dialog, ""); }},
      {"... a dialog keeps it", {plus(in(phase::Asking{}, dialog("Allow?")), told_dialog), look(dialog("Allow?"))},
       [](const TurnState& s, const auto&) { EXPECT_EQ(s.told.dialog, "Allow?"); }},
      {"... so does a screen its reader cannot judge while the dialog stands",
       {plus(in(phase::Asking{}, dialog("Allow?")), told_dialog), look(reading(P::unknown))},
       [](const TurnState& s, const auto&) { EXPECT_EQ(s.told.dialog, "Allow?"); }},
      {"no work drawn, a hook's end no longer waits for it", {in(phase::Idle{.ended_at_work = t0}, W), look(Pr)},
       [](const TurnState& s, const auto&) { EXPECT_FALSE(std::get<phase::Idle>(s.phase).ended_at_work); }},
      {"the box again after a dialog, holding the core's text left under it: cleared",
       {plus(in(phase::Idle{}), left_hello), look(reading(P::prompt, B::holds, "hello"))},
       [&](const TurnState& s, const auto& actions) {
         // The box holds exactly what the core left there, "hello", so it may be emptied. The next
         // rule has "mine" in the box and must leave it alone, or the user would lose what they
         // typed.
         EXPECT_TRUE(has(actions, Kind::clear_box));
         // Forgotten in the same step, so that the next look at the box does not clear it again.
         EXPECT_FALSE(s.left);
       }},
      {"the box again after a dialog, holding the user's own: left alone, and forgotten",
       {plus(in(phase::Idle{}), left_hello), look(reading(P::prompt, B::holds, "mine"))},
       [&](const TurnState& s, const auto& actions) {
         EXPECT_FALSE(has(actions, Kind::clear_box));
         // Forgotten here too: the box has been read and its text is the user's. Kept on record,
         // the old text could match something the user types later.
         EXPECT_FALSE(s.left);
       }},
      {"... a box the reader cannot see keeps it", {plus(in(phase::Idle{}), left_hello), look(reading(P::prompt))},
       [](const TurnState& s, const auto&) { EXPECT_EQ(s.left, "hello"); }},
      {"the message sent at work seen in the box",
       {at_work(in(worked(), W), "Queued"), look(reading(P::working, B::holds, "Queued"))},
       [](const TurnState& s, const auto&) { EXPECT_TRUE(s.queue.at_work->seen); }},
      {"the message sent at work gone from the box it was seen in: taken",
       {at_work(in(worked(), W), "Queued", true), look(reading(P::working, B::empty))},
       [](const TurnState& s, const auto&) { EXPECT_FALSE(s.queue.at_work); }},
      {"... not before it was seen there", {at_work(in(worked(), W), "Queued"), look(reading(P::working, B::empty))},
       [](const TurnState& s, const auto&) { EXPECT_TRUE(s.queue.at_work); }},
      {"a screen the reader knows is no change of quiet time",
       {plus(in(phase::Idle{}), [](TurnState& s) { s.quiet.active = true; }), look(Pr)},
       [](const TurnState& s, const auto&) { EXPECT_FALSE(s.quiet.active); }},
      {"... one it does not know is", {plus(in(phase::Idle{}), [](TurnState& s) { s.quiet.active = true; }), look(reading(P::unknown))},
       [](const TurnState& s, const auto&) { EXPECT_TRUE(s.quiet.active); }},
      {"a message: a banner still pending is the turn before's, told first",
       {plus(in(phase::Failing{banner("Overloaded")}), run_has_turn), turn_event::Sent{false, t0}},
       [&](const TurnState& s, const auto& actions) {
         // The message begins a new turn and replaces the phase that held the banner, so the
         // failure has to be told in this same step or it is gone.
         EXPECT_TRUE(has(actions, Kind::failed));
         EXPECT_EQ(phase_name(s.phase), "sent");
       }},
      {"a message: a failure still awaiting its words is the turn before's, told plainly",
       {in(phase::AwaitingWords{t0}), turn_event::Sent{false, t0}},
       [&](const TurnState& s, const auto& actions) {
         // No words came from the hook before the next message, so the failure goes out without
         // them, and it must not be laid at the new message's door.
         EXPECT_TRUE(has(actions, Kind::failed));
         EXPECT_EQ(phase_name(s.phase), "sent");
       }},
      {"a message right after a stop, the stop owes nothing", {owing(in(worked(kStop), W), 1), turn_event::Sent{false, t0}, kHooks},
       [](const TurnState& s, const auto&) { EXPECT_EQ(s.owed.count, 0); }},
      {"a message after the interrupt keys, whatever the screen showed, the stop owes nothing",
       {owing(in(worked(), W), 1), turn_event::Sent{.at = t0, .after_stop = true}, kHooks},
       [](const TurnState& s, const auto&) { EXPECT_EQ(s.owed.count, 0); }},
      {"... any other message owes what was owed", {owing(in(worked(), W), 1), turn_event::Sent{true, t0}, kHooks},
       [](const TurnState& s, const auto&) { EXPECT_EQ(s.owed.count, 1); }},
      {"the message goes in, its turn news, the box emptied before it",
       {plus(in(phase::Idle{}),
             [](TurnState& s) {
               // Each field set here is one the message has to reset. They are given values other
               // than their resting ones, because otherwise the checks below would pass without
               // anything having been done.
               s.left = "hello";
               s.message_held = true;
               s.told.failure = true;
               s.told.dialog_this_turn = true;
             }),
        turn_event::Sent{.at = t0, .text = "Hi"}},
       [](const TurnState& s, const auto&) {
         // The box was emptied before the message went in, so there is nothing left in it to look
         // for. A record kept here could later match the text of the message itself.
         EXPECT_FALSE(s.left);
         EXPECT_FALSE(s.message_held);
         EXPECT_FALSE(s.told.failure);
         EXPECT_FALSE(s.told.dialog_this_turn) << "a message begins a turn of its own dialogs";
         // Not a reset but the start of the new turn's news: the turn was asked for, and by which
         // message.
         EXPECT_TRUE(s.news.asked);
         EXPECT_EQ(s.news.message, "Hi");
       }},
      {"a prompt reported: a failure still awaiting its words is the turn before's, told plainly",
       {in(phase::AwaitingWords{t0}), turn_event::HookPrompt{}, kHooks},
       [&](const TurnState& s, const auto& actions) {
         // The prompt hook meets the same pending failure as a message sent by the core. It is
         // told in this step, and the prompt then puts the turn at work.
         EXPECT_TRUE(has(actions, Kind::failed));
         EXPECT_EQ(phase_name(s.phase), "working");
       }},
  };
  // Each rule gets a state of its own, and its name is in the trace, since the checks inside
  // `then` would otherwise point only at a line in the list.
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    TurnState state;
    r.example.given(state);
    const StepResult result = step(state, r.example.traits, r.example.event);
    r.then(state, result.actions);
  }
}

// Only a dialog about the work of a message the core typed asks within
// that message's turn: one a command opens, or a sign-in or trust question
// that comes up after a message, is no turn's, and its answer ends none.
TEST(TurnRows, OnlyADialogAboutATypedMessagesWorkAsksWithinItsTurn) {
  // Has to match the table's name letter for letter. The lists below hold cases that expect the
  // row as well as cases that expect it not to fire, and the first kind matters: after a rename,
  // the second kind alone would still pass.
  const std::string_view row = "question: a dialog about the work of the message typed asks within its turn";
  const auto of_kind = [](std::string what, QuestionKind kind) {
    ScreenReading r = dialog(std::move(what));
    r.question = kind;
    return r;
  };
  // Built by `sent`, so the prompt counts as read and the text is there, as for an ordinary
  // message. The flag set on the next line is then the only thing that tells it from one.
  phase::Sent command = sent("/settings");
  command.command = true;
  struct Dialog {
    const char* name;
    phase::Sent sent;
    ScreenReading shown;
    bool in_turn;
  };
  const Dialog dialogs[] = {
      {"a write to confirm", sent("Write it"), dialog("Apply this change?"), true},
      {"a command's own", command, dialog("Settings"), false},
      {"a sign-in", sent("Write it"), of_kind("Enter Gemini API Key", QuestionKind::sign_in), false},
      {"a trust question", sent("Write it"), of_kind("Do you trust the files in this folder?", QuestionKind::trust),
       false},
  };
  for (const Dialog& d : dialogs) {
    TurnState state;
    in(d.sent)(state);
    const StepResult result = step(state, kScreen, look(d.shown));
    // Checks the row and not just the phase, since all four dialogs end at "asking". Only the row
    // and `in_turn` tell the confirmation of a write from the three that belong to no turn.
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), d.in_turn) << d.name;
    const auto* asking = std::get_if<phase::Asking>(&state.phase);
    // An assertion and not an expectation, because the pointer is read on the next line and is
    // null in any other phase.
    ASSERT_NE(asking, nullptr) << d.name;
    EXPECT_EQ(asking->in_turn, d.in_turn) << d.name;
  }
}

// Judged by the screen, a message typed right behind one the program took
// (its prompt read since) but whose work it has not drawn yet waits behind
// that turn, queued: a stop of the turn finds it there. Not before the
// program showed it took the first, nor behind a command (which may draw
// no turn) or a turn the user stopped (the prompt is the stop's).
TEST(TurnRows, AMessageRightBehindOneTakenWhoseWorkIsNotDrawnWaitsBehindIt) {
  const std::string_view row = "sent: right behind a message whose turn has not shown, judged by the screen";
  struct Before {
    const char* name;
    phase::Sent sent;
    bool queued;
    // Goes into the new message's `after_stop` and not into the state: the interrupt is known from
    // the message that follows it, whatever the phase says.
    bool after_the_interrupt = false;
  };
  // Only the first entry has it all: the prompt read since, a text, no command and no stop. Each
  // entry after it spoils that in its own way, and the launch's prompt does so by carrying no text
  // of a typed message.
  const Before before[] = {
      {"taken, its work not drawn", phase::Sent{.since = t0, .prompt_held = true, .text = "First"}, true},
      {"not shown taken", phase::Sent{.since = t0, .text = "First"}, false},
      {"a command", phase::Sent{.since = t0, .prompt_held = true, .command = true, .text = "/stats"}, false},
      {"the launch's prompt", phase::Sent{.since = t0, .prompt_held = true, .launch = true}, false},
      {"stopped", phase::Sent{.since = t0, .prompt_held = true, .text = "First"}, false, true},
  };
  for (const Before& b : before) {
    TurnState state;
    in(b.sent)(state);
    // A tenth of a second after the first message, so no row that waits for a time is involved;
    // what decides is how the first message stands.
    const StepResult result = step(
        state, kScreen, turn_event::Sent{.at = t0 + 100ms, .text = "Second", .after_stop = b.after_the_interrupt});
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), b.queued) << b.name;
    // The count is checked besides the row, because it is what a later stop finds. Where the
    // message is not queued, it stays at 0 whichever other row took it.
    EXPECT_EQ(state.queue.count, b.queued ? 1 : 0) << b.name;
  }
}

// The program runs the message queued behind a turn once that turn ends,
// with or without a prompt between that a look catches: the work drawn
// under that message is its turn, and the queue is empty behind it. Work
// under the same message again is the same turn's.
TEST(TurnRows, WorkUnderTheQueuedMessageIsItsTurnWithOrWithoutAPromptBetween) {
  // `between` holds what the looks catch after the first turn's work, and `under_next` the message
  // that the next work is drawn under. Only the second should change the count.
  struct Case {
    const char* name;
    std::vector<ScreenReading> between;
    std::string under_next;
    int queued_after;
  };
  const Case cases[] = {
      {"straight on", {}, "Second", 0},
      {"a prompt between", {reading(ScreenState::prompt, BoxState::empty)}, "Second", 0},
      {"the same turn's work", {}, "First", 1},
      {"the same turn's work after a prompt", {reading(ScreenState::prompt, BoxState::empty)}, "First", 1},
  };
  for (const Case& k : cases) {
    TurnState state;
    queued(in(worked(), under(reading(ScreenState::working), "First")), 1)(state);
    TurnClock::time_point at = t0;
    // Time moves on by 250ms with each look. A prompt here puts the turn into "ending", which
    // keeps "First" as the message it worked under; a quarter of a second is too short to finish
    // it, since the table's case needs more than 1s.
    for (const ScreenReading& r : k.between) step(state, kScreen, look(r, at += 250ms));
    // With "Second" the queued message has begun and the count falls from 1 to 0. With "First"
    // again, the prompt between was only a pause, and the message goes on waiting.
    step(state, kScreen, look(under(reading(ScreenState::working), k.under_next), at += 250ms));
    EXPECT_EQ(state.queue.count, k.queued_after) << k.name;
    EXPECT_TRUE(std::holds_alternative<phase::Working>(state.phase)) << k.name;
  }
}

// After a stop, work drawn under another message than the stopped turn's
// is the queued message's turn, whatever half-drawn screen a look caught
// between the two (a program erases its rows to draw the stop); a prompt
// between is the program's between the two turns, and the turn stopped
// ended there.
TEST(TurnRows, WorkUnderTheQueuedMessageAfterAStopIsItsTurnWhateverWasHalfDrawnBetween) {
  const std::string_view row = "working: after a stop, work under another message is the queued message's turn";
  // `queued_turn` says whether the row for work after a stop fires, not whether the queued message
  // runs. It runs in all four cases; after a prompt it just gets there by other rows.
  struct Between {
    const char* name;
    std::vector<ScreenReading> looks;
    bool queued_turn;
  };
  const Between between[] = {
      {"nothing", {}, true},
      {"a screen half drawn", {reading(ScreenState::loading)}, true},
      {"two of them", {reading(ScreenState::loading), reading(ScreenState::loading)}, true},
      {"the prompt", {reading(ScreenState::prompt, BoxState::empty)}, false},
  };
  for (const Between& b : between) {
    TurnState state;
    queued(in(worked(), under(reading(ScreenState::working), "First")), 1)(state);
    // The stop is put into the state by its event and not by `worked(kStop)`, so the test follows
    // the path from the request on. `QueueAtStop::run` tells it that the queued message will run
    // once the turn is stopped.
    step(state, kScreen, turn_event::StopAsked{t0, kStopShown, QueueAtStop::run, true});
    // 200ms after the stop, well within the time it holds. A half-drawn screen reads as loading
    // and leaves the stop standing, while a prompt ends the stopped turn and lets the queued
    // message count as sent.
    for (const ScreenReading& r : b.looks) step(state, kScreen, look(r, t0 + 200ms));
    // After nothing or a loading screen, the stopped turn is still the current one, and work under
    // "Second" fires the row. After the prompt no stop is left to follow, so the work is simply
    // that of the message already under way.
    const StepResult result = step(state, kScreen, look(under(reading(ScreenState::working), "Second"), t0 + 400ms));
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), b.queued_turn) << b.name;
    // Either way the session works on the queued message's turn, its
    // prompt the end of that turn and not a stop.
    const auto* working = std::get_if<phase::Working>(&state.phase);
    ASSERT_NE(working, nullptr) << b.name;
    // A stop left standing here would make the next prompt end the queued message's turn as
    // stopped, and its finish would never be told.
    EXPECT_FALSE(working->stop.has_value()) << b.name;
  }
}

// Where its hooks may miss a turn's end, the prompt after the turn's work
// ends it wherever the turn stood: at work, with a message queued behind
// it, or at a dialog of the turn answered with no work drawn since.
// Hooks that tell every end leave it to them.
TEST(TurnRows, ThePromptAfterWorkEndsATurnWhoseHooksMayMissItsEndWhereverItStood) {
  const std::string_view row = "prompt: after work, with hooks that may miss its end, the turn is ending";
  const ScreenReading W = reading(ScreenState::working);
  const ScreenReading Pr = reading(ScreenState::prompt, BoxState::empty);
  struct Stood {
    const char* name;
    Given given;
  };
  // The three places a turn can stand when its prompt appears. The answered dialog is the one
  // without work drawn since: it counts through `in_turn`, which says that the dialog came out of
  // a turn.
  const Stood stood[] = {
      {"at work", in(worked(), W)},
      {"a message queued behind it", queued(in(worked(), W), 1)},
      {"a dialog of the turn answered",
       plus(in(phase::Asking{.in_turn = true}, dialog("Allow?")), [](TurnState& s) { s.told.dialog_answered = true; })},
  };
  for (const Stood& s : stood) {
    // The same state and the same look under both traits, so a difference in outcome can come only
    // from what the two sets differ in, which is whether an end may go untold by the hooks.
    for (const TurnTraits* traits : {&kHooksMayMiss, &kHooks}) {
      const bool may_miss = traits->hooks_may_miss_end;
      TurnState state;
      s.given(state);
      const StepResult result = step(state, *traits, look(Pr));
      EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), may_miss)
          << s.name << (may_miss ? "" : ", hooks that tell every end");
      // The negative half matters as much: with hooks that tell each end, a move to "ending" would
      // let the screen finish a turn that its hook is still going to finish.
      EXPECT_EQ(phase_name(state.phase) == "ending", may_miss) << s.name;
    }
  }
}

// Which turn a hook's end is, by the last message it names, as the core
// sent the messages: the turn before the last one begun only where it
// names a message of that turn and none of the last (spaces and line ends
// aside, as the program hands a message back). A message typed in the
// terminal since leaves nothing known; a command is no turn.
TEST(TurnRows, AHooksEndNamesWhichTurnItEnds) {
  const std::string_view row = "hook stop: the end of the turn before the last one begun, late, nothing";
  // `first` and `next` go to two turns one after the other, `since` is what happens after them,
  // and `named` is the message the hook gives as its turn's last. `late` is expected only where
  // that message points to the first turn and nowhere else.
  struct Named {
    const char* name;
    const char* first;
    const char* next;
    std::string named;
    bool late;
    std::function<void(TurnState&)> since = [](TurnState&) {};
  };
  // Sends by the event and not by setting `asked`, so the record that the stop is judged by is the
  // one the machine keeps itself. `queued` says that the message went in while a turn was at work.
  const auto send = [](TurnState& s, std::string text, bool queued = false, bool command = false) {
    step(s, kHooksMayMiss, turn_event::Sent{queued, t0, command, std::move(text)});
  };
  const std::vector<Named> cases = {
      {"the turn before's message", "First hi", "Second\nhi", "First hi", true},
      {"the turn before's, trimmed, with line ends of its own", "First\nhi", "Second\nhi", " First\r\nhi \n", true},
      {"the last turn's, trimmed, with line ends of its own", "First hi", "Second\nhi", " Second\r\nhi \n", false},
      {"the turn before's message sent again behind the last turn, at work", "Go on", "Fix it", "Go on", false,
       [&](TurnState& s) {
         // Puts the second turn at work, with work on the screen, so that "Go on" is sent into it
         // and waits there. The text now belongs to the last turn as well as to the one before,
         // and an end that names it can't be called late.
         s.phase = worked();
         s.seen.last = reading(ScreenState::working, BoxState::empty);
         send(s, "Go on", true);
       }},
      {"the turn before's message sent again right behind the last, its work not shown", "Go on", "Fix it", "Go on",
       false, [&](TurnState& s) { send(s, "Go on"); }},
      {"the same message sent to both turns", "Say hi", "Say hi", "Say hi", false},
      {"a message no turn was sent", "First hi", "Second\nhi", "Something else", false},
      {"a command sent since", "First hi", "Second\nhi", "First hi", true,
       [&](TurnState& s) {
         // Idle first, so that the command goes in at the prompt. As a command is no turn, it
         // leaves the record of the two turns alone, and an end that names "First hi" is still the
         // late one.
         s.phase = phase::Idle{};
         send(s, "/status", false, true);
       }},
      {"a message typed in the terminal since", "First hi", "Second\nhi", "First hi", false,
       [](TurnState& s) { step(s, kHooksMayMiss, turn_event::MessageTyped{}); }},
  };
  for (const Named& n : cases) {
    TurnState state;
    in(phase::Idle{})(state);
    send(state, n.first);
    // Ends the first turn without a hook, which is the situation a late end comes from. Without
    // this, the second message would go in right behind one whose turn has not shown and be
    // counted as queued behind it, not as the start of a turn of its own.
    state.phase = phase::Idle{};
    send(state, n.next);
    n.since(state);
    // The traits are those whose hooks may leave an end out, for only there can the core have
    // moved on before the hook speaks. In the case "the same message sent to both turns" the name
    // fits either turn, and the end is taken as the last one's.
    const StepResult result = step(state, kHooksMayMiss, hook_stop_of(n.named));
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), n.late) << n.name;
  }
}

}  // namespace

// How a failure shows an action (found by argument-dependent lookup).
void PrintTo(const TurnAction& a, std::ostream* os) { *os << code(a); }

}  // namespace kelvo::agent
