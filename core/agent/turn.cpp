#include "core/agent/turn.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

#include "core/agent/phase_set.h"

namespace kelvo::agent {

using adapters::BoxState;
using adapters::QuestionKind;
using adapters::ScreenReading;
using adapters::ScreenState;
using sessions::Signal;
using Kind = TurnAction::Kind;
using Actions = std::vector<TurnAction>;
using Time = TurnClock::time_point;

namespace {

// ---- Events and phases as the table names them --------------------------------

// An event as the table matches it: a look by what it read.
enum class Ev : std::uint8_t {
  launched,
  look_working,
  look_prompt,
  look_question,
  look_error,
  look_loading,
  look_unknown,
  tick,
  sent,
  stop_asked,
  dialog_declined,
  dialog_answered,
  message_typed,
  hook_prompt,
  hook_stop,
  hook_failure,
  hook_ended,
  ended,
  exited,
  message_held,
  refused,
};
using EvSet = std::uint32_t;
constexpr EvSet on(Ev e) { return EvSet{1} << static_cast<unsigned>(e); }
template <class... E>
constexpr EvSet on(Ev e, E... more) {
  return on(e) | on(more...);
}
constexpr EvSet kAnyLook = on(Ev::look_working, Ev::look_prompt, Ev::look_question, Ev::look_error,
                              Ev::look_loading, Ev::look_unknown);

Ev kind_of(const TurnEvent& event) {
  return std::visit(
      [](const auto& e) -> Ev {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, turn_event::Launched>) return Ev::launched;
        if constexpr (std::is_same_v<E, turn_event::Look>) {
          switch (e.reading.state) {
            case ScreenState::working: return Ev::look_working;
            case ScreenState::prompt: return Ev::look_prompt;
            case ScreenState::question: return Ev::look_question;
            case ScreenState::error: return Ev::look_error;
            case ScreenState::loading: return Ev::look_loading;
            case ScreenState::unknown: return Ev::look_unknown;
          }
          return Ev::look_unknown;
        }
        if constexpr (std::is_same_v<E, turn_event::Tick>) return Ev::tick;
        if constexpr (std::is_same_v<E, turn_event::Sent>) return Ev::sent;
        if constexpr (std::is_same_v<E, turn_event::StopAsked>) return Ev::stop_asked;
        if constexpr (std::is_same_v<E, turn_event::DialogDeclined>) return Ev::dialog_declined;
        if constexpr (std::is_same_v<E, turn_event::DialogAnswered>) return Ev::dialog_answered;
        if constexpr (std::is_same_v<E, turn_event::MessageTyped>) return Ev::message_typed;
        if constexpr (std::is_same_v<E, turn_event::HookPrompt>) return Ev::hook_prompt;
        if constexpr (std::is_same_v<E, turn_event::HookStop>) return Ev::hook_stop;
        if constexpr (std::is_same_v<E, turn_event::HookFailure>) return Ev::hook_failure;
        if constexpr (std::is_same_v<E, turn_event::HookEnded>) return Ev::hook_ended;
        if constexpr (std::is_same_v<E, turn_event::Ended>) return Ev::ended;
        if constexpr (std::is_same_v<E, turn_event::Exited>) return Ev::exited;
        if constexpr (std::is_same_v<E, turn_event::MessageHeld>) return Ev::message_held;
        if constexpr (std::is_same_v<E, turn_event::Refused>) return Ev::refused;
      },
      event);
}

// Phases as the table matches them.
template <class... P>
constexpr PhaseSet in() {
  return phases_of<TurnPhase, P...>();
}
// The phases of a turn under way, which a stop may end.
constexpr PhaseSet kStoppable = in<phase::Sent, phase::Working, phase::Ending, phase::Held, phase::Asking>();

// ---- What a row sees -------------------------------------------------------------

struct Ctx {
  TurnState& s;
  const TurnTraits& traits;
  const TurnEvent& event;
  Actions& out;
  // For a look: what the screen showed before it.
  ScreenState before = ScreenState::unknown;
  std::string dialog_before;
  ScreenState above_before = ScreenState::unknown;
  std::string work_under_before;  // the message the last work drawn stood under (`Seen::work_under`)
  bool declining_before = false;  // a dialog stood with its choice on its "no"

  template <class E>
  const E& ev() const {
    return std::get<E>(event);
  }
  const ScreenReading& reading() const { return ev<turn_event::Look>().reading; }
  template <class P>
  P* is() const {
    return std::get_if<P>(&s.phase);
  }
  // The event's time, where it has one.
  Time at() const {
    return std::visit(
        [](const auto& e) -> Time {
          if constexpr (requires { e.at; }) {
            return e.at;
          } else {
            return Time{};
          }
        },
        event);
  }
};

// The stop armed in the phase, if it can hold one.
std::optional<Stop>* stop_slot(TurnPhase& p) {
  return std::visit(
      [](auto& ph) -> std::optional<Stop>* {
        if constexpr (requires { ph.stop; }) {
          return &ph.stop;
        } else {
          return nullptr;
        }
      },
      p);
}
const std::optional<Stop>* stop_slot(const TurnPhase& p) { return stop_slot(const_cast<TurnPhase&>(p)); }
std::optional<Stop> stop_of(const TurnPhase& p) {
  const std::optional<Stop>* slot = stop_slot(p);
  return slot ? *slot : std::nullopt;
}
bool stopped(const TurnState& s) { return stop_of(s.phase).has_value(); }

// Work showed since the last prompt or banner: the turn at work, a dialog
// it drew, or the prompt it came back to.
bool in_turn(const TurnState& s) {
  if (const auto* w = std::get_if<phase::Working>(&s.phase)) return w->worked;
  if (const auto* a = std::get_if<phase::Asking>(&s.phase)) return a->in_turn;
  return std::holds_alternative<phase::Ending>(s.phase);
}

// ---- Helpers the rows share ---------------------------------------------------------

TurnAction act(Kind kind, bool if_changed = false) { return TurnAction{.kind = kind, .if_changed = if_changed}; }
TurnAction observe(Signal signal, std::optional<std::string> text = std::nullopt) {
  return TurnAction{.kind = Kind::observe, .signal = signal, .text = std::move(text)};
}
TurnAction report(Signal signal, std::optional<std::string> text = std::nullopt) {
  return TurnAction{.kind = Kind::report, .signal = signal, .text = std::move(text)};
}
TurnAction with_text(TurnAction a, std::string text) {
  a.text = std::move(text);
  return a;
}

// A message went in: its turn is this run's, and its failure news.
void message_in(TurnState& s) {
  if (auto* idle = std::get_if<phase::Idle>(&s.phase)) idle->hook_ended.reset();
  s.news.asked = true;
  s.news.message.reset();
  s.told.failure = false;
  s.told.by_banner = false;
  s.news.run_has_turn = true;
}

// The turn under way ended: nothing of it is pending any more. (A message
// sent at work and never taken stays followed: it may still stand in the
// box at the prompt.)
void turn_over(TurnState& s) {
  s.phase = phase::Idle{};
  s.queue.count = 0;
  s.owed.next_fresh = true;
}

// Tells a failure with the plain words, once: the screen's banner had
// none, and no hook gave them. The hook's, should they come after all,
// are the session's error then, with no second notice.
void tell_wordless(Ctx& c) {
  if (c.is<phase::AwaitingWords>()) c.s.phase = phase::Idle{};
  if (std::exchange(c.s.told.failure, true)) return;
  c.s.told.by_banner = true;
  c.out.push_back(observe(Signal::ScreenError, std::string(kTurnFailed)));
  c.out.push_back(with_text(act(Kind::failed), std::string(kTurnFailed)));
}

// Text as the program draws it: spaces and line ends aside (a long
// message wraps over its box's rows).
std::string drawn_text(std::string_view t) {
  std::string out;
  for (const char c : t) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Whether `messages` holds `message`, as the program hands it back:
// spaces and line ends aside (it trims what it was given, and a terminal
// hands it line ends of its own).
bool holds_message(const std::vector<std::string>& messages, std::string_view message) {
  const std::string drawn = drawn_text(message);
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return drawn_text(m) == drawn; });
}

// Whether a hook's end that names `message` as its turn's last is the
// end of the turn before the last one the core began: it names a message
// of that turn, and none of the last.
bool of_turn_before(const Asked& asked, const std::optional<std::string>& message) {
  return message && holds_message(asked.before, *message) && !holds_message(asked.turn, *message);
}

// Whether the banner is no failure of `message`, the one the core sent
// since the last banner, with no work shown since: it came up as the
// program finished loading (a
// resumed conversation's, drawn again before the message could have been
// taken), under another message.
bool not_of_message(const TurnState& s, const phase::Failing& failing, const std::optional<std::string>& message) {
  if (s.news.worked || !message || failing.before != ScreenState::loading) return false;
  // (A reader that cannot tell which message a banner stands under says
  // nothing of it: such a banner may well be this message's.)
  return !failing.banner.under.empty() && drawn_text(failing.banner.under) != drawn_text(*message);
}

