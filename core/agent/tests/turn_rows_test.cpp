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

const TurnClock::time_point t0 = TurnClock::time_point{} + 1h;

const TurnTraits kScreen{.hooks = false, .heuristics = true, .knows_prompt = true, .quiet = 5s};
const TurnTraits kHooks{.hooks = true, .heuristics = false, .knows_prompt = true, .quiet = 4s};
const TurnTraits kHooksMayMiss{
    .hooks = true, .heuristics = false, .knows_prompt = true, .quiet = 4s, .hooks_may_miss_end = true};

ScreenReading reading(ScreenState state, BoxState box = BoxState::unknown, std::string text = {}) {
  ScreenReading r;
  r.state = state;
  r.box = box;
  r.box_text = std::move(text);
  return r;
}
ScreenReading banner(std::string what, std::string under = {}) {
  ScreenReading r = reading(ScreenState::error, BoxState::empty);
  r.what = std::move(what);
  r.under = std::move(under);
  return r;
}
ScreenReading declining(ScreenReading r) {
  r.declining = true;
  return r;
}
ScreenReading dialog(std::string what) {
  ScreenReading r = reading(ScreenState::question);
  r.what = std::move(what);
  return r;
}
ScreenReading under(ScreenReading r, std::string message) {
  r.under = std::move(message);
  return r;
}
ScreenReading prompt_after(std::string last_turn) {
  ScreenReading r = reading(ScreenState::prompt, BoxState::empty);
  r.last_turn = std::move(last_turn);
  return r;
}

// The prompt under a turn the user stopped, as the program marks it.
ScreenReading stopped_prompt() {
  ScreenReading r = reading(ScreenState::prompt, BoxState::empty);
  r.turn_stopped = true;
  return r;
}

turn_event::Look look(ScreenReading r, TurnClock::time_point at = t0, bool changed = true) {
  return turn_event::Look{std::move(r), changed, at};
}
turn_event::Tick tick(TurnClock::duration after) { return turn_event::Tick{t0 + after}; }
turn_event::HookStop hook_stop(ScreenState now = ScreenState::prompt) {
  return turn_event::HookStop{reading(now), t0};
}
// A hook's end naming `message` as its turn's last.
turn_event::HookStop hook_stop_of(std::string message) {
  return turn_event::HookStop{reading(ScreenState::prompt), t0, std::move(message)};
}
// A hook's end come while the core types a message.
turn_event::HookStop going_in(turn_event::HookStop stop) {
  stop.message_going_in = true;
  return stop;
}

using Given = std::function<void(TurnState&)>;
Given nothing = [](TurnState&) {};
// The state `phase`, the screen last showing `last` since t0.
Given in(TurnPhase phase, ScreenReading last = reading(ScreenState::prompt, BoxState::empty)) {
  return [phase = std::move(phase), last = std::move(last)](TurnState& s) {
    s.phase = phase;
    s.seen.last = last;
    s.seen.changed_at = t0;
    if (last.state == ScreenState::working) s.seen.work_under = last.under;
  };
}
// `first`, then `more`.
Given plus(Given first, std::function<void(TurnState&)> more) {
  return [first = std::move(first), more = std::move(more)](TurnState& s) {
    first(s);
    more(s);
  };
}
Given owing(Given given, int owed) {
  return plus(std::move(given), [owed](TurnState& s) { s.owed.count = owed; });
}
// At work, `owed` ends owed by the prompts reported since the turn began.
Given queued_prompts(int owed) {
  return plus(owing(in(phase::Working{true}, reading(ScreenState::working)), owed),
              [](TurnState& s) { s.owed.next_fresh = false; });
}
Given queued(Given given, int count) {
  return plus(std::move(given), [count](TurnState& s) { s.queue.count = count; });
}
// The core sent `turn` into the last turn it began, and `before` into the
// one before.
Given asked(Given given, std::vector<std::string> turn, std::vector<std::string> before) {
  return plus(std::move(given), [turn = std::move(turn), before = std::move(before)](TurnState& s) {
    s.asked = Asked{turn, before};
  });
}
Given at_work(Given given, std::string text, bool seen = false) {
  return plus(std::move(given), [text = std::move(text), seen](TurnState& s) {
    s.queue.at_work = AtWork{text, t0, false, seen};
  });
}