// Tells the failing phase's banner, which stood still since (or gave way).
void settle_banner(Ctx& c, Time at) {
  TurnState& s = c.s;
  const phase::Failing failing = std::get<phase::Failing>(s.phase);
  const ScreenReading& reading = failing.banner;
  s.phase = phase::Idle{};
  const bool asked = std::exchange(s.news.asked, false);
  std::optional<std::string> message = std::exchange(s.news.message, std::nullopt);
  if (!s.news.run_has_turn || not_of_message(s, failing, message)) {
    // Standing before any message of this run (a resumed conversation's,
    // or one drawn again as the program loads), or no failure of the one
    // the core sent (typed as the program loaded, its keys lost or not
    // drawn yet): the agent waits, with nothing new to tell.
    s.told.error = reading.what;
    s.told.under = reading.under;
    if (failing.before != ScreenState::error) c.out.push_back(observe(Signal::ScreenPrompt));
    return;
  }
  if ((failing.before == ScreenState::error || !reading.under.empty()) && reading.what == s.told.error &&
      reading.under == s.told.under) {
    // The banner read before, still standing when a message went in (Codex
    // draws the message below it a moment later): nothing new. Under the
    // new message, the same words are that message's failure. Where the
    // reader says which message a banner stands under, the one told under
    // that message is old whatever was read between (Gemini's command menu
    // over its box reads as nothing known).
    s.news.asked = asked;
    s.news.message = std::move(message);
    return;
  }
  if (!s.news.worked && !asked && !s.told.error.empty()) {
    // The banner already told, or drawn again in part (a redraw that cut
    // it): nothing new. Drawn whole after a part was told, it is the
    // session's message, still without a second notice.
    if (s.told.error.starts_with(reading.what)) return;
    if (reading.what.starts_with(s.told.error)) {
      s.told.error = reading.what;
      s.told.under = reading.under;
      c.out.push_back(observe(Signal::ScreenError, reading.what));
      return;
    }
  }
  s.told.error = reading.what;
  s.told.under = reading.under;
  s.news.worked = false;
  if (reading.what.empty()) {
    // A banner without words the reader knows (a version drawing its
    // failure anew, only the box's hint left): never told as "". The
    // hook's words, where it gives them, are the failure's; they may have
    // come already.
    if (s.told.failure) return;
    if (c.traits.failure_hooks) {
      s.phase = phase::AwaitingWords{at};
      c.out.push_back(observe(Signal::ScreenPrompt));
      return;
    }
    tell_wordless(c);
    return;
  }
  c.out.push_back(observe(Signal::ScreenError, reading.what));
  if (!std::exchange(s.told.failure, true)) {
    s.told.by_banner = true;
    c.out.push_back(with_text(act(Kind::failed, true), reading.what));
  }
}

// Whether `r` is the banner told last, still standing under the message it
// was told under (the reader says which): the program's prompt with the
// last turn's failure above it, no failure of a new turn. (A reader that
// does not say which message a banner stands under cannot tell it from the
// same failure again.)
bool old_banner(const TurnState& s, const ScreenReading& r) {
  return r.state == ScreenState::error && !r.under.empty() && r.under == s.told.under && r.what == s.told.error;
}

// Whether the message sent still stands in the program's box, at the
// prompt (the last turn's banner may still stand above the box: the
// message in it is no turn yet).
bool left_in_box(const TurnState& s) {
  return (s.seen.last.state == ScreenState::prompt || s.seen.last.state == ScreenState::error) &&
         s.seen.last.box == BoxState::holds;
}

// When the prompt after a message is taken as that message's end (or as
// the message left in the box): a box seen holding it needs less than the
// quiet time to tell, the program draws its work at once once it took it.
Time sent_deadline(const TurnState& s, const phase::Sent& sent, const TurnTraits& traits) {
  if (taken_not_begun(s)) return sent.since + kTurnStartWait;
  const Time from = std::max(s.seen.changed_at, sent.since);
  if (!left_in_box(s)) return from + traits.quiet;
  return from + (sent.retyped == 0 ? TurnClock::duration(kTurnEndSettle) : TurnClock::duration(kSubmittedAgainWait));
}

// The submit keys once more for the message still in the box.
TurnAction submit_again(const TurnState& s, const TurnTraits& traits) {
  return with_text(act(Kind::type_keys), submit_standing(s.seen.last.box_text, traits.submit_keys));
}

// Whether the box the last look saw holds the message sent at work.
bool at_work_in_box(const TurnState& s) {
  return s.queue.at_work && s.seen.last.box == BoxState::holds &&
         same_box_text(s.seen.last.box_text, s.queue.at_work->text);
}

// Follows `text`, sent while the turn works (since `since`), until a look
// shows the program took it.
void await_at_work(TurnState& s, std::string text, Time since) {
  s.queue.at_work = AtWork{std::move(text), since};
  s.queue.at_work->seen = at_work_in_box(s);
}

// A message sent while the turn worked still stands in the box a settle
// after it went in (the program took its Enter as a new line, or lost it
// in a redraw): its submit keys once more. Should those not take it
// either, it waits for the prompt.
bool at_work_due(const TurnState& s, Time at) {
  return at_work_in_box(s) && !s.queue.at_work->retyped && at >= s.queue.at_work->since + kTurnEndSettle;
}
void at_work_again(Ctx& c, Time at) {
  c.s.queue.at_work->retyped = true;
  c.s.queue.at_work->since = at;
  c.out.push_back(submit_again(c.s, c.traits));
}

// Arms a stop in the phase; a program that gives the queued messages back
// leaves none to run.
void arm(TurnState& s, Stop stop, QueueAtStop queue) {
  *stop_slot(s.phase) = stop;
  if (queue == QueueAtStop::given_back) s.queue.count = 0;
}

// A prompt stood after a message without work: `error`, told once.
void tell_failed(Ctx& c, std::string_view error) {
  turn_over(c.s);
  c.out.push_back(observe(Signal::ScreenError, std::string(error)));
  if (!std::exchange(c.s.told.failure, true)) c.out.push_back(with_text(act(Kind::failed), std::string(error)));
}

// A failure a hook reported (`text`) ends the failed turn. What the
// program still draws of the failed turn's work as the hook comes (an
// older version's failure is an answer block under its spinner) is that
// turn's, no new work that would clear the failure. Told already when its
// banner was, or when a hook told the same failure of this message's turn
// (the words of one the start of the other's: a program may report one
// failure twice, cut once); another failure is news.
void turn_failed(Ctx& c, std::string text, const ScreenReading& now, Time at) {
  // The failure ends the failed turn only: prompts the hooks reported
  // queued behind it still owe the one end they are answered to (Claude
  // answers them at once, and its Stop tells that turn's end). A program
  // that dropped them sends none, and the next message starts afresh.
  Owed& owed = c.s.owed;
  if (owed.owing()) owed.count = owed.next_fresh ? 0 : *owed.count - 1;
  turn_over(c.s);
  if (now.state == ScreenState::working && c.s.owed.reported()) std::get<phase::Idle>(c.s.phase).ended_at_work = at;
  const std::string& before = c.s.told.hook_failure;
  const bool same = c.s.told.failure && !before.empty() && !text.empty() &&
                    (before.starts_with(text) || text.starts_with(before));
  const bool told = c.s.told.by_banner || same;
  c.s.told.failure = true;
  if (!told) c.s.told.hook_failure = text;
  c.out.push_back(report(Signal::TurnFinished, text));
  c.out.push_back(told ? act(Kind::turn_checkpoint) : with_text(act(Kind::failed), std::move(text)));
}

// A hook's end with the next turn to come (a message queued, or going in):
// the session is held working until that turn shows, or the prompt stood.
void held_for_next(Ctx& c) {
  c.s.phase = phase::Held{c.at(), stop_of(c.s.phase), c.ev<turn_event::HookStop>().now.state == ScreenState::working};
}

// A turn the user stopped ends at the prompt: nothing told, no end owed.
void ended_stopped(Ctx& c) {
  turn_over(c.s);
  if (c.s.owed.owing()) c.s.owed.count = 0;
  c.out.push_back(observe(Signal::ScreenPrompt));
  c.out.push_back(act(Kind::quiet_checkpoint, true));
}

// A message is queued and the work shows under another message than the
// one the turn's work stood under (`before`): the queued message's turn.
bool queued_turn_shows(const Ctx& c, const std::string& before) {
  const std::string& under = c.reading().under;
  return c.s.queue.count > 0 && !before.empty() && !under.empty() && under != before;
}

// The phase a turn under way moves to at work, the stop armed carried over.
phase::Working working_from(const TurnState& s, bool worked) { return phase::Working{worked, stop_of(s.phase)}; }

// A prompt the hooks reported: a turn works. It owes an end of its own
// (`owes_end`) queued behind one that still owes its, and starts afresh
// otherwise.
void prompt_taken(Ctx& c, bool owes_end) {
  Owed& owed = c.s.owed;
  const bool queued = owed.owing() && !owed.next_fresh;
  owed.count = queued ? *owed.count + (owes_end ? 1 : 0) : 1;
  owed.next_fresh = false;
  if (c.s.queue.count > 0) --c.s.queue.count;
  message_in(c.s);
  c.s.phase = working_from(c.s, in_turn(c.s));
  c.out.push_back(report(Signal::TurnStarted));
}

// Whether the dialog read is the one told: the same dialog, still drawn (a
// key moved its selection, or the answer is on its way while the program
// redraws or spins beside it). Once Enter answered it, one of the same
// title is another when its own words differ (Codex asks for each command
// under one title, with no look at the work between).
bool dialog_told(const Ctx& c) {
  const ScreenReading& r = c.reading();
  return r.what == c.s.told.dialog && (!c.s.told.dialog_answered || r.dialog == c.dialog_before);
}

// A dialog comes up: the session waits for the user's answer, told once.
void ask(Ctx& c, bool within_turn) {
  c.s.told.dialog_answered = false;
  c.s.told.dialog = c.reading().what;
  c.s.phase = phase::Asking{within_turn, stop_of(c.s.phase)};
  c.out.push_back(observe(Signal::Question));
  TurnAction notice = act(Kind::question);
  notice.question = c.reading().question;
  c.out.push_back(std::move(notice));
}

// The sent phase's deadline passed with the prompt standing.
bool sent_due(const Ctx& c) {
  const auto* sent = c.is<phase::Sent>();
  return sent && sent->prompt_held && c.at() >= sent_deadline(c.s, *sent, c.traits);
}
// ... and the screen still at the prompt (a banner under the message's
// box, an old one) rather than gone on to something else.
bool sent_over_prompt(const Ctx& c) {
  const TurnState& s = c.s;
  return s.seen.last.state == ScreenState::prompt || left_in_box(s) || old_banner(s, s.seen.last);
}

// A turn whose prompt a hook reported owes its Stop, at the prompt.
bool prompt_before_stop(const TurnState& s, const TurnTraits& traits) {
  const auto* w = std::get_if<phase::Working>(&s.phase);
  return traits.hooks && s.owed.owing() && w && w->worked && s.seen.last.state == ScreenState::prompt;
}

bool ending_due(const Ctx& c) {
  Time since;
  if (const auto* e = c.is<phase::Ending>()) {
    since = e->since;
  } else if (const auto* h = c.is<phase::Held>()) {
    since = h->since;
  } else {
    return false;
  }
  return c.s.seen.last.state == ScreenState::prompt && c.at() >= std::max(c.s.seen.changed_at, since) + kTurnEndSettle;
}

bool quiet_due(const Ctx& c) {
  return c.traits.heuristics && c.s.quiet.active && c.at() >= c.s.seen.changed_at + c.traits.quiet;
}

// ---- The table ---------------------------------------------------------------------------

// What a row does after it was applied: the event goes on to the rows
// below, or ends with it.
enum class Then { go_on, stop };

struct Row {
  std::string_view name;
  PhaseSet phases;
  EvSet events;
  bool (*guard)(const Ctx&);  // none: always
  void (*apply)(Ctx&);
  Then then;
};

bool always(const Ctx&) { return true; }