const Stop kStop{t0, kStopShown};
phase::Working worked(std::optional<Stop> stop = std::nullopt) { return phase::Working{true, stop}; }
phase::Sent sent(std::optional<std::string> text = std::nullopt) {
  return phase::Sent{.since = t0, .prompt_held = true, .text = std::move(text)};
}

struct Example {
  Given given;
  TurnEvent event;
  TurnTraits traits = kScreen;
};
struct RowCase {
  std::string_view row;
  Example hit;
  std::string_view then;  // the phase the hit leaves
  std::optional<Example> miss = std::nullopt;
};

std::vector<RowCase> cases() {
  using P = ScreenState;
  using B = BoxState;
  const auto W = reading(P::working);
  const auto Pr = reading(P::prompt, B::empty);
  return {
      {"launched: the first turn is sent", {nothing, turn_event::Launched{}}, "sent"},

      {"look: a stop the program ignored, its work still drawn after its time, holds no longer",
       {in(worked(kStop), W), look(W, t0 + 3s)}, "working", Example{in(worked(kStop), W), look(W, t0 + 1s)}},
      {"look: a banner that gives way to work was no end", {in(phase::Failing{banner("Overloaded")}), look(W)},
       "working", Example{in(phase::Idle{}), look(W)}},
      {"look: a banner that gives way before it stood still is told as it was",
       {in(phase::Failing{banner("Overloaded")}), look(Pr)}, "idle",
       Example{in(phase::Failing{banner("Overloaded")}), look(banner("Overloaded"))}},
      {"look: a screen its reader cannot judge while the dialog stands, the question stands on",
       {plus(in(phase::Asking{}, dialog("Allow?")), [](TurnState& s) { s.told.dialog = "Allow?"; }),
        look(reading(P::unknown))},
       "asking",
       Example{plus(in(phase::Asking{}, dialog("Allow?")),
                    [](TurnState& s) {
                      s.told.dialog = "Allow?";
                      s.told.dialog_answered = true;
                    }),
               look(reading(P::unknown))}},
      {"look: the dialog's choice moved to its \"no\", noted",
       {in(phase::Asking{}, dialog("Allow?")), look(declining(dialog("Allow?")))}, "asking",
       Example{in(phase::Asking{}, declining(dialog("Allow?"))), look(declining(dialog("Allow?")))}},
      {"look: no dialog, the one told is forgotten",
       {plus(in(phase::Idle{}), [](TurnState& s) { s.told.dialog = "Allow?"; }), look(Pr)}, "idle",
       Example{plus(in(phase::Idle{}), [](TurnState& s) { s.told.dialog = "Allow?"; }), look(dialog("Allow?"))}},
      {"look: no work drawn, a hook's end no longer waits for it",
       {in(phase::Idle{.ended_at_work = t0}, W), look(Pr)}, "idle", Example{in(phase::Idle{}, W), look(Pr)}},
      {"look: the box again after a dialog, holding the core's text left under it: cleared",
       {plus(in(phase::Idle{}), [](TurnState& s) { s.left = "hello"; }), look(reading(P::prompt, B::holds, "hello"))},
       "idle",
       Example{plus(in(phase::Idle{}), [](TurnState& s) { s.left = "hello"; }),
               look(reading(P::prompt, B::holds, "mine"))}},
      {"look: the box again after a dialog, without the core's text: forgotten",
       {plus(in(phase::Idle{}), [](TurnState& s) { s.left = "hello"; }), look(Pr)}, "idle",
       Example{in(phase::Idle{}), look(Pr)}},
      {"look: the message sent at work seen in the box",
       {at_work(in(worked(), W), "Queued"), look(reading(P::working, B::holds, "Queued"))}, "working",
       Example{at_work(in(worked(), W), "Queued"), look(reading(P::working, B::empty))}},
      {"look: the message sent at work gone from the box it was seen in: taken",
       {at_work(in(worked(), W), "Queued", true), look(reading(P::working, B::empty))}, "working",
       Example{at_work(in(worked(), W), "Queued", false), look(reading(P::working, B::empty))}},
      {"look: a screen the reader knows is no change of quiet time",
       {plus(in(phase::Idle{}), [](TurnState& s) { s.quiet.active = true; }), look(Pr)}, "idle",
       Example{plus(in(phase::Idle{}), [](TurnState& s) { s.quiet.active = true; }), look(reading(P::unknown))}},

      {"working: the message sent at the prompt found in the box under work is followed as one sent at work",
       {in(sent("Then")), look(reading(P::working, B::holds, "Then\n"))}, "working",
       Example{in(sent("Then")), look(reading(P::working, B::holds, "Mine"))}},
      {"working: the message sent at work still in the box a settle after: its submit keys again",
       {at_work(in(worked(), W), "Queued"), look(reading(P::working, B::holds, "Queued"), t0 + 2s)}, "working",
       Example{at_work(in(worked(), W), "Queued"), look(reading(P::working, B::holds, "Queued"), t0 + 1s)}},
      {"working: the turn a hook ended, still drawn, is no new work",
       {owing(in(phase::Idle{.ended_at_work = t0}, W), 0), look(W, t0 + 3s), kHooks}, "idle",
       Example{in(phase::Idle{.ended_at_work = t0}, W), look(W, t0 + 3s), kHooks}},
      {"working: the turn a hook ended with a message to come, still drawn, is no new work",
       {in(phase::Held{.since = t0, .at_work = true}, W), look(W, t0 + 1s), kHooks}, "held",
       Example{in(phase::Held{.since = t0, .at_work = true}, W), look(W, t0 + 2s), kHooks}},
      {"working: work drawn a moment after a hook's stop, no message since, is no new work",
       {in(phase::Idle{.hook_ended = t0}), look(W, t0 + 1s), kHooks}, "idle",
       Example{in(phase::Idle{.hook_ended = t0}), look(W, t0 + 2s), kHooks}},
      {"working: after a stop, work under another message is the queued message's turn",
       {queued(in(worked(kStop), under(W, "First")), 1), look(under(W, "Second"))}, "working",
       Example{queued(in(worked(kStop), under(W, "First")), 1), look(under(W, "First"))}},
      {"working: work under another message, a message queued, is the queued message's turn",
       {queued(in(worked(), under(W, "First")), 1), look(under(W, "Second"))}, "working",
       Example{queued(in(worked(), under(W, "First")), 1), look(under(W, "First"))}},
      {"working: work again after the prompt, under another message, a message queued, is the queued message's turn",
       {queued(in(phase::Ending{.since = t0, .work_under = "First"}), 1), look(under(W, "Second"))}, "working",
       Example{queued(in(phase::Ending{.since = t0, .work_under = "First"}), 1), look(under(W, "First"))}},
      {"working: the turn works", {in(phase::Idle{}), look(W)}, "working"},

      {"prompt: a message taken whose turn has not begun works",
       {in(phase::Sent{.since = t0, .turn_at_send = "Turn 1"}, reading(P::prompt, B::holds, "Hi")),
        look(prompt_after("Turn 1"))},
       "sent",
       Example{in(phase::Sent{.since = t0, .turn_at_send = "Turn 1"}, reading(P::prompt, B::holds, "Hi")),
               look(prompt_after("Turn 2"))}},
      {"prompt: a message taken whose answer is drawn under the prompt works",
       {in(sent()), turn_event::Look{Pr, true, t0, true}}, "sent", Example{in(sent()), turn_event::Look{Pr, true, t0}}},
      {"prompt: after a message, held until its work shows", {in(sent(), W), look(Pr)}, "sent",
       Example{in(phase::Idle{}, W), look(Pr)}},
      {"prompt: the message sent at work standing in the box goes as a turn of its own",
       {at_work(in(worked(), W), "Queued"), look(reading(P::prompt, B::holds, "Queued"))}, "sent",
       Example{at_work(in(worked(), W), "Queued"), look(Pr)}},
      {"prompt: a stopped turn, the program running the message queued behind it",
       {queued(in(worked(kStop), W), 1), look(Pr)}, "sent", Example{in(worked(kStop), W), look(Pr)}},
      {"prompt: the turn the user stopped ends, nothing told, no end owed", {in(worked(kStop), W), look(Pr)}, "idle",
       Example{in(worked(), W), look(Pr)}},
      {"prompt: the dialog gone, its turn shown stopped, ends so",
       {owing(in(phase::Asking{true}, dialog("Allow?")), 1), look(stopped_prompt()), kHooks}, "idle",
       Example{owing(in(phase::Asking{true}, dialog("Allow?")), 1), look(Pr), kHooks}},
      {"prompt: a turn's end told once the prompt stands", {in(phase::Ending{t0}, W), look(Pr)}, "ending",
       Example{in(worked(), W), look(Pr)}},
      {"prompt: a failure awaiting its words stays so", {in(phase::AwaitingWords{t0}, W), look(Pr)},
       "awaiting words", Example{in(phase::Idle{}, W), look(Pr)}},
      {"prompt: still the prompt, nothing new", {in(phase::Idle{}, Pr), look(Pr)}, "idle",
       Example{in(phase::Idle{}, W), look(Pr)}},
      {"prompt: after work, without hooks, the turn is ending", {in(worked(), W), look(Pr)}, "ending",
       Example{in(worked(), W), look(Pr), kHooks}},
      {"prompt: after work, with hooks that may miss its end, the turn is ending",
       {in(worked(), W), look(Pr), kHooksMayMiss}, "ending", Example{in(worked(), W), look(Pr), kHooks}},
      {"prompt: between a turn and the queued one's, the hook tells the end",
       {queued(in(worked(), W), 1), look(Pr), kHooks}, "working", Example{in(worked(), W), look(Pr), kHooks}},
      {"prompt: the answer drawn before its owed Stop hook, the hook tells the end",
       {owing(in(worked(), W), 1), look(Pr), kHooks}, "working",
       Example{owing(in(worked(), W), 0), look(Pr), kHooks}},
      {"prompt: the dialog of a turn at work answered, the turn goes on until its owed Stop",
       {owing(in(phase::Asking{.in_turn = true}, dialog("Allow?")), 1), look(Pr), kHooks}, "working",
       Example{owing(in(phase::Asking{.in_turn = true}, dialog("Allow?")), 0), look(Pr), kHooks}},
      {"prompt: a loading program comes to its prompt with a message held for it, nothing told",
       {plus(in(phase::Idle{}, reading(P::loading)), [](TurnState& s) { s.message_held = true; }), look(Pr)}, "idle",
       Example{in(phase::Idle{}, reading(P::loading)), look(Pr)}},
      {"prompt: idle", {in(phase::Working{}, W), look(Pr), kHooks}, "idle"},

      {"question: the dialog told, still drawn, the session still waits",
       {plus(in(phase::Asking{}, dialog("Allow?")), [](TurnState& s) { s.told.dialog = "Allow?"; }),
        look(dialog("Allow?"))},
       "asking",
       Example{plus(in(phase::Asking{}, dialog("Allow?")), [](TurnState& s) { s.told.dialog = "Trust?"; }),
               look(dialog("Allow?"))}},
      {"question: a dialog about the work of the message typed asks within its turn",
       {in(sent("Write it")), look(dialog("Apply this change?"))}, "asking",
       Example{in(sent()), look(dialog("Apply this change?"))}},
      {"question: a dialog asks the user", {in(worked(), W), look(dialog("Allow?"))}, "asking"},

      {"error: the message sent under the last turn's banner, in the box or taken under it, is no failure",
       {in(sent()), look([] {
          ScreenReading r = banner("Overloaded");
          r.box = B::holds;
          r.box_text = "Hi";
          return r;
        }())},
       "sent", Example{in(sent()), look(banner("Overloaded"))}},
      {"error: the banner drawn further, or under another message, is the one told",
       {in(phase::Failing{banner("Over")}), look(banner("Overloaded"))}, "failing",
       Example{in(phase::Failing{banner("Overloaded")}), look(banner("Over"))}},
      {"error: the banner redrawn cut keeps the whole", {in(phase::Failing{banner("Overloaded")}), look(banner("Over"))},
       "failing", Example{in(phase::Idle{}), look(banner("Over"))}},
      {"error: a banner, told once it stands still", {in(worked(), W), look(banner("Overloaded"))}, "failing"},

      {"loading: nothing", {in(phase::Idle{}), look(reading(P::loading))}, "idle"},
      {"unknown: a command's screen its reader does not know is no turn",
       {in(phase::Sent{.since = t0, .command = true}), look(reading(P::unknown))}, "sent",
       Example{in(phase::Sent{.since = t0}), look(reading(P::unknown))}},
      {"unknown: judged by quiet time, a change is work", {in(phase::Idle{}), look(reading(P::unknown))}, "idle",
       Example{in(phase::Idle{}), look(reading(P::unknown), t0, false)}},

      {"tick: the prompt stood the quiet time without the owed stop, the turn is over",
       {owing(in(worked(), Pr), 1), tick(5s), kHooks}, "idle", Example{owing(in(worked(), Pr), 1), tick(1s), kHooks}},
      {"tick: the banner stood still, told", {in(phase::Failing{banner("Overloaded")}), tick(1s)}, "idle",
       Example{in(phase::Failing{banner("Overloaded")}), tick(500ms)}},
      {"tick: the message sent at work still in the box a settle after, its submit keys again",
       {at_work(in(worked(), reading(P::working, B::holds, "Queued")), "Queued"), tick(2s)}, "working",
       Example{at_work(in(worked(), reading(P::prompt, B::holds, "Queued")), "Queued"), tick(2s)}},
      {"tick: the failure's words never came, told plainly", {in(phase::AwaitingWords{t0}), tick(6s)}, "idle",
       Example{in(phase::AwaitingWords{t0}), tick(1s)}},
      {"tick: a message taken whose turn never showed, told",
       {in(phase::Sent{.since = t0, .prompt_held = true, .turn_at_send = "Turn 1"}, prompt_after("Turn 1")),
        tick(3min)},
       "idle",
       Example{in(phase::Sent{.since = t0, .prompt_held = true, .turn_at_send = "Turn 1"}, prompt_after("Turn 2")),
               tick(3min)}},
      {"tick: the message still in the box, its submit keys again",
       {in(sent(), reading(P::prompt, B::holds, "Hi")), tick(2s)}, "sent",
       Example{in(phase::Sent{.since = t0, .prompt_held = true, .retyped = 1}, reading(P::prompt, B::holds, "Hi")),
               tick(2s)}},
      {"tick: the message still in the box after its keys went in again, not taken",
       {in(phase::Sent{.since = t0, .prompt_held = true, .retyped = 1}, reading(P::prompt, B::holds, "Hi")),
        tick(7s)},
       "idle", Example{in(phase::Sent{.since = t0, .prompt_held = true, .retyped = 1}), tick(7s)}},
      {"tick: a turn over before a look saw it, finished", {in(sent()), tick(6s)}, "idle",
       Example{in(sent()), tick(6s), kHooks}},
      {"tick: a turn over before a look saw it, stopped or told by hooks, nothing told",
       {in(sent()), tick(6s), kHooks}, "idle", Example{in(sent(), W), tick(6s), kHooks}},
      {"tick: the prompt after a message gave way to something else, no longer sent", {in(sent(), W), tick(6s)},
       "idle", Example{in(phase::Sent{.since = t0}, W), tick(6s)}},
      {"tick: the prompt stood after the turn, finished", {in(phase::Ending{t0}), tick(2s)}, "idle",
       Example{in(phase::Ending{t0, kStop}), tick(2s)}},
      {"tick: the prompt stood after a stopped turn, nothing told", {in(phase::Ending{t0, kStop}), tick(2s)}, "idle",
       Example{in(phase::Ending{t0, kStop}), tick(1s)}},
      {"tick: quiet on a screen the reader does not know, logged once",
       {plus(in(phase::Idle{}, reading(P::unknown)), [](TurnState& s) { s.quiet.active = true; }), tick(6s)}, "idle",
       Example{plus(in(phase::Idle{}, reading(P::unknown)),
                    [](TurnState& s) {
                      s.quiet.active = true;
                      s.quiet.unrecognised_logged = true;
                    }),
               tick(6s)}},
      {"tick: quiet for the quiet time, idle (asking where the prompt pattern shows)",
       {plus(in(phase::Idle{}, reading(P::unknown)), [](TurnState& s) { s.quiet.active = true; }), tick(6s)}, "idle",
       Example{in(phase::Idle{}, reading(P::unknown)), tick(6s)}},

      {"sent: a banner still pending is the turn before's, told first",
       {in(phase::Failing{banner("Overloaded")}), turn_event::Sent{false, t0}}, "sent",
       Example{in(phase::Idle{}), turn_event::Sent{false, t0}}},
      {"sent: a failure still awaiting its words is the turn before's, told plainly",
       {in(phase::AwaitingWords{t0}), turn_event::Sent{false, t0}}, "sent",
       Example{in(phase::Idle{}), turn_event::Sent{false, t0}}},
      {"sent: a message right after a stop, the stop owes nothing",
       {owing(in(worked(kStop), W), 1), turn_event::Sent{false, t0}, kHooks}, "sent",
       Example{owing(in(worked(kStop), W), 0), turn_event::Sent{false, t0}, kHooks}},
      {"sent: a message after the interrupt keys, whatever the screen showed, the stop owes nothing",
       {owing(in(worked(), W), 1), turn_event::Sent{.at = t0, .after_stop = true}, kHooks}, "sent",
       Example{owing(in(worked(), W), 1), turn_event::Sent{false, t0}, kHooks}},
      {"sent: the message goes in, its turn news, the box emptied before it",
       {in(phase::Idle{}), turn_event::Sent{false, t0}}, "sent"},
      // Near miss: hooks that report each prompt count the turns themselves.
      {"sent: right behind a message whose turn has not shown, the message waits behind it",
       {in(phase::Sent{.since = t0, .text = "First"}), turn_event::Sent{false, t0}, kHooks}, "sent",
       Example{owing(in(phase::Sent{.since = t0, .text = "First"}), 1), turn_event::Sent{false, t0}, kHooks}},
      {"sent: at work, the message waits in the program's queue", {in(worked(), W), turn_event::Sent{true, t0}},
       "working", Example{in(worked(), W), turn_event::Sent{false, t0}}},
      {"sent: at the prompt, the message is sent", {in(phase::Idle{}), turn_event::Sent{false, t0}}, "sent"},

      {"stop: the prompts queued behind the stopped turn run, the turn goes on as theirs",
       {owing(in(worked(), W), 2), turn_event::StopAsked{.at = t0, .queue = QueueAtStop::run}, kHooks}, "working",
       Example{owing(in(worked(), W), 2), turn_event::StopAsked{.at = t0}, kHooks}},
      {"stop: the turn under way is to end stopped", {in(worked(), W), turn_event::StopAsked{t0}}, "working",
       Example{in(phase::Idle{}), turn_event::StopAsked{t0}}},
      {"stop: work drawn that no look read yet, the stop waits for it",
       {in(phase::Idle{}), turn_event::StopAsked{.at = t0, .working = true}}, "working",
       Example{in(phase::Idle{.ended_at_work = t0}), turn_event::StopAsked{.at = t0, .working = true}}},
      {"stop: no turn under way, nothing to stop", {in(phase::Idle{}), turn_event::StopAsked{t0}}, "idle"},
      {"declined: the turn that asked ends stopped", {in(phase::Asking{}, dialog("Allow?")), turn_event::DialogDeclined{t0}},
       "asking", Example{in(phase::Idle{}), turn_event::DialogDeclined{t0}}},
      {"declined: no dialog stands, nothing", {in(phase::Idle{}), turn_event::DialogDeclined{t0}}, "idle"},
      {"answered: the dialog answered, its words tell the next",
       {in(phase::Asking{}, dialog("Allow?")), turn_event::DialogAnswered{}}, "asking"},
      {"typed: a message right after a stop, the stop over and owing nothing",
       {owing(in(worked(kStop), W), 1), turn_event::MessageTyped{}, kHooks}, "working",
       Example{owing(in(worked(kStop), W), 0), turn_event::MessageTyped{}, kHooks}},
      {"typed: a message typed in the terminal, its turn news", {in(phase::Idle{}), turn_event::MessageTyped{}},
       "idle"},

      {"hook prompt: a failure still awaiting its words is the turn before's, told plainly",
       {in(phase::AwaitingWords{t0}), turn_event::HookPrompt{}, kHooks}, "working",
       Example{in(phase::Idle{}), turn_event::HookPrompt{}, kHooks}},
      {"hook prompt: queued behind a prompt queued already, answered with it, owing no end of its own",
       {queued_prompts(2), turn_event::HookPrompt{.joins_queued = true}, kHooks}, "working",
       Example{queued_prompts(1), turn_event::HookPrompt{.joins_queued = true}, kHooks}},
      {"hook prompt: a turn works", {in(phase::Idle{}), turn_event::HookPrompt{}, kHooks}, "working"},
      {"hook stop: the end of the turn before the last one begun, late, nothing",
       {asked(in(sent("Second hi")), {"Second hi"}, {"First hi"}), hook_stop_of("First hi"), kHooksMayMiss}, "sent",
       Example{asked(in(sent("Second hi")), {"Second hi"}, {"First hi"}), hook_stop_of("Second hi"), kHooksMayMiss}},
      {"hook stop: after a failure drawn without words, a failure all the same",
       {in(phase::AwaitingWords{t0}), hook_stop(), kHooks}, "idle",
       Example{owing(in(phase::AwaitingWords{t0}), 0), hook_stop(), kHooks}},
      {"hook stop: the end the prompt standing told already, late, nothing",
       {in(phase::Idle{.told_by_screen = true}), hook_stop(), kHooksMayMiss}, "idle",
       Example{in(phase::Idle{}), hook_stop(), kHooksMayMiss}},
      {"hook stop: no prompt owes an end, nothing", {owing(in(worked(), W), 0), hook_stop(), kHooks}, "working",
       Example{owing(in(worked(), W), 1), hook_stop(), kHooks}},
      {"hook stop: one end less owed", {owing(in(worked(), W), 2), hook_stop(), kHooks}, "working",
       Example{in(worked(), W), hook_stop(), kHooks}},
      {"hook stop: the end of a turn before the last prompt's, the turn goes on",
       {owing(in(worked(), W), 2), hook_stop(), kHooks}, "working",
       Example{owing(in(worked(), W), 1), hook_stop(), kHooks}},
      {"hook stop: a dialog the turn left on screen, the session waits for it",
       {owing(in(phase::Asking{}, dialog("Allow?")), 1), hook_stop(P::question), kHooks}, "asking",
       Example{owing(in(worked(), W), 1), hook_stop(), kHooks}},
      {"hook stop: the end of a turn that took the messages queued behind it, no turn of theirs to come",
       {asked(queued(in(worked(), W), 1), {"First hi", "Second hi"}, {}), hook_stop_of("Second hi"), kHooksMayMiss},
       "idle",
       Example{asked(queued(in(worked(), W), 1), {"First hi", "Second hi"}, {}), hook_stop_of("First hi"),
               kHooksMayMiss}},
      {"hook stop: the queued message's turn is to come", {queued(in(worked(), W), 1), hook_stop(), kHooks}, "held",
       Example{in(worked(), W), hook_stop(), kHooks}},
      {"hook stop: a message going in as the turn ends, its turn is to come",
       {in(worked(), W), going_in(hook_stop()), kHooks}, "held", Example{in(worked(), W), hook_stop(), kHooks}},
      {"hook stop: the turn's end, finished (a stopped turn's told as nothing)",
       {in(worked(), W), hook_stop(), kHooks}, "idle"},
      {"hook failure: no prompt owes an end, nothing",
       {owing(in(worked(), W), 0), turn_event::HookFailure{"API Error: 500"}, kHooks}, "working",
       Example{owing(in(worked(), W), 1), turn_event::HookFailure{"API Error: 500"}, kHooks}},
      {"hook failure: the turn failed, told unless told already",
       {in(worked(), W), turn_event::HookFailure{"API Error: 500"}, kHooks}, "idle"},
      {"hook ended: the program's session ended, no prompt owes an end",
       {owing(in(worked(), W), 1), turn_event::HookEnded{}, kHooks}, "working"},
      {"ended: nothing more is decided", {in(worked(), W), turn_event::Ended{}}, "ended"},
      {"exited: the program's exit, told once", {in(phase::Ended{}), turn_event::Exited{}}, "ended",
       Example{in(phase::Ended{true}), turn_event::Exited{}}},
      {"held: a message given up at the prompt, the prompt is told",
       {plus(in(phase::Idle{}), [](TurnState& s) { s.message_held = true; }), turn_event::MessageHeld{false}}, "idle",
       Example{plus(in(phase::Idle{}), [](TurnState& s) { s.message_held = true; }), turn_event::MessageHeld{true}}},
      {"held: a message held until the program loaded, or no longer",
       {in(phase::Idle{}), turn_event::MessageHeld{true}}, "idle"},
      {"refused: the core's text left in the box under a dialog", {in(phase::Asking{}), turn_event::Refused{"Hi"}},
       "asking"},
  };
}

// The rows `example` fires, and the phase it leaves.
std::pair<std::vector<std::string_view>, std::string_view> fire(const Example& example) {
  TurnState state;
  example.given(state);
  const StepResult result = step(state, example.traits, example.event);
  EXPECT_EQ(broken_invariant(state), std::nullopt);
  return {result.rows, phase_name(state.phase)};
}

TEST(TurnRows, EveryRowHasItsCaseAndEveryCaseItsRow) {
  row_cases::expect_a_case_per_row(cases(), turn_row_names());
}

TEST(TurnRows, EachRowFiresOnItsCaseAndNotOnItsNearMiss) {
  row_cases::expect_each_row_fires_on_its_case(cases(), fire);
}

// Only a dialog about the work of a message the core typed asks within
// that message's turn: one a command opens, or a sign-in or trust question
// that comes up after a message, is no turn's, and its answer ends none.
TEST(TurnRows, OnlyADialogAboutATypedMessagesWorkAsksWithinItsTurn) {
  const std::string_view row = "question: a dialog about the work of the message typed asks within its turn";
  const auto of_kind = [](std::string what, QuestionKind kind) {
    ScreenReading r = dialog(std::move(what));
    r.question = kind;
    return r;
  };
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
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), d.in_turn) << d.name;
    const auto* asking = std::get_if<phase::Asking>(&state.phase);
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
  const std::string_view row = "sent: right behind a message whose turn has not shown, the message waits behind it";
  struct Before {
    const char* name;
    phase::Sent sent;
    bool queued;
    bool after_the_interrupt = false;
  };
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
    const StepResult result = step(
        state, kScreen, turn_event::Sent{.at = t0 + 100ms, .text = "Second", .after_stop = b.after_the_interrupt});
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), b.queued) << b.name;
    EXPECT_EQ(state.queue.count, b.queued ? 1 : 0) << b.name;
  }
}