// clang-format off
const Row kRows[] = {
    // ---- A launch with a prompt.
    {"launched: the first turn is sent", kAnyPhase, on(Ev::launched), always,
     [](Ctx& c) {
       c.s.news.run_has_turn = true;
       c.s.owed.next_fresh = true;
       c.s.phase = phase::Sent{.launch = true};
     }, Then::stop},

    // ---- Every look: what it ends of the records and the phase before it.
    {"look: a stop the program ignored, its work still drawn after its time, holds no longer",
     kStoppable, on(Ev::look_working),
     [](const Ctx& c) {
       const auto stop = stop_of(c.s.phase);
       return stop && c.at() - stop->at >= stop->shown_within;
     },
     [](Ctx& c) { stop_slot(c.s.phase)->reset(); }, Then::go_on},
    {"look: a banner that gives way to work was no end", in<phase::Failing>(), on(Ev::look_working), always,
     [](Ctx& c) { c.s.phase = phase::Idle{}; }, Then::go_on},
    {"look: a banner that gives way before it stood still is told as it was", in<phase::Failing>(),
     kAnyLook & ~on(Ev::look_working, Ev::look_error), always,
     [](Ctx& c) { settle_banner(c, c.at()); }, Then::go_on},
    // A redraw of the dialog (the terminal resized under it) may first clear
    // the screen, or leave it cut to rows that are no dialog the reader
    // knows: the question stands on, no work and nothing forgotten, until
    // the screen shows something known. Once the dialog was answered, such
    // a screen is the answer's work.
    {"look: a screen its reader cannot judge while the dialog stands, the question stands on", in<phase::Asking>(),
     on(Ev::look_unknown, Ev::look_loading), [](const Ctx& c) { return !c.s.told.dialog_answered; }, [](Ctx&) {},
     Then::stop},
    // The dialog's choice moved to its "no" (where the program marks the
    // choice by a change of colour alone, nothing else shows it): an Enter
    // from here declines it, as its cancel key does.
    {"look: the dialog's choice moved to its \"no\", noted", kAnyPhase, on(Ev::look_question),
     [](const Ctx& c) { return c.reading().declining && !c.declining_before; },
     [](Ctx& c) { c.out.push_back(with_text(act(Kind::note), "the dialog's choice declines it")); }, Then::go_on},
    {"look: no dialog, the one told is forgotten", kAnyPhase, kAnyLook & ~on(Ev::look_question), always,
     [](Ctx& c) {
       c.s.told.dialog.clear();
       c.s.told.dialog_answered = false;
     }, Then::go_on},
    {"look: no work drawn, a hook's end no longer waits for it", in<phase::Idle>(), kAnyLook & ~on(Ev::look_working),
     [](const Ctx& c) { return c.is<phase::Idle>()->ended_at_work.has_value(); },
     [](Ctx& c) { c.is<phase::Idle>()->ended_at_work.reset(); }, Then::go_on},
    // The dialog is gone and the box shows again: the text the core typed
    // before the dialog came up would go out with the user's next words.
    // Anything else in it is the user's own, left alone.
    {"look: the box again after a dialog, holding the core's text left under it: cleared", kAnyPhase,
     on(Ev::look_prompt, Ev::look_working),
     [](const Ctx& c) {
       const ScreenReading& r = c.reading();
       return c.s.left && r.box == BoxState::holds && same_box_text(r.box_text, *c.s.left);
     },
     [](Ctx& c) { c.out.push_back(with_text(act(Kind::clear_box), *std::exchange(c.s.left, std::nullopt))); },
     Then::go_on},
    {"look: the box again after a dialog, without the core's text: forgotten", kAnyPhase,
     on(Ev::look_prompt, Ev::look_working),
     [](const Ctx& c) { return c.s.left && c.reading().box != BoxState::unknown; },
     [](Ctx& c) { c.s.left.reset(); }, Then::go_on},
    {"look: the message sent at work seen in the box", kAnyPhase,
     on(Ev::look_prompt, Ev::look_working, Ev::look_error),
     [](const Ctx& c) { return c.reading().box != BoxState::unknown && at_work_in_box(c.s); },
     [](Ctx& c) { c.s.queue.at_work->seen = true; }, Then::go_on},
    // (Empty before it ever showed it, the program had not read the keys
    // yet: a busy one draws its frame before it reads them.)
    {"look: the message sent at work gone from the box it was seen in: taken", kAnyPhase,
     on(Ev::look_prompt, Ev::look_working, Ev::look_error),
     [](const Ctx& c) {
       return c.reading().box != BoxState::unknown && c.s.queue.at_work && c.s.queue.at_work->seen &&
              !at_work_in_box(c.s);
     },
     [](Ctx& c) { c.s.queue.at_work.reset(); }, Then::go_on},
    {"look: a screen the reader knows is no change of quiet time", kAnyPhase, kAnyLook & ~on(Ev::look_unknown),
     always, [](Ctx& c) { c.s.quiet.active = false; }, Then::go_on},

    // ---- Work drawn.
    // The message typed at the prompt while the program, busy with the one
    // before, had not drawn its work yet stands in the box under that work
    // (its Enter taken as a new line): it is a message sent at work,
    // followed as one, never left there untold.
    {"working: the message sent at the prompt found in the box under work is followed as one sent at work",
     in<phase::Sent>(), on(Ev::look_working),
     [](const Ctx& c) {
       const auto* sent = c.is<phase::Sent>();
       const ScreenReading& r = c.reading();
       return sent->text && !c.s.queue.at_work && !c.traits.hooks && r.box == BoxState::holds &&
              same_box_text(r.box_text, *sent->text);
     },
     [](Ctx& c) {
       auto* sent = c.is<phase::Sent>();
       await_at_work(c.s, *std::exchange(sent->text, std::nullopt), sent->since);
       ++c.s.queue.count;
     }, Then::go_on},
    {"working: the message sent at work still in the box a settle after: its submit keys again", kAnyPhase,
     on(Ev::look_working), [](const Ctx& c) { return at_work_due(c.s, c.at()); },
     [](Ctx& c) { at_work_again(c, c.at()); }, Then::go_on},
    // Claude runs its Stop hook before it takes its work off the screen,
    // Codex its notify program: what they draw until then is the ended
    // turn's. Without reported prompts, only a moment after the stop: no
    // prompt tells when the next turn begins.
    {"working: the turn a hook ended, still drawn, is no new work", in<phase::Idle>(), on(Ev::look_working),
     [](const Ctx& c) {
       const auto& ended = c.is<phase::Idle>()->ended_at_work;
       return ended && (c.s.owed.reported() || c.at() - *ended < kEndShown);
     },
     [](Ctx&) {}, Then::stop},
    // The same where a message sent at work is still to come: Codex answers
    // one it took into the turn under way with it, and draws its working
    // row again a moment after the one end it reports for both. Work drawn
    // later is the queued message's turn.
    {"working: the turn a hook ended with a message to come, still drawn, is no new work", in<phase::Held>(),
     on(Ev::look_working),
     [](const Ctx& c) {
       const auto* held = c.is<phase::Held>();
       return held->at_work && c.at() - held->since < kEndShown;
     },
     [](Ctx&) {}, Then::stop},
    // The screen lags the hooks, or Claude draws its spinner again while
    // its Stop hook runs, after a frame without it.
    {"working: work drawn a moment after a hook's stop, no message since, is no new work", in<phase::Idle>(),
     on(Ev::look_working),
     [](const Ctx& c) {
       const auto& ended = c.is<phase::Idle>()->hook_ended;
       return ended && c.at() < *ended + kTurnEndSettle;
     },
     [](Ctx&) {}, Then::stop},
    // Without a stop, the program ran the message queued behind the turn
    // right after it, with no prompt between (Gemini): the work drawn under
    // that message is its turn, the queue one shorter, and a stop of it
    // finds none behind. (Hooks report each prompt the program takes.)
    {"working: work under another message, a message queued, is the queued message's turn",
     in<phase::Working>(), on(Ev::look_working),
     [](const Ctx& c) {
       return !c.traits.hooks && !stopped(c.s) && queued_turn_shows(c, c.work_under_before);
     },
     [](Ctx& c) { --c.s.queue.count; }, Then::go_on},
    // The same where a look caught the prompt between the two turns: the
    // turn before ended there.
    {"working: work again after the prompt, under another message, a message queued, is the queued message's turn",
     in<phase::Ending>(), on(Ev::look_working),
     [](const Ctx& c) {
       return !c.traits.hooks && !stopped(c.s) && queued_turn_shows(c, c.is<phase::Ending>()->work_under);
     },
     [](Ctx& c) { --c.s.queue.count; }, Then::go_on},
    // The program ran the message queued behind the stopped turn before a
    // look saw the prompt between them: work drawn under another message
    // than the stopped turn's is that message's turn, told at its end as
    // any turn is, not held for the quiet time as one no look saw. (A look
    // may catch the screen half drawn between the two, as the program
    // erases its rows to draw the stop: the work before it is the stopped
    // turn's still.)
    {"working: after a stop, work under another message is the queued message's turn", kStoppable,
     on(Ev::look_working),
     [](const Ctx& c) { return stopped(c.s) && queued_turn_shows(c, c.work_under_before); },
     [](Ctx& c) {
       const int queued = c.s.queue.count;
       turn_over(c.s);
       if (c.s.owed.owing()) c.s.owed.count = 0;
       c.s.queue.count = queued - 1;
       c.s.phase = phase::Working{};
     }, Then::go_on},
    {"working: the turn works", kAnyPhase, on(Ev::look_working), always,
     [](Ctx& c) {
       c.s.news.worked = true;
       c.s.news.run_has_turn = true;
       c.s.phase = working_from(c.s, true);
       c.out.push_back(observe(Signal::ScreenWorking));
     }, Then::stop},

    // ---- The prompt.
    // The program draws the message in its box a moment before it works on
    // it: no turn has ended yet. A prompt that stands for the quiet time is
    // taken after all (`Tick`).
    {"prompt: a message taken whose turn has not begun works", in<phase::Sent>(), on(Ev::look_prompt),
     [](const Ctx& c) { return taken_not_begun(c.s); },
     [](Ctx& c) {
       c.is<phase::Sent>()->prompt_held = true;
       c.out.push_back(observe(Signal::ScreenWorking));
     }, Then::stop},
    // (Gemini 0.53.0, its retry cut short by a stop, streams the next
    // message's answer so. A command may change the screen and be no turn
    // at all; where hooks report the turns, they tell it.)
    {"prompt: a message taken whose answer is drawn under the prompt works", in<phase::Sent>(), on(Ev::look_prompt),
     [](const Ctx& c) {
       const auto* sent = c.is<phase::Sent>();
       return c.ev<turn_event::Look>().answer_under_prompt && !sent->stop && !sent->command && !c.traits.hooks;
     },
     [](Ctx& c) {
       c.is<phase::Sent>()->prompt_held = true;
       c.out.push_back(observe(Signal::ScreenWorking));
     }, Then::stop},
    {"prompt: after a message, held until its work shows", in<phase::Sent>(), on(Ev::look_prompt), always,
     [](Ctx& c) { c.is<phase::Sent>()->prompt_held = true; }, Then::stop},
    // It goes now, as a turn of its own (the program's queue would have run
    // it so). The turn before, ended or stopped, tells nothing of its own:
    // the session works on.
    {"prompt: the message sent at work standing in the box goes as a turn of its own", kAnyPhase,
     on(Ev::look_prompt), [](const Ctx& c) { return at_work_in_box(c.s); },
     [](Ctx& c) {
       const int queued = c.s.queue.count;
       const Time at = c.at();
       AtWork message = *std::exchange(c.s.queue.at_work, std::nullopt);
       turn_over(c.s);
       if (c.s.owed.owing()) c.s.owed.count = 0;
       c.s.queue.count = std::max(0, queued - 1);
       c.s.phase = phase::Sent{.since = at, .prompt_held = true, .text = std::move(message.text)};
       c.out.push_back(submit_again(c.s, c.traits));
     }, Then::stop},
    // The program runs the message queued behind it as a turn of its own,
    // at once (its work may be over before a look sees it): the session
    // works on, and that turn is told as a message sent at the prompt is.
    // (A message back in the box was not run.)
    {"prompt: a stopped turn, the program running the message queued behind it", kStoppable, on(Ev::look_prompt),
     [](const Ctx& c) { return stopped(c.s) && c.s.queue.count > 0 && c.reading().box != BoxState::holds; },
     [](Ctx& c) {
       const int queued = c.s.queue.count;
       turn_over(c.s);
       if (c.s.owed.owing()) c.s.owed.count = 0;
       c.s.queue.count = queued - 1;
       c.s.phase = phase::Sent{.since = c.at(), .prompt_held = true};
     }, Then::stop},
    {"prompt: the turn the user stopped ends, nothing told, no end owed", kStoppable, on(Ev::look_prompt),
     [](const Ctx& c) { return stopped(c.s); }, ended_stopped, Then::stop},
    // Declined by a key that says nothing of it (Enter on the dialog's
    // "no"): the screen shows the turn that asked stopped, and no hook
    // will end it.
    {"prompt: the dialog gone, its turn shown stopped, ends so", in<phase::Asking>(), on(Ev::look_prompt),
     [](const Ctx& c) { return c.reading().turn_stopped; }, ended_stopped, Then::stop},
    {"prompt: a turn's end told once the prompt stands", in<phase::Ending, phase::Held>(), on(Ev::look_prompt), always,
     [](Ctx&) {}, Then::stop},
    {"prompt: a failure awaiting its words stays so", in<phase::AwaitingWords>(), on(Ev::look_prompt), always,
     [](Ctx&) {}, Then::stop},
    // Read when the screen comes to the prompt from something else: a
    // hook's word that the agent works stands while the screen has not
    // drawn the work yet.
    {"prompt: still the prompt, nothing new", kAnyPhase, on(Ev::look_prompt),
     [](const Ctx& c) { return c.before == ScreenState::prompt; }, [](Ctx&) {}, Then::stop},
    {"prompt: after work, without hooks, the turn is ending", kAnyPhase, on(Ev::look_prompt),
     [](const Ctx& c) { return in_turn(c.s) && !c.traits.hooks; },
     [](Ctx& c) { c.s.phase = phase::Ending{.since = c.at(), .work_under = c.work_under_before}; }, Then::stop},
    // Hooks that may miss a turn's end (Codex's notify program never starts
    // with an answer too long for its argument): the prompt after work is
    // the end, once it stands, unless a hook tells it first. So too between
    // a turn and the one queued behind it (the work the queued turn draws
    // next takes it back to work), and after a dialog of the turn answered
    // (no work drawn after the answer, the turn may be over already).
    {"prompt: after work, with hooks that may miss its end, the turn is ending", in<phase::Working, phase::Asking>(),
     on(Ev::look_prompt), [](const Ctx& c) { return in_turn(c.s) && c.traits.hooks_may_miss_end; },
     [](Ctx& c) { c.s.phase = phase::Ending{c.at()}; }, Then::stop},
    {"prompt: between a turn and the queued one's, the hook tells the end", kAnyPhase, on(Ev::look_prompt),
     [](const Ctx& c) { return c.traits.hooks && c.s.queue.count > 0 && in_turn(c.s); }, [](Ctx&) {}, Then::stop},
    // Claude draws its answer a moment without its working line before it
    // runs its Stop hook (and draws the work again while it does): the hook
    // tells the end. A prompt that stands the quiet time without it is the
    // end all the same (`Tick`).
    {"prompt: the answer drawn before its owed Stop hook, the hook tells the end", kAnyPhase & ~in<phase::Asking>(),
     on(Ev::look_prompt),
     [](const Ctx& c) { return c.traits.hooks && c.s.owed.owing() && in_turn(c.s); }, [](Ctx&) {}, Then::stop},
    // The dialog answered, the turn that asked goes on until its Stop. A
    // "no" the program reports no end for (Claude sends no Stop after one
    // chosen with the arrows) leaves the prompt standing: the quiet time
    // ends it, where the session waited for a dialog no longer there.
    {"prompt: the dialog of a turn at work answered, the turn goes on until its owed Stop", in<phase::Asking>(),
     on(Ev::look_prompt), [](const Ctx& c) { return c.traits.hooks && c.s.owed.owing() && in_turn(c.s); },
     [](Ctx& c) {
       auto working = working_from(c.s, true);
       working.answered = true;
       c.s.phase = working;
       c.out.push_back(observe(Signal::ScreenWorking));
     }, Then::stop},
    // The message is typed next, and the session reads idle for nothing in
    // between. Told if the message is given up.
    {"prompt: a loading program comes to its prompt with a message held for it, nothing told", kAnyPhase,
     on(Ev::look_prompt), [](const Ctx& c) { return c.s.message_held; },
     [](Ctx& c) {
       if (!c.is<phase::Idle>()) c.s.phase = phase::Idle{};
     }, Then::stop},
    // Hooks tell their turns' ends; a prompt with no turn before it (a
    // start, a resume) tells nothing either.
    {"prompt: idle", kAnyPhase, on(Ev::look_prompt), always,
     [](Ctx& c) {
       if (!c.is<phase::Idle>()) c.s.phase = phase::Idle{};
       c.out.push_back(observe(Signal::ScreenPrompt));
       if (!c.traits.hooks) c.out.push_back(act(Kind::quiet_checkpoint, true));
     }, Then::stop},

    // ---- A dialog.
    {"question: the dialog told, still drawn, the session still waits", kAnyPhase, on(Ev::look_question),
     [](const Ctx& c) { return dialog_told(c); },
     [](Ctx& c) {
       c.s.phase = phase::Asking{in_turn(c.s), stop_of(c.s.phase)};
       c.out.push_back(observe(Signal::Question));
     }, Then::stop},
    // The program asks about the work of the message just typed (a write
    // to confirm): that message's turn is under way, whether or not a look
    // saw its work. A program may draw the work before the dialog, and the
    // answer's after it, for less than the time between two looks; neither
    // seen, the turn that ended at the prompt was told nothing.
    {"question: a dialog about the work of the message typed asks within its turn", in<phase::Sent>(),
     on(Ev::look_question),
     [](const Ctx& c) {
       const auto* sent = c.is<phase::Sent>();
       return sent->text && !sent->command && c.reading().question == QuestionKind::other;
     },
     [](Ctx& c) { ask(c, true); }, Then::stop},
    {"question: a dialog asks the user", kAnyPhase, on(Ev::look_question), always,
     [](Ctx& c) { ask(c, in_turn(c.s)); }, Then::stop},

    // ---- A banner.
    // The message sent still stands in the box, under the banner of a turn
    // before: no failure of its own, and not taken yet, as at the prompt.
    // Or the box emptied under that banner: Gemini took the message a
    // moment before it draws it and its work.
    // (Come up as the program finished loading, over the message typed
    // then, it is a resumed conversation's, still standing once the box
    // empties.)
    {"error: the message sent under the last turn's banner, in the box or taken under it, is no failure",
     in<phase::Sent>(), on(Ev::look_error),
     [](const Ctx& c) { return c.reading().box == BoxState::holds || old_banner(c.s, c.reading()); },
     [](Ctx& c) {
       c.is<phase::Sent>()->prompt_held = true;
       if (c.above_before != ScreenState::loading) return;
       c.s.told.error = c.reading().what;
       c.s.told.under = c.reading().under;
     }, Then::stop},
    // Drawn further: the longer banner is the one told. A redraw that cut
    // it keeps the whole. One under another message is another.
    {"error: the banner drawn further, or under another message, is the one told", in<phase::Failing>(),
     on(Ev::look_error),
     [](const Ctx& c) {
       const ScreenReading& banner = c.is<phase::Failing>()->banner;
       return !banner.what.starts_with(c.reading().what) || banner.under != c.reading().under;
     },
     [](Ctx& c) { c.is<phase::Failing>()->banner = c.reading(); }, Then::stop},
    {"error: the banner redrawn cut keeps the whole", in<phase::Failing>(), on(Ev::look_error), always,
     [](Ctx&) {}, Then::stop},
    {"error: a banner, told once it stands still", kAnyPhase, on(Ev::look_error), always,
     [](Ctx& c) { c.s.phase = phase::Failing{c.reading(), c.above_before}; }, Then::stop},

    // ---- The program loading, or a screen its reader does not know.
    {"loading: nothing", kAnyPhase, on(Ev::look_loading), always, [](Ctx&) {}, Then::stop},
    // Not a command's, where the program has a reader of its own: what it
    // draws for one that its reader does not know (its goodbye as it exits)
    // is no turn. The quiet time still tells the session idle, should it
    // read running.
    {"unknown: a command's screen its reader does not know is no turn", in<phase::Sent>(), on(Ev::look_unknown),
     [](const Ctx& c) {
       return c.traits.heuristics && c.ev<turn_event::Look>().changed && !c.s.quiet.active &&
              c.is<phase::Sent>()->command && c.traits.knows_prompt;
     },
     [](Ctx& c) { c.s.quiet.active = true; }, Then::stop},
    {"unknown: judged by quiet time, a change is work", kAnyPhase, on(Ev::look_unknown),
     [](const Ctx& c) { return c.traits.heuristics && c.ev<turn_event::Look>().changed && !c.s.quiet.active; },
     [](Ctx& c) {
       c.s.quiet.active = true;
       c.out.push_back(observe(Signal::Output));
     }, Then::stop},

    // ---- Deadlines: each row whose time came, in order.
    {"tick: the prompt stood the quiet time without the owed stop, the turn is over", in<phase::Working>(),
     on(Ev::tick),
     [](const Ctx& c) { return prompt_before_stop(c.s, c.traits) && c.at() >= c.s.seen.changed_at + c.traits.quiet; },
     [](Ctx& c) {
       // A Stop hook can be lost (a loaded machine starts its process too
       // late for the program or for its own request): the turn's end is
       // told all the same, and one that comes after owes nothing. After a
       // dialog answered it may have been a "no", which ends nothing.
       const bool answered = c.is<phase::Working>()->answered;
       c.s.phase = phase::Idle{};
       c.s.owed.next_fresh = true;
       c.out.push_back(observe(Signal::ScreenPrompt));
       if (!answered) {
         c.s.owed.count = 0;
         c.out.push_back(act(Kind::finished, true));
       }
     }, Then::go_on},
    {"tick: the banner stood still, told", in<phase::Failing>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.s.seen.changed_at + kBannerSettle; },
     [](Ctx& c) { settle_banner(c, c.at()); }, Then::go_on},
    {"tick: the message sent at work still in the box a settle after, its submit keys again", kAnyPhase,
     on(Ev::tick),
     [](const Ctx& c) { return c.s.seen.last.state == ScreenState::working && at_work_due(c.s, c.at()); },
     [](Ctx& c) { at_work_again(c, c.at()); }, Then::go_on},
    {"tick: the failure's words never came, told plainly", in<phase::AwaitingWords>(), on(Ev::tick),
     [](const Ctx& c) { return c.at() >= c.is<phase::AwaitingWords>()->since + kFailureWordsWait; },
     [](Ctx& c) { tell_wordless(c); }, Then::go_on},
    // Taken long ago, and nothing of its turn ever drawn: the user is told,
    // not left with a session at work on nothing.
    {"tick: a message taken whose turn never showed, told", in<phase::Sent>(), on(Ev::tick),
     [](const Ctx& c) { return sent_due(c) && sent_over_prompt(c) && taken_not_begun(c.s); },
     [](Ctx& c) { tell_failed(c, kTurnNotStarted); }, Then::go_on},
    {"tick: the message still in the box, its submit keys again", in<phase::Sent>(), on(Ev::tick),
     [](const Ctx& c) { return sent_due(c) && left_in_box(c.s) && c.is<phase::Sent>()->retyped == 0; },
     [](Ctx& c) {
       auto* sent = c.is<phase::Sent>();
       ++sent->retyped;
       sent->since = c.at();  // its time starts again
       c.out.push_back(submit_again(c.s, c.traits));
     }, Then::go_on},
    {"tick: the message still in the box after its keys went in again, not taken", in<phase::Sent>(), on(Ev::tick),
     [](const Ctx& c) { return sent_due(c) && left_in_box(c.s); },
     [](Ctx& c) { tell_failed(c, kMessageNotTaken); }, Then::go_on},
    // (The session may never have read as working: the end is told whether
    // or not the status changes. A turn that finished clears the error of
    // the one before. Hooks that may miss a turn's end have missed this one
    // so far: told as for a program without hooks, unless it was a command
    // to the program, which no hook ends. One that comes late is that end.)
    {"tick: a turn over before a look saw it, finished", in<phase::Sent>(), on(Ev::tick),
     [](const Ctx& c) {
       const bool unhooked = !c.traits.hooks || (c.traits.hooks_may_miss_end && !c.is<phase::Sent>()->command);
       return sent_due(c) && sent_over_prompt(c) && unhooked && !stopped(c.s);
     },
     [](Ctx& c) {
       turn_over(c.s);
       std::get<phase::Idle>(c.s.phase).told_by_screen = c.traits.hooks_may_miss_end;
       c.out.push_back(observe(Signal::TurnFinished));
       c.out.push_back(act(Kind::finished));
     }, Then::go_on},
    {"tick: a turn over before a look saw it, stopped or told by hooks, nothing told", in<phase::Sent>(),
     on(Ev::tick), [](const Ctx& c) { return sent_due(c) && sent_over_prompt(c); },
     [](Ctx& c) {
       turn_over(c.s);
       c.out.push_back(observe(Signal::ScreenPrompt));
       c.out.push_back(act(Kind::quiet_checkpoint, true));
     }, Then::go_on},
    {"tick: the prompt after a message gave way to something else, no longer sent", in<phase::Sent>(), on(Ev::tick),
     sent_due, [](Ctx& c) { c.s.phase = phase::Idle{}; }, Then::go_on},
    {"tick: the prompt stood after the turn, finished", in<phase::Ending, phase::Held>(), on(Ev::tick),
     [](const Ctx& c) { return ending_due(c) && !stopped(c.s); },
     [](Ctx& c) {
       turn_over(c.s);
       std::get<phase::Idle>(c.s.phase).told_by_screen = c.traits.hooks_may_miss_end;
       c.out.push_back(observe(Signal::ScreenPrompt));
       c.out.push_back(act(Kind::finished, true));
     }, Then::go_on},
    {"tick: the prompt stood after a stopped turn, nothing told", in<phase::Ending, phase::Held>(), on(Ev::tick),
     ending_due,
     [](Ctx& c) {
       turn_over(c.s);
       c.out.push_back(observe(Signal::ScreenPrompt));
       c.out.push_back(act(Kind::quiet_checkpoint, true));
     }, Then::go_on},
    {"tick: quiet on a screen the reader does not know, logged once", kAnyPhase, on(Ev::tick),
     [](const Ctx& c) {
       return quiet_due(c) && c.s.seen.last.state == ScreenState::unknown && c.traits.knows_prompt &&
              !c.s.quiet.unrecognised_logged;
     },
     [](Ctx& c) {
       c.s.quiet.unrecognised_logged = true;
       c.out.push_back(act(Kind::log_unrecognised));
     }, Then::go_on},
    {"tick: quiet for the quiet time, idle (asking where the prompt pattern shows)", kAnyPhase, on(Ev::tick),
     quiet_due,
     [](Ctx& c) {
       c.s.quiet.active = false;
       c.out.push_back(observe(c.ev<turn_event::Tick>().prompt_shown ? Signal::QuietAsking : Signal::Quiet));
       c.out.push_back(act(Kind::quiet_checkpoint, true));
     }, Then::go_on},

    // ---- A message the core typed.
    {"sent: a banner still pending is the turn before's, told first", in<phase::Failing>(), on(Ev::sent), always,
     [](Ctx& c) { settle_banner(c, c.at()); }, Then::go_on},
    {"sent: a failure still awaiting its words is the turn before's, told plainly", in<phase::AwaitingWords>(),
     on(Ev::sent), always, [](Ctx& c) { tell_wordless(c); }, Then::go_on},
    // The program reports no end for a stopped turn (whether or not it
    // answered some), so the ends its prompts owe are the new message's
    // alone.
    {"sent: a message right after a stop, the stop owes nothing", kStoppable, on(Ev::sent),
     [](const Ctx& c) { return stopped(c.s) && c.s.owed.owing(); },
     [](Ctx& c) { c.s.owed.count = 0; }, Then::go_on},
    // The same when the program has not drawn the stop yet, and its work
    // still drawn after the stop's time read as a stop ignored.
    {"sent: a message after the interrupt keys, whatever the screen showed, the stop owes nothing", kAnyPhase,
     on(Ev::sent), [](const Ctx& c) { return c.ev<turn_event::Sent>().after_stop && c.s.owed.owing(); },
     [](Ctx& c) { c.s.owed.count = 0; }, Then::go_on},
    {"sent: the message goes in, its turn news, the box emptied before it", kAnyPhase, on(Ev::sent), always,
     [](Ctx& c) {
       c.s.left.reset();
       c.s.message_held = false;
       message_in(c.s);
       const auto& e = c.ev<turn_event::Sent>();
       if (!e.text.empty()) c.s.news.message = e.text;
       if (auto* stop = stop_slot(c.s.phase)) stop->reset();
     }, Then::go_on},
    // A message right behind one the core typed whose work shows nothing
    // yet waits behind its turn (Codex 0.163 runs it as a turn of its own):
    // where the hooks report turns' ends only, the end of the turn before
    // would otherwise be told as the session's, its work still to come. (A
    // launch's first turn is no message typed: a prompt typed for it is
    // that turn's own.) Judged by the screen, so too once the program took
    // the message and stands at its prompt before it draws the work (Gemini
    // for half a second): the program is at work and queues the next one,
    // and a stop of the turn finds a message queued behind it. (A command
    // may draw no turn at all; after the interrupt keys, the prompt is the
    // stop's.)
    {"sent: right behind a message whose turn has not shown, the message waits behind it", in<phase::Sent>(),
     on(Ev::sent),
     [](const Ctx& c) {
       const auto* sent = c.is<phase::Sent>();
       if (!sent->text) return false;
       if (c.traits.hooks) return !c.s.owed.reported();
       return sent->prompt_held && !sent->command && !c.ev<turn_event::Sent>().after_stop;
     },
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::Sent>();
       ++c.s.queue.count;
       c.s.asked.turn.push_back(e.text);
       // Followed as one sent at work: a program that took its Enter as a
       // new line leaves it in the box under the work (its keys again).
       if (!c.traits.hooks && !e.text.empty()) await_at_work(c.s, e.text, e.at);
     }, Then::stop},
    {"sent: at work, the message waits in the program's queue", kAnyPhase, on(Ev::sent),
     [](const Ctx& c) { return c.ev<turn_event::Sent>().queued; },
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::Sent>();
       ++c.s.queue.count;
       if (!e.text.empty()) {
         c.s.asked.turn.push_back(e.text);
         await_at_work(c.s, e.text, e.at);
       }
     }, Then::stop},
    // The prompt the screen shows next may be its turn already over, or the
    // moment before the program draws its work; which, the screen tells
    // within the quiet time. The message sent at work is awaited no longer:
    // still in the box, it went out ahead of this one (its words begin the
    // text); not in it, the program took it, though no look saw it there.
    // A box seen holding the message already (the program echoed it before
    // the submit keys went out) may never change again: its time runs from
    // now. (A command may draw no turn: its marks are not awaited.)
    {"sent: at the prompt, the message is sent", kAnyPhase, on(Ev::sent), always,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::Sent>();
       c.s.queue.at_work.reset();
       c.s.owed.next_fresh = true;
       // A command begins no turn of the program's.
       if (!e.command) c.s.asked = Asked{{e.text}, std::move(c.s.asked.turn)};
       c.s.phase = phase::Sent{
           .since = e.at,
           .prompt_held = left_in_box(c.s),
           .turn_at_send = e.command ? std::nullopt : c.s.seen.turn_drawn,
           .command = e.command,
           .text = e.text.empty() ? std::nullopt : std::optional<std::string>(e.text),
       };
     }, Then::stop},

    // ---- Stops and dialogs, as the adapter translated the keys.
    // The program drops the turn it stops, reporting no end for it, and
    // runs the prompts its hooks reported queued behind it as a turn of
    // their own: the session works on to that turn's end.
    {"stop: the prompts queued behind the stopped turn run, the turn goes on as theirs",
     in<phase::Sent, phase::Working, phase::Ending, phase::Held>(), on(Ev::stop_asked),
     [](const Ctx& c) {
       return c.ev<turn_event::StopAsked>().queue == QueueAtStop::run && c.s.owed.count.value_or(0) >= 2;
     },
     [](Ctx& c) {
       --*c.s.owed.count;
       c.s.phase = phase::Working{true};
     }, Then::stop},
    {"stop: the turn under way is to end stopped", in<phase::Sent, phase::Working, phase::Ending, phase::Held>(),
     on(Ev::stop_asked), always,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::StopAsked>();
       arm(c.s, Stop{e.at, e.shown_within}, e.queue);
     }, Then::stop},
    // The screen read as the stop came shows work the looks have not read
    // yet: the stop waits for that turn.
    {"stop: work drawn that no look read yet, the stop waits for it", in<phase::Idle>(), on(Ev::stop_asked),
     [](const Ctx& c) {
       const auto* idle = c.is<phase::Idle>();
       return c.ev<turn_event::StopAsked>().working && !idle->ended_at_work && !idle->hook_ended;
     },
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::StopAsked>();
       c.s.phase = phase::Working{false, Stop{e.at, e.shown_within}};
       if (e.queue == QueueAtStop::given_back) c.s.queue.count = 0;
     }, Then::stop},
    {"stop: no turn under way, nothing to stop", kAnyPhase, on(Ev::stop_asked), always, [](Ctx&) {}, Then::stop},
    // The user's "no" ends the turn that asked, as a stop does.
    {"declined: the turn that asked ends stopped", in<phase::Asking>(), on(Ev::dialog_declined), always,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::DialogDeclined>();
       arm(c.s, Stop{e.at, kStopShown}, e.queue);
     }, Then::stop},
    {"declined: no dialog stands, nothing", kAnyPhase, on(Ev::dialog_declined), always, [](Ctx&) {}, Then::stop},
    {"answered: the dialog answered, its words tell the next", kAnyPhase, on(Ev::dialog_answered), always,
     [](Ctx& c) {
       message_in(c.s);
       if (auto* idle = c.is<phase::Idle>()) idle->ended_at_work.reset();
       c.s.told.dialog_answered = true;
     }, Then::stop},
    // Typed in the terminal right after the user's stop: a turn of its own,
    // not one queued behind the stopped turn, and the stop is over.
    {"typed: a message right after a stop, the stop over and owing nothing", kStoppable, on(Ev::message_typed),
     [](const Ctx& c) { return stopped(c.s) && c.s.owed.owing(); },
     [](Ctx& c) {
       c.s.owed.count = 0;
       stop_slot(c.s.phase)->reset();
     }, Then::go_on},
    // The work drawn next is its turn's.
    {"typed: a message typed in the terminal, its turn news", kAnyPhase, on(Ev::message_typed), always,
     [](Ctx& c) {
       message_in(c.s);
       if (auto* idle = c.is<phase::Idle>()) idle->ended_at_work.reset();
       c.s.asked = Asked{};
       // At the prompt it starts a turn of its own; at work the program
       // queues it behind the turn.
       if (c.s.seen.last.state != ScreenState::working) c.s.owed.next_fresh = true;
     }, Then::stop},

    // ---- Hooks.
    {"hook prompt: a failure still awaiting its words is the turn before's, told plainly",
     in<phase::AwaitingWords>(), on(Ev::hook_prompt), always, [](Ctx& c) { tell_wordless(c); }, Then::go_on},
    // A program that answers the prompts queued behind a turn together ends
    // them with one Stop: one queued behind another that owes its end
    // already joins it.
    {"hook prompt: queued behind a prompt queued already, answered with it, owing no end of its own", kAnyPhase,
     on(Ev::hook_prompt),
     [](const Ctx& c) {
       return c.ev<turn_event::HookPrompt>().joins_queued && !c.s.owed.next_fresh && c.s.owed.count.value_or(0) >= 2;
     },
     [](Ctx& c) { prompt_taken(c, false); }, Then::stop},
    // A prompt taken while an earlier one still owes its end, with no
    // message gone in at the prompt and no turn over since, is queued
    // behind it and ends with its own Stop; any other starts afresh: a turn
    // the user stopped or declined, or whose failure the screen told,
    // reports no end, and owes none. (Not the session's status: the screen
    // may have drawn the new message's work before its prompt came.)
    {"hook prompt: a turn works", kAnyPhase, on(Ev::hook_prompt), always, [](Ctx& c) { prompt_taken(c, true); },
     Then::stop},
    // The program ran its hook late (a loaded machine starts its process
    // late): the prompt standing told that turn's end already, or the next
    // message went in before it could. It says nothing of the turn since.
    {"hook stop: the end of the turn before the last one begun, late, nothing", kAnyPhase, on(Ev::hook_stop),
     [](const Ctx& c) { return of_turn_before(c.s.asked, c.ev<turn_event::HookStop>().message); }, [](Ctx&) {},
     Then::stop},
    {"hook stop: after a failure drawn without words, a failure all the same", in<phase::AwaitingWords>(),
     on(Ev::hook_stop), [](const Ctx& c) { return !(c.s.owed.reported() && *c.s.owed.count == 0); },
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::HookStop>();
       turn_failed(c, std::string(kTurnFailed), e.now, e.at);
     }, Then::stop},
    {"hook stop: the end the prompt standing told already, late, nothing", in<phase::Idle>(), on(Ev::hook_stop),
     [](const Ctx& c) { return c.is<phase::Idle>()->told_by_screen; },
     [](Ctx& c) { std::get<phase::Idle>(c.s.phase).told_by_screen = false; }, Then::stop},
    {"hook stop: no prompt owes an end, nothing", kAnyPhase, on(Ev::hook_stop),
     [](const Ctx& c) { return c.s.owed.reported() && *c.s.owed.count == 0; }, [](Ctx&) {}, Then::stop},
    {"hook stop: one end less owed", kAnyPhase, on(Ev::hook_stop),
     [](const Ctx& c) { return c.s.owed.reported(); }, [](Ctx& c) { --*c.s.owed.count; }, Then::go_on},
    {"hook stop: the end of a turn before the last prompt's, the turn goes on", kAnyPhase, on(Ev::hook_stop),
     [](const Ctx& c) { return c.s.owed.owing(); }, [](Ctx&) {}, Then::stop},
    {"hook stop: a dialog the turn left on screen, the session waits for it", kAnyPhase, on(Ev::hook_stop),
     [](const Ctx& c) { return c.ev<turn_event::HookStop>().now.state == ScreenState::question; }, [](Ctx&) {},
     Then::stop},
    // The program took the messages queued behind the turn into it (Codex
    // hands a message sent at work to the turn under way): the hook's end
    // names the last of them, and no turn of theirs is to come.
    {"hook stop: the end of a turn that took the messages queued behind it, no turn of theirs to come", kAnyPhase,
     on(Ev::hook_stop),
     [](const Ctx& c) {
       const auto& message = c.ev<turn_event::HookStop>().message;
       return c.s.queue.count > 0 && message && c.s.asked.turn.size() > 1 &&
              drawn_text(c.s.asked.turn.back()) == drawn_text(*message);
     },
     [](Ctx& c) { c.s.queue.count = 0; }, Then::go_on},
    {"hook stop: the queued message's turn is to come", kAnyPhase, on(Ev::hook_stop),
     [](const Ctx& c) { return c.s.queue.count > 0; },
     [](Ctx& c) {
       --c.s.queue.count;
       held_for_next(c);
     }, Then::stop},
    // A message the core is typing as the turn ends, sent while it worked,
    // is the next turn's: the session works on to that turn's end, told
    // once. (Held until the prompt stood, should the message never go in.)
    {"hook stop: a message going in as the turn ends, its turn is to come", kAnyPhase, on(Ev::hook_stop),
     [](const Ctx& c) { return c.ev<turn_event::HookStop>().message_going_in; },
     held_for_next, Then::stop},
    // Claude runs its Stop hook before it takes its work off the screen (a
    // hook may send it on), Codex its notify program: what they draw until
    // then is this turn's. Where the hooks report each prompt, that starts
    // the next turn; elsewhere the work is this turn's only a moment.
    {"hook stop: the turn's end, finished (a stopped turn's told as nothing)", kAnyPhase, on(Ev::hook_stop), always,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::HookStop>();
       const bool was_stopped = stopped(c.s);
       turn_over(c.s);
       auto& idle = std::get<phase::Idle>(c.s.phase);
       if (e.now.state == ScreenState::working) idle.ended_at_work = e.at;
       if (c.s.owed.reported()) idle.hook_ended = e.at;
       c.out.push_back(report(Signal::TurnFinished));
       c.out.push_back(act(was_stopped ? Kind::stopped : Kind::finished));
     }, Then::stop},
    {"hook failure: no prompt owes an end, nothing", kAnyPhase, on(Ev::hook_failure),
     [](const Ctx& c) { return c.s.owed.reported() && *c.s.owed.count == 0; }, [](Ctx&) {}, Then::stop},
    {"hook failure: the turn failed, told unless told already", kAnyPhase, on(Ev::hook_failure), always,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::HookFailure>();
       turn_failed(c, e.text, e.now, e.at);
     }, Then::stop},
    {"hook ended: the program's session ended, no prompt owes an end", kAnyPhase, on(Ev::hook_ended), always,
     [](Ctx& c) {
       c.s.owed.count.reset();
       c.out.push_back(report(Signal::SessionEnded));
     }, Then::stop},

    // ---- The program's end, and the core's messages.
    {"ended: nothing more is decided", kAnyPhase, on(Ev::ended), always,
     [](Ctx& c) { c.s.phase = phase::Ended{}; }, Then::stop},
    {"exited: the program's exit, told once", kAnyPhase, on(Ev::exited), always,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::Exited>();
       c.s.phase = phase::Ended{true};
       c.out.push_back(report(Signal::AgentExited, e.error ? e.error : e.message));
       c.out.push_back(e.error ? with_text(act(Kind::exited), *e.error) : act(Kind::exited));
     }, Then::stop},
    // Given up (a dialog came, the program quit): the prompt stands with no
    // message on its way.
    {"held: a message given up at the prompt, the prompt is told", in<phase::Idle>(), on(Ev::message_held),
     [](const Ctx& c) {
       return !c.ev<turn_event::MessageHeld>().held && c.s.message_held &&
              c.s.seen.last.state == ScreenState::prompt;
     },
     [](Ctx& c) {
       c.out.push_back(observe(Signal::ScreenPrompt));
       if (!c.traits.hooks) c.out.push_back(act(Kind::quiet_checkpoint, true));
     }, Then::go_on},
    {"held: a message held until the program loaded, or no longer", kAnyPhase, on(Ev::message_held), always,
     [](Ctx& c) { c.s.message_held = c.ev<turn_event::MessageHeld>().held; }, Then::stop},
    {"refused: the core's text left in the box under a dialog", kAnyPhase, on(Ev::refused), always,
     [](Ctx& c) { c.s.left = c.ev<turn_event::Refused>().text; }, Then::stop},
};
// clang-format on

// Every look updates what was seen before any row reads it.
void see(Ctx& c) {
  const auto& e = c.ev<turn_event::Look>();
  Seen& seen = c.s.seen;
  if (e.changed) seen.changed_at = e.at;
  c.before = seen.last.state;
  c.declining_before = seen.last.state == ScreenState::question && seen.last.declining;
  c.dialog_before = std::move(seen.last.dialog);
  c.work_under_before = seen.work_under;
  if (e.reading.state == ScreenState::working) {
    seen.work_under = e.reading.under;
  } else if (e.reading.state != ScreenState::loading) {
    seen.work_under.clear();
  }
  // Text typed under a banner (a message, or a command such as "/exit"
  // whose menu Codex draws between the banner and the box) can make the
  // screen read as the prompt: the banner still stands above it, and seen
  // again after the send it is no news.
  c.above_before = seen.above_box;
  if (e.reading.state != ScreenState::prompt || e.reading.box != BoxState::holds) seen.above_box = e.reading.state;
  seen.last = e.reading;
  if (e.reading.last_turn) seen.turn_drawn = e.reading.last_turn;
}

}  // namespace

std::string_view phase_name(const TurnPhase& p) {
  static constexpr std::string_view kNames[] = {"idle",   "sent",    "working",        "ending", "held",
                                                "asking", "failing", "awaiting words", "ended"};
  static_assert(std::size(kNames) == std::variant_size_v<TurnPhase>);
  return kNames[p.index()];
}