// The program runs the message queued behind a turn once that turn ends,
// with or without a prompt between that a look catches: the work drawn
// under that message is its turn, and the queue is empty behind it. Work
// under the same message again is the same turn's.
TEST(TurnRows, WorkUnderTheQueuedMessageIsItsTurnWithOrWithoutAPromptBetween) {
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
    for (const ScreenReading& r : k.between) step(state, kScreen, look(r, at += 250ms));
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
    step(state, kScreen, turn_event::StopAsked{t0, kStopShown, QueueAtStop::run, true});
    for (const ScreenReading& r : b.looks) step(state, kScreen, look(r, t0 + 200ms));
    const StepResult result = step(state, kScreen, look(under(reading(ScreenState::working), "Second"), t0 + 400ms));
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), b.queued_turn) << b.name;
    // Either way the session works on the queued message's turn, its
    // prompt the end of that turn and not a stop.
    const auto* working = std::get_if<phase::Working>(&state.phase);
    ASSERT_NE(working, nullptr) << b.name;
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
  const Stood stood[] = {
      {"at work", in(worked(), W)},
      {"a message queued behind it", queued(in(worked(), W), 1)},
      {"a dialog of the turn answered",
       plus(in(phase::Asking{.in_turn = true}, dialog("Allow?")), [](TurnState& s) { s.told.dialog_answered = true; })},
  };
  for (const Stood& s : stood) {
    for (const TurnTraits* traits : {&kHooksMayMiss, &kHooks}) {
      const bool may_miss = traits->hooks_may_miss_end;
      TurnState state;
      s.given(state);
      const StepResult result = step(state, *traits, look(Pr));
      EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), may_miss)
          << s.name << (may_miss ? "" : ", hooks that tell every end");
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
  struct Named {
    const char* name;
    const char* first;
    const char* next;
    std::string named;
    bool late;
    std::function<void(TurnState&)> since = [](TurnState&) {};
  };
  const auto send = [](TurnState& s, std::string text, bool queued = false, bool command = false) {
    step(s, kHooksMayMiss, turn_event::Sent{queued, t0, command, std::move(text)});
  };
  const std::vector<Named> cases = {
      {"the turn before's message", "First hi", "Second\nhi", "First hi", true},
      {"the turn before's, trimmed, with line ends of its own", "First\nhi", "Second\nhi", " First\r\nhi \n", true},
      {"the last turn's, trimmed, with line ends of its own", "First hi", "Second\nhi", " Second\r\nhi \n", false},
      {"the turn before's message sent again behind the last turn, at work", "Go on", "Fix it", "Go on", false,
       [&](TurnState& s) {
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
    state.phase = phase::Idle{};
    send(state, n.next);
    n.since(state);
    const StepResult result = step(state, kHooksMayMiss, hook_stop_of(n.named));
    EXPECT_EQ(std::find(result.rows.begin(), result.rows.end(), row) != result.rows.end(), n.late) << n.name;
  }
}

}  // namespace
}  // namespace kelvo::agent