std::optional<std::string_view> broken_invariant(const TurnState& s) {
  if (s.queue.count < 0) return "a queue of fewer than no messages";
  if (s.owed.count && *s.owed.count < 0) return "fewer than no ends owed";
  if (const auto* f = std::get_if<phase::Failing>(&s.phase); f && f->banner.state != ScreenState::error) {
    return "failing without a banner";
  }
  if (const auto* sent = std::get_if<phase::Sent>(&s.phase); sent && sent->command && sent->turn_at_send) {
    return "a command awaiting a turn's marks";
  }
  if (s.queue.at_work && s.queue.at_work->text.empty()) return "an empty message followed at work";
  return std::nullopt;
}

bool taken_not_begun(const TurnState& s) {
  const auto* sent = std::get_if<phase::Sent>(&s.phase);
  return sent && !sent->stop && sent->turn_at_send && s.seen.last.state == ScreenState::prompt &&
         s.seen.last.box == BoxState::empty && s.seen.last.last_turn == sent->turn_at_send;
}

bool launch_not_begun(const TurnState& s) {
  const auto* sent = std::get_if<phase::Sent>(&s.phase);
  return sent && sent->launch && !sent->stop;
}

bool works_on_unstopped(const TurnState& s) {
  const auto* w = std::get_if<phase::Working>(&s.phase);
  return w && w->worked && !w->stop;
}

bool sent_not_begun(const TurnState& s) {
  const auto* sent = std::get_if<phase::Sent>(&s.phase);
  return sent && !sent->stop && !sent->command && sent->turn_at_send.has_value();
}

std::string submit_standing(std::string_view box_text, std::string_view submit_keys) {
  return (box_text.ends_with('\n') ? std::string("\x7f") : std::string()) + std::string(submit_keys);
}

bool same_box_text(std::string_view box, std::string_view text) {
  const std::string want = drawn_text(text);
  return !want.empty() && drawn_text(box) == want;
}

std::optional<std::string> awaited_message(const TurnState& s) {
  if (s.queue.at_work) return s.queue.at_work->text;
  if (const auto* sent = std::get_if<phase::Sent>(&s.phase); sent && !sent->stop) return sent->text;
  return std::nullopt;
}

std::string message_ahead(const ScreenReading& after, const std::optional<std::string>& awaited,
                          std::string_view text, std::string ahead) {
  if (after.box != BoxState::holds) return ahead;
  if (awaited && same_box_text(after.box_text, *awaited + std::string(text))) return *awaited + "\n";
  if (same_box_text(after.box_text, text)) return {};
  return ahead;
}

BoxFirst box_first(const ScreenReading& now, const std::optional<std::string>& awaited, bool clears) {
  if (now.box != BoxState::holds) return BoxFirst::nothing;
  if (awaited && same_box_text(now.box_text, *awaited)) return BoxFirst::submit_awaited;
  return clears ? BoxFirst::clear : BoxFirst::nothing;
}

StepResult step(TurnState& s, const TurnTraits& traits, const TurnEvent& event) {
  StepResult result;
  // Once the output ended only the exit is told; once it was, nothing.
  if (const auto* ended = std::get_if<phase::Ended>(&s.phase);
      ended && (ended->exited || !std::holds_alternative<turn_event::Exited>(event))) {
    return result;
  }
  Ctx c{s, traits, event, result.actions};
  const Ev kind = kind_of(event);
  if (std::holds_alternative<turn_event::Look>(event)) see(c);
  for (const Row& row : kRows) {
    if (!(row.events & on(kind)) || !(row.phases & (PhaseSet{1} << s.phase.index()))) continue;
    if (!row.guard(c)) continue;
    row.apply(c);
    result.rows.push_back(row.name);
    if (row.then == Then::stop) break;
  }
  assert(!broken_invariant(s));
  return result;
}

std::optional<Time> deadline(const TurnState& s, const TurnTraits& traits) {
  std::optional<Time> at;
  auto earliest = [&at](Time t) {
    if (!at || t < *at) at = t;
  };
  if (std::holds_alternative<phase::Ended>(s.phase)) return std::nullopt;
  if (std::holds_alternative<phase::Failing>(s.phase)) earliest(s.seen.changed_at + kBannerSettle);
  if (const auto* w = std::get_if<phase::AwaitingWords>(&s.phase)) earliest(w->since + kFailureWordsWait);
  if (const auto* sent = std::get_if<phase::Sent>(&s.phase); sent && sent->prompt_held) {
    earliest(sent_deadline(s, *sent, traits));
  }
  if (s.seen.last.state == ScreenState::working && at_work_in_box(s) && !s.queue.at_work->retyped) {
    earliest(s.queue.at_work->since + kTurnEndSettle);
  }
  if (s.seen.last.state == ScreenState::prompt) {
    if (const auto* e = std::get_if<phase::Ending>(&s.phase)) earliest(std::max(s.seen.changed_at, e->since) + kTurnEndSettle);
    if (const auto* h = std::get_if<phase::Held>(&s.phase)) earliest(std::max(s.seen.changed_at, h->since) + kTurnEndSettle);
  }
  if (traits.heuristics && s.quiet.active) earliest(s.seen.changed_at + traits.quiet);
  if (prompt_before_stop(s, traits)) earliest(s.seen.changed_at + traits.quiet);
  return at;
}

std::vector<std::string_view> turn_row_names() {
  std::vector<std::string_view> names;
  for (const Row& row : kRows) names.push_back(row.name);
  return names;
}

}  // namespace kelvo::agent
