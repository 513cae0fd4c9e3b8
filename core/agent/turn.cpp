#include "core/agent/turn.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

#include "base/table.h"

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
  hook_asks,
};
template <class... E>
constexpr table::Set on(E... e) { return table::set_of(e...); }
constexpr table::Set kAnyLook = on(Ev::look_working, Ev::look_prompt, Ev::look_question, Ev::look_error,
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
        if constexpr (std::is_same_v<E, turn_event::HookAsks>) return Ev::hook_asks;
      },
      event);
}

// Phases as the table matches them, and as rows name their targets.
template <class... P>
constexpr table::Set in = table::of<TurnPhase, P...>();
template <class P>
constexpr std::size_t to = table::index_of<TurnPhase, P>();
constexpr std::size_t kStays = table::kStays;
constexpr table::Set kAnyPhase = table::kAll;
// The phases of a turn under way, which a stop may end.
constexpr table::Set kStoppable = in<phase::Sent, phase::Working, phase::Ending, phase::Held, phase::Asking>;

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
  // The look is a screen its reader cannot judge while the dialog stands,
  // not answered yet (`see` keeps the dialog told for it).
  bool dialog_stands_on = false;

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

// A message of the user's begins a turn: the dialogs of the one before are
// no longer this turn's. (An answer to a dialog is no such message.)
void new_turn_asked(TurnState& s) { s.told.dialog_this_turn = false; }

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
// program finished loading (a resumed conversation's, drawn again before
// the message could have been taken), under another message.
bool not_of_message(const TurnState& s, const phase::Failing& failing, const std::optional<std::string>& message) {
  if (s.news.worked || !message || failing.before != ScreenState::loading) return false;
  // (A reader that cannot tell which message a banner stands under says
  // nothing of it: such a banner may well be this message's.)
  return !failing.banner.under.empty() && drawn_text(failing.banner.under) != drawn_text(*message);
}

// What a banner that stood still (or gave way) is to the user.
enum class BannerNews {
  // Standing before any message of this run (a resumed conversation's, or
  // one drawn again as the program loads), or no failure of the one the
  // core sent (typed as the program loaded, its keys lost or not drawn
  // yet): the agent waits, with nothing new to tell.
  beside,
  // The banner read before, still standing when a message went in (Codex
  // draws the message below it a moment later): nothing new. Under the new
  // message, the same words are that message's failure. Where the reader
  // says which message a banner stands under, the one told under that
  // message is old whatever was read between (Gemini's command menu over
  // its box reads as nothing known).
  same_again,
  // The banner already told, or drawn again in part (a redraw that cut
  // it): nothing new.
  part_again,
  // Drawn whole after a part was told: the session's message, still
  // without a second notice.
  whole_after_part,
  // Without words the reader knows (a version drawing its failure anew,
  // only the box's hint left), never told as "": told already,
  wordless_told_already,
  // ... or awaiting the hook's words, where it gives them,
  await_words,
  // ... or told plainly.
  wordless,
  // A failure to tell.
  news,
};

BannerNews banner_news(const TurnState& s, const phase::Failing& failing, const TurnTraits& traits) {
  const ScreenReading& reading = failing.banner;
  if (!s.news.run_has_turn || not_of_message(s, failing, s.news.message)) return BannerNews::beside;
  if ((failing.before == ScreenState::error || !reading.under.empty()) && reading.what == s.told.error &&
      reading.under == s.told.under) {
    return BannerNews::same_again;
  }
  if (!s.news.worked && !s.news.asked && !s.told.error.empty()) {
    if (s.told.error.starts_with(reading.what)) return BannerNews::part_again;
    if (reading.what.starts_with(s.told.error)) return BannerNews::whole_after_part;
  }
  if (reading.what.empty()) {
    if (s.told.failure) return BannerNews::wordless_told_already;
    return traits.failure_hooks ? BannerNews::await_words : BannerNews::wordless;
  }
  return BannerNews::news;
}

// Tells the failing phase's banner, which stood still since (or gave way),
// as `banner_news` says of it.
void settle_banner(Ctx& c, Time at) {
  TurnState& s = c.s;
  const phase::Failing failing = std::get<phase::Failing>(s.phase);
  const ScreenReading& reading = failing.banner;
  const BannerNews news = banner_news(s, failing, c.traits);
  s.phase = phase::Idle{};
  const bool asked = std::exchange(s.news.asked, false);
  std::optional<std::string> message = std::exchange(s.news.message, std::nullopt);
  const auto told_as = [&s, &reading] {
    s.told.error = reading.what;
    s.told.under = reading.under;
  };
  switch (news) {
    case BannerNews::beside:
      told_as();
      if (failing.before != ScreenState::error) c.out.push_back(observe(Signal::ScreenPrompt));
      return;
    case BannerNews::same_again:
      s.news.asked = asked;
      s.news.message = std::move(message);
      return;
    case BannerNews::part_again:
      return;
    case BannerNews::whole_after_part:
      told_as();
      c.out.push_back(observe(Signal::ScreenError, reading.what));
      return;
    case BannerNews::wordless_told_already:
      told_as();
      s.news.worked = false;
      return;
    case BannerNews::await_words:
      told_as();
      s.news.worked = false;
      s.phase = phase::AwaitingWords{at};
      c.out.push_back(observe(Signal::ScreenPrompt));
      return;
    case BannerNews::wordless:
      told_as();
      s.news.worked = false;
      tell_wordless(c);
      return;
    case BannerNews::news:
      told_as();
      s.news.worked = false;
      c.out.push_back(observe(Signal::ScreenError, reading.what));
      if (!std::exchange(s.told.failure, true)) {
        s.told.by_banner = true;
        c.out.push_back(with_text(act(Kind::failed, true), reading.what));
      }
      return;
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

// The submit keys once more for the message still in the box.
TurnAction submit_again(const TurnState& s) { return with_text(act(Kind::submit_again), s.seen.last.box_text); }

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

// Whether the look shows work under another message than `before` (the
// message the turn's work stood under).
bool under_another(const Ctx& c, const std::string& before) {
  const std::string& under = c.reading().under;
  return !before.empty() && !under.empty() && under != before;
}

// The phase a turn under way moves to at work, the stop armed carried over.
phase::Working working_from(const TurnState& s, bool worked) { return phase::Working{worked, stop_of(s.phase)}; }

// The turn works: what every look at work that begins or goes on with a
// turn tells.
void works(Ctx& c) {
  c.s.news.worked = true;
  c.s.news.run_has_turn = true;
  c.s.phase = working_from(c.s, true);
  c.out.push_back(observe(Signal::ScreenWorking));
}

// A turn that ended gives way to the queued message's, the queue one
// shorter: nothing of the turn before is pending any more.
void queued_turn_begins(Ctx& c) {
  const int queued = c.s.queue.count;
  turn_over(c.s);
  if (c.s.owed.owing()) c.s.owed.count = 0;
  c.s.queue.count = std::max(0, queued - 1);
}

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
  new_turn_asked(c.s);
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
  c.s.told.dialog_this_turn = true;
  c.s.told.dialog = c.reading().what;
  c.s.phase = phase::Asking{within_turn, stop_of(c.s.phase)};
  c.out.push_back(observe(Signal::Question));
  TurnAction notice = act(Kind::question);
  notice.question = c.reading().question;
  c.out.push_back(std::move(notice));
}

// A turn whose prompt a hook reported owes its Stop, at the prompt.
bool prompt_before_stop(const TurnState& s, const TurnTraits& traits) {
  const auto* w = std::get_if<phase::Working>(&s.phase);
  return traits.hooks && s.owed.owing() && w && w->worked && s.seen.last.state == ScreenState::prompt;
}

// The ends still owed once a hook's stop took one, where the hooks report
// prompts.
std::optional<int> owed_after_stop(const TurnState& s) {
  if (!s.owed.reported()) return std::nullopt;
  return *s.owed.count - 1;
}
// A hook's stop takes the end it reports off those owed.
void less_owed(Ctx& c) {
  if (c.s.owed.reported()) --*c.s.owed.count;
}

// A message typed in the terminal: its turn news, and the work drawn next
// is its turn's.
void typed_in_terminal(Ctx& c) {
  message_in(c.s);
  new_turn_asked(c.s);
  if (auto* idle = c.is<phase::Idle>()) idle->ended_at_work.reset();
  c.s.asked = Asked{};
  // At the prompt it starts a turn of its own; at work the program queues
  // it behind the turn.
  if (c.s.seen.last.state != ScreenState::working) c.s.owed.next_fresh = true;
}

// Whether a hook's end names the last of the messages queued behind its
// turn as the turn's: the program took them into the turn under way (Codex
// hands a message sent at work to it), and no turn of theirs is to come.
bool took_the_queued(const Ctx& c) {
  const auto& message = c.ev<turn_event::HookStop>().message;
  return c.s.queue.count > 0 && message && c.s.asked.turn.size() > 1 &&
         drawn_text(c.s.asked.turn.back()) == drawn_text(*message);
}

// A hook's end of the turn under way: finished (a stopped turn's told as
// nothing). Claude runs its Stop hook before it takes its work off the
// screen, Codex its notify program: what they draw until then is this
// turn's.
void hook_finished(Ctx& c) {
  less_owed(c);
  const auto& e = c.ev<turn_event::HookStop>();
  const bool was_stopped = stopped(c.s);
  turn_over(c.s);
  auto& idle = std::get<phase::Idle>(c.s.phase);
  if (e.now.state == ScreenState::working) idle.ended_at_work = e.at;
  if (c.s.owed.reported()) idle.hook_ended = e.at;
  c.out.push_back(report(Signal::TurnFinished));
  c.out.push_back(act(was_stopped ? Kind::stopped : Kind::finished));
}

// ---- The timers: each written once, for the rows that keep it and for
// `deadline`. Each gives when it falls due, nothing while it does not run.

// A banner told once it stood still.
std::optional<Time> banner_due(const TurnState& s) {
  if (!std::holds_alternative<phase::Failing>(s.phase)) return std::nullopt;
  return s.seen.changed_at + kBannerSettle;
}

// The hook's words for a failure drawn without them.
std::optional<Time> words_due(const TurnState& s) {
  const auto* w = std::get_if<phase::AwaitingWords>(&s.phase);
  if (!w) return std::nullopt;
  return w->since + kFailureWordsWait;
}

// The prompt after a message, taken as that message's end (or as the
// message left in the box): a box seen holding it needs less than the quiet
// time to tell, the program draws its work at once once it took it.
std::optional<Time> sent_due(const TurnState& s, const TurnTraits& traits) {
  const auto* sent = std::get_if<phase::Sent>(&s.phase);
  if (!sent || !sent->prompt_held) return std::nullopt;
  if (taken_not_begun(s)) return sent->since + kTurnStartWait;
  const Time from = std::max(s.seen.changed_at, sent->since);
  if (!left_in_box(s)) return from + traits.quiet;
  return from + (sent->retyped == 0 ? TurnClock::duration(kTurnEndSettle) : TurnClock::duration(kSubmittedAgainWait));
}

// The prompt standing after a turn's work (or a hook's end with the next
// turn to come).
std::optional<Time> ending_due(const TurnState& s) {
  if (s.seen.last.state != ScreenState::prompt) return std::nullopt;
  if (const auto* e = std::get_if<phase::Ending>(&s.phase)) return std::max(s.seen.changed_at, e->since) + kTurnEndSettle;
  if (const auto* h = std::get_if<phase::Held>(&s.phase)) return std::max(s.seen.changed_at, h->since) + kTurnEndSettle;
  return std::nullopt;
}

// The prompt standing the quiet time, its turn's Stop owed.
std::optional<Time> owed_stop_due(const TurnState& s, const TurnTraits& traits) {
  if (!prompt_before_stop(s, traits)) return std::nullopt;
  return s.seen.changed_at + traits.quiet;
}

// A message sent while the turn worked still stands in the box a settle
// after it went in (the program took its Enter as a new line, or lost it
// in a redraw): its submit keys once more. Should those not take it
// either, it waits for the prompt.
std::optional<Time> at_work_due(const TurnState& s) {
  if (s.seen.last.state != ScreenState::working || !at_work_in_box(s) || s.queue.at_work->retyped) return std::nullopt;
  return s.queue.at_work->since + kTurnEndSettle;
}

// Quiet on a screen judged by quiet time.
std::optional<Time> quiet_due(const TurnState& s, const TurnTraits& traits) {
  if (!traits.heuristics || !s.quiet.active) return std::nullopt;
  return s.seen.changed_at + traits.quiet;
}

// Whether a timer fell due at the event's time.
bool due(std::optional<Time> when, Time at) { return when && at >= *when; }

// ---- What every event does before the table reads it -------------------------------

// A look: what the screen showed, and what the look ends of the records and
// of the phase before it.
void see_look(Ctx& c) {
  const auto& e = c.ev<turn_event::Look>();
  const ScreenReading& r = e.reading;
  const Ev kind = kind_of(c.event);
  Seen& seen = c.s.seen;
  if (e.changed) seen.changed_at = e.at;
  c.before = seen.last.state;
  c.declining_before = seen.last.state == ScreenState::question && seen.last.declining;
  c.dialog_before = std::move(seen.last.dialog);
  c.work_under_before = seen.work_under;
  if (r.state == ScreenState::working) {
    seen.work_under = r.under;
  } else if (r.state != ScreenState::loading) {
    seen.work_under.clear();
  }
  // Text typed under a banner (a message, or a command such as "/exit"
  // whose menu Codex draws between the banner and the box) can make the
  // screen read as the prompt: the banner still stands above it, and seen
  // again after the send it is no news.
  c.above_before = seen.above_box;
  if (r.state != ScreenState::prompt || r.box != BoxState::holds) seen.above_box = r.state;
  seen.last = r;
  if (r.last_turn) seen.turn_drawn = r.last_turn;

  // A stop the program ignored, its work still drawn after its time, holds
  // no longer.
  if (kind == Ev::look_working && table::has(kStoppable, c.s.phase.index())) {
    if (const auto stop = stop_of(c.s.phase); stop && e.at - stop->at >= stop->shown_within) stop_slot(c.s.phase)->reset();
  }
  // A banner that gives way to work was no end; one that gives way to
  // anything else before it stood still is told as it was.
  if (c.is<phase::Failing>()) {
    if (kind == Ev::look_working) {
      c.s.phase = phase::Idle{};
    } else if (kind != Ev::look_error) {
      settle_banner(c, e.at);
    }
  }
  // A redraw of the dialog (the terminal resized under it) may first clear
  // the screen, or leave it cut to rows that are no dialog the reader
  // knows: the question stands on, nothing forgotten (the table's row),
  // until the screen shows something known. Once the dialog was answered,
  // such a screen is the answer's work.
  c.dialog_stands_on = c.is<phase::Asking>() && (kind == Ev::look_unknown || kind == Ev::look_loading) &&
                       !c.s.told.dialog_answered;
  if (c.dialog_stands_on) return;
  // The dialog's choice moved to its "no" (where the program marks the
  // choice by a change of colour alone, nothing else shows it): an Enter
  // from here declines it, as its cancel key does.
  if (kind == Ev::look_question && r.declining && !c.declining_before) {
    c.out.push_back(with_text(act(Kind::note), "the dialog's choice declines it"));
  }
  if (kind != Ev::look_question) {
    c.s.told.dialog.clear();
    c.s.told.dialog_answered = false;
  }
  // No work drawn: a hook's end no longer waits for it.
  if (auto* idle = c.is<phase::Idle>(); idle && kind != Ev::look_working) idle->ended_at_work.reset();
  // The dialog is gone and the box shows again: the text the core typed
  // before the dialog came up would go out with the user's next words.
  // Anything else in it is the user's own, left alone.
  if (c.s.left && (kind == Ev::look_prompt || kind == Ev::look_working)) {
    if (r.box == BoxState::holds && same_box_text(r.box_text, *c.s.left)) {
      c.out.push_back(with_text(act(Kind::clear_box), *std::exchange(c.s.left, std::nullopt)));
    } else if (r.box != BoxState::unknown) {
      c.s.left.reset();
    }
  }
  // The message sent at work, seen in the box, then gone from it: taken.
  // (Empty before it ever showed it, the program had not read the keys
  // yet: a busy one draws its frame before it reads them.)
  if (r.box != BoxState::unknown && (kind == Ev::look_prompt || kind == Ev::look_working || kind == Ev::look_error)) {
    if (at_work_in_box(c.s)) {
      c.s.queue.at_work->seen = true;
    } else if (c.s.queue.at_work && c.s.queue.at_work->seen) {
      c.s.queue.at_work.reset();
    }
  }
  // A screen the reader knows is no change of quiet time.
  if (kind != Ev::look_unknown) c.s.quiet.active = false;
}

// A message the core typed: what it ends of the turn before, and the
// records it keeps.
void see_sent(Ctx& c) {
  const auto& e = c.ev<turn_event::Sent>();
  // A banner still pending is the turn before's, told first; a failure
  // still awaiting its words is the turn before's, told plainly.
  if (c.is<phase::Failing>()) settle_banner(c, e.at);
  if (c.is<phase::AwaitingWords>()) tell_wordless(c);
  // The program reports no end for a stopped turn (whether or not it
  // answered some), so the ends its prompts owe are the new message's
  // alone. So too after the interrupt keys, whatever the screen showed:
  // the program may not have drawn the stop yet, and its work still drawn
  // after the stop's time read as a stop ignored.
  if ((stopped(c.s) || e.after_stop) && c.s.owed.owing()) c.s.owed.count = 0;
  // The message goes in: its turn news, the box emptied before it.
  c.s.left.reset();
  c.s.message_held = false;
  message_in(c.s);
  new_turn_asked(c.s);
  if (!e.text.empty()) c.s.news.message = e.text;
  if (auto* stop = stop_slot(c.s.phase)) stop->reset();
}

// What the event does before any row reads it: the records every event of
// its kind keeps, and what it ends of the phase before it.
void see(Ctx& c) {
  if (std::holds_alternative<turn_event::Look>(c.event)) {
    see_look(c);
  } else if (std::holds_alternative<turn_event::Sent>(c.event)) {
    see_sent(c);
  } else if (std::holds_alternative<turn_event::HookPrompt>(c.event) && c.is<phase::AwaitingWords>()) {
    // A failure still awaiting its words is the turn before's, told plainly.
    tell_wordless(c);
  }
}

// ---- The conditions rows are guarded by --------------------------------------------

using Cond = table::Condition<Ctx>;
using TurnRow = table::Row<Ctx>;

constexpr Cond kStopArmed{"a stop is armed", [](const Ctx& c) { return stopped(c.s); }};
constexpr Cond kNoStop{"no stop is armed", [](const Ctx& c) { return !stopped(c.s); }};
constexpr Cond kHooks{"hooks report the turns", [](const Ctx& c) { return c.traits.hooks; }};
constexpr Cond kNoHooks{"no hooks report the turns", [](const Ctx& c) { return !c.traits.hooks; }};
constexpr Cond kQueued{"a message is queued", [](const Ctx& c) { return c.s.queue.count > 0; }};
constexpr Cond kInTurn{"work showed in the turn", [](const Ctx& c) { return in_turn(c.s); }};
constexpr Cond kOwing{"a prompt reported owes its end", [](const Ctx& c) { return c.s.owed.owing(); }};
constexpr Cond kSentText{"the core typed the message sent", [](const Ctx& c) { return c.is<phase::Sent>()->text.has_value(); }};
constexpr Cond kNotCommand{"the message is no command",
                       [](const Ctx& c) { return !c.is<phase::Sent>()->command; }};
constexpr Cond kNoneOwed{"the prompts reported owe no end",
                     [](const Ctx& c) { return c.s.owed.reported() && *c.s.owed.count == 0; }};
constexpr Cond kPromptHeld{"the prompt was read since the message", [](const Ctx& c) { return c.is<phase::Sent>()->prompt_held; }};
constexpr Cond kSentDue{"the message's time came", [](const Ctx& c) { return due(sent_due(c.s, c.traits), c.at()); }};
constexpr Cond kOverPrompt{"the screen is still at the prompt", [](const Ctx& c) {
                         const TurnState& s = c.s;
                         return s.seen.last.state == ScreenState::prompt || left_in_box(s) ||
                                old_banner(s, s.seen.last);
                       }};
constexpr Cond kLeftInBox{"the message still stands in the box", [](const Ctx& c) { return left_in_box(c.s); }};
constexpr Cond kEndingDue{"the prompt stood its settle", [](const Ctx& c) { return due(ending_due(c.s), c.at()); }};
constexpr Cond kQuietDue{"quiet for the quiet time", [](const Ctx& c) { return due(quiet_due(c.s, c.traits), c.at()); }};
constexpr Cond kChanged{"the screen changed", [](const Ctx& c) { return c.ev<turn_event::Look>().changed; }};
constexpr Cond kHeuristics{"judged by quiet time", [](const Ctx& c) { return c.traits.heuristics; }};
constexpr Cond kNotQuiet{"no change of quiet time pending", [](const Ctx& c) { return !c.s.quiet.active; }};
constexpr Cond kKnowsPrompt{"a reader of its own", [](const Ctx& c) { return c.traits.knows_prompt; }};

// clang-format off
const TurnRow kRows[] = {
    // ---- A launch with a prompt.
    {"launched: the first turn is sent", kAnyPhase, on(Ev::launched), {}, to<phase::Sent>,
     [](Ctx& c) {
       c.s.news.run_has_turn = true;
       c.s.owed.next_fresh = true;
       c.s.phase = phase::Sent{.launch = true};
     }},

    // ---- A look the dialog outlives.
    {"look: a screen its reader cannot judge while the dialog stands, the question stands on", in<phase::Asking>,
     on(Ev::look_unknown, Ev::look_loading),
     {{{"the dialog not answered yet", [](const Ctx& c) { return c.dialog_stands_on; }}}}, kStays,
     [](Ctx&) {}},

    // ---- Work drawn.
    // Claude runs its Stop hook before it takes its work off the screen,
    // Codex its notify program: what they draw until then is the ended
    // turn's. Without reported prompts, only a moment after the stop: no
    // prompt tells when the next turn begins.
    {"working: the turn a hook ended, still drawn, is no new work", in<phase::Idle>, on(Ev::look_working),
     {{{"a hook ended the turn at work", [](const Ctx& c) { return c.is<phase::Idle>()->ended_at_work.has_value(); }},
       {"prompts reported, or the end a moment ago",
        [](const Ctx& c) {
          const auto& ended = c.is<phase::Idle>()->ended_at_work;
          return c.s.owed.reported() || (ended && c.at() - *ended < kEndShown);
        }}}},
     kStays, [](Ctx&) {}},
    // The same where a message sent at work is still to come: Codex answers
    // one it took into the turn under way with it, and draws its working
    // row again a moment after the one end it reports for both. Work drawn
    // later is the queued message's turn.
    {"working: the turn a hook ended with a message to come, still drawn, is no new work", in<phase::Held>,
     on(Ev::look_working),
     {{{"the hook came at work", [](const Ctx& c) { return c.is<phase::Held>()->at_work; }},
       {"a moment after the hook", [](const Ctx& c) { return c.at() - c.is<phase::Held>()->since < kEndShown; }}}},
     kStays, [](Ctx&) {}},
    // The screen lags the hooks, or Claude draws its spinner again while
    // its Stop hook runs, after a frame without it.
    {"working: work drawn a moment after a hook's stop, no message since, is no new work", in<phase::Idle>,
     on(Ev::look_working),
     {{{"a hook's stop a moment ago",
        [](const Ctx& c) {
          const auto& ended = c.is<phase::Idle>()->hook_ended;
          return ended && c.at() < *ended + kTurnEndSettle;
        }}}},
     kStays, [](Ctx&) {}},
    // The message typed at the prompt while the program, busy with the one
    // before, had not drawn its work yet stands in the box under that work
    // (its Enter taken as a new line): it is a message sent at work,
    // followed as one, never left there untold.
    {"working: the message sent at the prompt found in the box under work is followed as one sent at work",
     in<phase::Sent>, on(Ev::look_working),
     {{{"no message followed at work", [](const Ctx& c) { return !c.s.queue.at_work; }}, kNoHooks,
       {"the box holds the message the core typed",
        [](const Ctx& c) {
          const ScreenReading& r = c.reading();
          const auto& text = c.is<phase::Sent>()->text;
          return r.box == BoxState::holds && text && same_box_text(r.box_text, *text);
        }}}},
     to<phase::Working>,
     [](Ctx& c) {
       auto* sent = c.is<phase::Sent>();
       await_at_work(c.s, *std::exchange(sent->text, std::nullopt), sent->since);
       ++c.s.queue.count;
       works(c);
     }},
    // The program ran the message queued behind the stopped turn before a
    // look saw the prompt between them: work drawn under another message
    // than the stopped turn's is that message's turn, told at its end as
    // any turn is, not held for the quiet time as one no look saw. (A look
    // may catch the screen half drawn between the two, as the program
    // erases its rows to draw the stop: the work before it is the stopped
    // turn's still.)
    {"working: after a stop, work under another message is the queued message's turn", kStoppable,
     on(Ev::look_working),
     {{kStopArmed, kQueued,
       {"work under another message", [](const Ctx& c) { return under_another(c, c.work_under_before); }}}},
     to<phase::Working>,
     [](Ctx& c) {
       queued_turn_begins(c);
       c.s.phase = phase::Working{};
       works(c);
     }},
    // Without a stop, the program ran the message queued behind the turn
    // right after it, with no prompt between (Gemini): the work drawn under
    // that message is its turn, the queue one shorter, and a stop of it
    // finds none behind. (Hooks report each prompt the program takes.)
    {"working: work under another message, a message queued, is the queued message's turn",
     in<phase::Working>, on(Ev::look_working),
     {{kNoHooks, kNoStop, kQueued,
       {"work under another message", [](const Ctx& c) { return under_another(c, c.work_under_before); }}}},
     kStays,
     [](Ctx& c) {
       --c.s.queue.count;
       works(c);
     }},
    // The same where a look caught the prompt between the two turns: the
    // turn before ended there.
    {"working: work again after the prompt, under another message, a message queued, is the queued message's turn",
     in<phase::Ending>, on(Ev::look_working),
     {{kNoHooks, kNoStop, kQueued,
       {"work under another message than the turn's",
        [](const Ctx& c) { return under_another(c, c.is<phase::Ending>()->work_under); }}}},
     to<phase::Working>,
     [](Ctx& c) {
       --c.s.queue.count;
       works(c);
     }},
    {"working: the turn works", kAnyPhase, on(Ev::look_working), {}, to<phase::Working>, works},

    // ---- The prompt.
    // The program draws the message in its box a moment before it works on
    // it: no turn has ended yet. A prompt that stands for the quiet time is
    // taken after all (`Tick`).
    {"prompt: a message taken whose turn has not begun works", in<phase::Sent>, on(Ev::look_prompt),
     {{{"taken, its turn not begun", [](const Ctx& c) { return taken_not_begun(c.s); }}}}, kStays,
     [](Ctx& c) {
       c.is<phase::Sent>()->prompt_held = true;
       c.out.push_back(observe(Signal::ScreenWorking));
     }},
    // (Gemini 0.53.0, its retry cut short by a stop, streams the next
    // message's answer so. A command may change the screen and be no turn
    // at all; where hooks report the turns, they tell it.)
    {"prompt: a message taken whose answer is drawn under the prompt works", in<phase::Sent>, on(Ev::look_prompt),
     {{{"an answer drawn under the prompt", [](const Ctx& c) { return c.ev<turn_event::Look>().answer_under_prompt; }},
       kNoStop, kNotCommand, kNoHooks}},
     kStays,
     [](Ctx& c) {
       c.is<phase::Sent>()->prompt_held = true;
       c.out.push_back(observe(Signal::ScreenWorking));
     }},
    {"prompt: after a message, held until its work shows", in<phase::Sent>, on(Ev::look_prompt), {}, kStays,
     [](Ctx& c) { c.is<phase::Sent>()->prompt_held = true; }},
    // It goes now, as a turn of its own (the program's queue would have run
    // it so). The turn before, ended or stopped, tells nothing of its own:
    // the session works on.
    {"prompt: the message sent at work standing in the box goes as a turn of its own", kAnyPhase,
     on(Ev::look_prompt), {{{"the message sent at work stands in the box", [](const Ctx& c) { return at_work_in_box(c.s); }}}},
     to<phase::Sent>,
     [](Ctx& c) {
       AtWork message = *std::exchange(c.s.queue.at_work, std::nullopt);
       queued_turn_begins(c);
       c.s.phase = phase::Sent{.since = c.at(), .prompt_held = true, .text = std::move(message.text)};
       c.out.push_back(submit_again(c.s));
     }},
    // The program runs the message queued behind it as a turn of its own,
    // at once (its work may be over before a look sees it): the session
    // works on, and that turn is told as a message sent at the prompt is.
    // (A message back in the box was not run.)
    {"prompt: a stopped turn, the program running the message queued behind it", kStoppable, on(Ev::look_prompt),
     {{kStopArmed, kQueued,
       {"the box does not hold a message", [](const Ctx& c) { return c.reading().box != BoxState::holds; }}}},
     to<phase::Sent>,
     [](Ctx& c) {
       queued_turn_begins(c);
       c.s.phase = phase::Sent{.since = c.at(), .prompt_held = true};
     }},
    {"prompt: the turn the user stopped ends, nothing told, no end owed", kStoppable, on(Ev::look_prompt),
     {{kStopArmed}}, to<phase::Idle>, ended_stopped},
    // Declined by a key that says nothing of it (Enter on the dialog's
    // "no"): the screen shows the turn that asked stopped, and no hook
    // will end it.
    {"prompt: the dialog gone, its turn shown stopped, ends so", in<phase::Asking>, on(Ev::look_prompt),
     {{{"the turn shown stopped", [](const Ctx& c) { return c.reading().turn_stopped; }}}}, to<phase::Idle>,
     ended_stopped},
    {"prompt: a turn's end told once the prompt stands", in<phase::Ending, phase::Held>, on(Ev::look_prompt), {},
     kStays, [](Ctx&) {}},
    {"prompt: a failure awaiting its words stays so", in<phase::AwaitingWords>, on(Ev::look_prompt), {}, kStays,
     [](Ctx&) {}},
    // Read when the screen comes to the prompt from something else: a
    // hook's word that the agent works stands while the screen has not
    // drawn the work yet.
    {"prompt: still the prompt, nothing new", kAnyPhase, on(Ev::look_prompt),
     {{{"the prompt before", [](const Ctx& c) { return c.before == ScreenState::prompt; }}}}, kStays, [](Ctx&) {}},
    {"prompt: after work, without hooks, the turn is ending", kAnyPhase, on(Ev::look_prompt), {{kInTurn, kNoHooks}},
     to<phase::Ending>,
     [](Ctx& c) { c.s.phase = phase::Ending{.since = c.at(), .work_under = c.work_under_before}; }},
    // Hooks that may miss a turn's end (Codex's notify program never starts
    // with an answer too long for its argument): the prompt after work is
    // the end, once it stands, unless a hook tells it first. So too between
    // a turn and the one queued behind it (the work the queued turn draws
    // next takes it back to work), and after a dialog of the turn answered
    // (no work drawn after the answer, the turn may be over already).
    {"prompt: after work, with hooks that may miss its end, the turn is ending", in<phase::Working, phase::Asking>,
     on(Ev::look_prompt),
     {{kInTurn, {"hooks that may miss an end", [](const Ctx& c) { return c.traits.hooks_may_miss_end; }}}},
     to<phase::Ending>, [](Ctx& c) { c.s.phase = phase::Ending{c.at()}; }},
    {"prompt: between a turn and the queued one's, the hook tells the end", kAnyPhase, on(Ev::look_prompt),
     {{kHooks, kQueued, kInTurn}}, kStays, [](Ctx&) {}},
    // Claude draws its answer a moment without its working line before it
    // runs its Stop hook (and draws the work again while it does): the hook
    // tells the end. A prompt that stands the quiet time without it is the
    // end all the same (`Tick`).
    {"prompt: the answer drawn before its owed Stop hook, the hook tells the end", kAnyPhase & ~in<phase::Asking>,
     on(Ev::look_prompt), {{kHooks, kOwing, kInTurn}}, kStays, [](Ctx&) {}},
    // The dialog answered, the turn that asked goes on until its Stop. A
    // "no" the program reports no end for (Claude sends no Stop after one
    // chosen with the arrows) leaves the prompt standing: the quiet time
    // ends it, where the session waited for a dialog no longer there.
    {"prompt: the dialog of a turn at work answered, the turn goes on until its owed Stop", in<phase::Asking>,
     on(Ev::look_prompt), {{kHooks, kOwing, kInTurn}}, to<phase::Working>,
     [](Ctx& c) {
       auto working = working_from(c.s, true);
       working.answered = true;
       c.s.phase = working;
       c.out.push_back(observe(Signal::ScreenWorking));
     }},
    // The message is typed next, and the session reads idle for nothing in
    // between. Told if the message is given up.
    {"prompt: a loading program comes to its prompt with a message held for it, nothing told", kAnyPhase,
     on(Ev::look_prompt), {{{"a message held for the program", [](const Ctx& c) { return c.s.message_held; }}}},
     to<phase::Idle>, [](Ctx& c) { c.s.phase = phase::Idle{}; }},
    // Hooks tell their turns' ends; a prompt with no turn before it (a
    // start, a resume) tells nothing either.
    {"prompt: idle", kAnyPhase, on(Ev::look_prompt), {}, to<phase::Idle>,
     [](Ctx& c) {
       if (!c.is<phase::Idle>()) c.s.phase = phase::Idle{};
       c.out.push_back(observe(Signal::ScreenPrompt));
       if (!c.traits.hooks) c.out.push_back(act(Kind::quiet_checkpoint, true));
     }},

    // ---- A dialog.
    {"question: the dialog told, still drawn, the session still waits", kAnyPhase, on(Ev::look_question),
     {{{"the dialog told", dialog_told}}}, to<phase::Asking>,
     [](Ctx& c) {
       c.s.phase = phase::Asking{in_turn(c.s), stop_of(c.s.phase)};
       c.out.push_back(observe(Signal::Question));
     }},
    // The program asks about the work of the message just typed (a write
    // to confirm): that message's turn is under way, whether or not a look
    // saw its work. A program may draw the work before the dialog, and the
    // answer's after it, for less than the time between two looks; neither
    // seen, the turn that ended at the prompt was told nothing.
    {"question: a dialog about the work of the message typed asks within its turn", in<phase::Sent>,
     on(Ev::look_question),
     {{kSentText, kNotCommand,
       {"a dialog about work", [](const Ctx& c) { return c.reading().question == QuestionKind::other; }}}},
     to<phase::Asking>, [](Ctx& c) { ask(c, true); }},
    {"question: a dialog asks the user", kAnyPhase, on(Ev::look_question), {}, to<phase::Asking>,
     [](Ctx& c) { ask(c, in_turn(c.s)); }},

    // ---- A banner.
    // The message sent still stands in the box, under the banner of a turn
    // before: no failure of its own, and not taken yet, as at the prompt.
    // Or the box emptied under that banner: Gemini took the message a
    // moment before it draws it and its work.
    // (Come up as the program finished loading, over the message typed
    // then, it is a resumed conversation's, still standing once the box
    // empties.)
    {"error: the message sent under the last turn's banner, in the box or taken under it, is no failure",
     in<phase::Sent>, on(Ev::look_error),
     {{{"the message in the box, or the banner the old one",
        [](const Ctx& c) { return c.reading().box == BoxState::holds || old_banner(c.s, c.reading()); }}}},
     kStays,
     [](Ctx& c) {
       c.is<phase::Sent>()->prompt_held = true;
       if (c.above_before != ScreenState::loading) return;
       c.s.told.error = c.reading().what;
       c.s.told.under = c.reading().under;
     }},
    // Drawn further: the longer banner is the one told. A redraw that cut
    // it keeps the whole. One under another message is another.
    {"error: the banner drawn further, or under another message, is the one told", in<phase::Failing>,
     on(Ev::look_error),
     {{{"drawn further, or under another message",
        [](const Ctx& c) {
          const ScreenReading& banner = c.is<phase::Failing>()->banner;
          return !banner.what.starts_with(c.reading().what) || banner.under != c.reading().under;
        }}}},
     kStays, [](Ctx& c) { c.is<phase::Failing>()->banner = c.reading(); }},
    {"error: the banner redrawn cut keeps the whole", in<phase::Failing>, on(Ev::look_error), {}, kStays,
     [](Ctx&) {}},
    {"error: a banner, told once it stands still", kAnyPhase, on(Ev::look_error), {}, to<phase::Failing>,
     [](Ctx& c) { c.s.phase = phase::Failing{c.reading(), c.above_before}; }},

    // ---- The program loading, or a screen its reader does not know.
    {"loading: nothing", kAnyPhase, on(Ev::look_loading), {}, kStays, [](Ctx&) {}},
    // Not a command's, where the program has a reader of its own: what it
    // draws for one that its reader does not know (its goodbye as it exits)
    // is no turn. The quiet time still tells the session idle, should it
    // read running.
    {"unknown: a command's screen its reader does not know is no turn", in<phase::Sent>, on(Ev::look_unknown),
     {{kHeuristics, kChanged, kNotQuiet,
       {"a command", [](const Ctx& c) { return c.is<phase::Sent>()->command; }}, kKnowsPrompt}},
     kStays, [](Ctx& c) { c.s.quiet.active = true; }},
    {"unknown: judged by quiet time, a change is work", kAnyPhase, on(Ev::look_unknown),
     {{kHeuristics, kChanged, kNotQuiet}}, kStays,
     [](Ctx& c) {
       c.s.quiet.active = true;
       c.out.push_back(observe(Signal::Output));
     }},

    // ---- Deadlines: the first whose time came (each other one due takes
    // the tick right after).
    {"tick: the prompt stood the quiet time without the owed stop, the turn is over", in<phase::Working>,
     on(Ev::tick),
     {{{"the owed stop's quiet time came", [](const Ctx& c) { return due(owed_stop_due(c.s, c.traits), c.at()); }}}},
     to<phase::Idle>,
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
     }},
    {"tick: the banner stood still, its words awaited from the hook", in<phase::Failing>, on(Ev::tick),
     {{{"the banner stood still", [](const Ctx& c) { return due(banner_due(c.s), c.at()); }},
       {"a banner without words, the hook's to come",
        [](const Ctx& c) {
          return banner_news(c.s, *c.is<phase::Failing>(), c.traits) == BannerNews::await_words;
        }}}},
     to<phase::AwaitingWords>, [](Ctx& c) { settle_banner(c, c.at()); }},
    {"tick: the banner stood still, told", in<phase::Failing>, on(Ev::tick),
     {{{"the banner stood still", [](const Ctx& c) { return due(banner_due(c.s), c.at()); }}}}, to<phase::Idle>,
     [](Ctx& c) { settle_banner(c, c.at()); }},
    {"tick: the message sent at work still in the box a settle after, its submit keys again", kAnyPhase,
     on(Ev::tick), {{{"its settle came", [](const Ctx& c) { return due(at_work_due(c.s), c.at()); }}}}, kStays,
     [](Ctx& c) {
       c.s.queue.at_work->retyped = true;
       c.s.queue.at_work->since = c.at();
       c.out.push_back(submit_again(c.s));
     }},
    {"tick: the failure's words never came, told plainly", in<phase::AwaitingWords>, on(Ev::tick),
     {{{"their wait is over", [](const Ctx& c) { return due(words_due(c.s), c.at()); }}}}, to<phase::Idle>,
     tell_wordless},
    // Taken long ago, and nothing of its turn ever drawn: the user is told,
    // not left with a session at work on nothing.
    {"tick: a message taken whose turn never showed, told", in<phase::Sent>, on(Ev::tick),
     {{kSentDue, {"taken, its turn not begun", [](const Ctx& c) { return taken_not_begun(c.s); }}}},
     to<phase::Idle>, [](Ctx& c) { tell_failed(c, kTurnNotStarted); }},
    {"tick: the message still in the box, its submit keys again", in<phase::Sent>, on(Ev::tick),
     {{kSentDue, kLeftInBox, {"its keys not typed again yet", [](const Ctx& c) { return c.is<phase::Sent>()->retyped == 0; }}}},
     kStays,
     [](Ctx& c) {
       auto* sent = c.is<phase::Sent>();
       ++sent->retyped;
       sent->since = c.at();  // its time starts again
       c.out.push_back(submit_again(c.s));
     }},
    {"tick: the message still in the box after its keys went in again, not taken", in<phase::Sent>, on(Ev::tick),
     {{kSentDue, kLeftInBox}}, to<phase::Idle>, [](Ctx& c) { tell_failed(c, kMessageNotTaken); }},
    // (The session may never have read as working: the end is told whether
    // or not the status changes. A turn that finished clears the error of
    // the one before. Hooks that may miss a turn's end have missed this one
    // so far: told as for a program without hooks, unless it was a command
    // to the program, which no hook ends. One that comes late is that end.)
    {"tick: a turn over before a look saw it, finished", in<phase::Sent>, on(Ev::tick),
     {{kSentDue, kOverPrompt,
       {"no hook will tell it",
        [](const Ctx& c) {
          return !c.traits.hooks || (c.traits.hooks_may_miss_end && !c.is<phase::Sent>()->command);
        }},
       kNoStop}},
     to<phase::Idle>,
     [](Ctx& c) {
       turn_over(c.s);
       std::get<phase::Idle>(c.s.phase).told_by_screen = c.traits.hooks_may_miss_end;
       c.out.push_back(observe(Signal::TurnFinished));
       c.out.push_back(act(Kind::finished));
     }},
    {"tick: a turn over before a look saw it, stopped or told by hooks, nothing told", in<phase::Sent>,
     on(Ev::tick), {{kSentDue, kOverPrompt}}, to<phase::Idle>,
     [](Ctx& c) {
       turn_over(c.s);
       c.out.push_back(observe(Signal::ScreenPrompt));
       c.out.push_back(act(Kind::quiet_checkpoint, true));
     }},
    {"tick: the prompt after a message gave way to something else, no longer sent", in<phase::Sent>, on(Ev::tick),
     {{kSentDue}}, to<phase::Idle>, [](Ctx& c) { c.s.phase = phase::Idle{}; }},
    {"tick: the prompt stood after the turn, finished", in<phase::Ending, phase::Held>, on(Ev::tick),
     {{kEndingDue, kNoStop}}, to<phase::Idle>,
     [](Ctx& c) {
       turn_over(c.s);
       std::get<phase::Idle>(c.s.phase).told_by_screen = c.traits.hooks_may_miss_end;
       c.out.push_back(observe(Signal::ScreenPrompt));
       c.out.push_back(act(Kind::finished, true));
     }},
    {"tick: the prompt stood after a stopped turn, nothing told", in<phase::Ending, phase::Held>, on(Ev::tick),
     {{kEndingDue}}, to<phase::Idle>,
     [](Ctx& c) {
       turn_over(c.s);
       c.out.push_back(observe(Signal::ScreenPrompt));
       c.out.push_back(act(Kind::quiet_checkpoint, true));
     }},
    {"tick: quiet on a screen the reader does not know, logged once", kAnyPhase, on(Ev::tick),
     {{kQuietDue, {"a screen the reader does not know", [](const Ctx& c) { return c.s.seen.last.state == ScreenState::unknown; }},
       kKnowsPrompt, {"not logged yet", [](const Ctx& c) { return !c.s.quiet.unrecognised_logged; }}}},
     kStays,
     [](Ctx& c) {
       c.s.quiet.unrecognised_logged = true;
       c.out.push_back(act(Kind::log_unrecognised));
     }},
    {"tick: quiet for the quiet time, idle (asking where the prompt pattern shows)", kAnyPhase, on(Ev::tick),
     {{kQuietDue}}, kStays,
     [](Ctx& c) {
       c.s.quiet.active = false;
       c.out.push_back(observe(c.ev<turn_event::Tick>().prompt_shown ? Signal::QuietAsking : Signal::Quiet));
       c.out.push_back(act(Kind::quiet_checkpoint, true));
     }},

    // ---- A message the core typed.
    // A message right behind one the core typed whose work shows nothing
    // yet waits behind its turn (Codex 0.163 runs it as a turn of its own):
    // where the hooks report turns' ends only, the end of the turn before
    // would otherwise be told as the session's, its work still to come. (A
    // launch's first turn is no message typed: a prompt typed for it is
    // that turn's own.)
    {"sent: right behind a message whose turn has not shown, the hooks to report its end", in<phase::Sent>,
     on(Ev::sent), {{kSentText, kHooks, {"no prompt reported", [](const Ctx& c) { return !c.s.owed.reported(); }}}},
     kStays,
     [](Ctx& c) {
       ++c.s.queue.count;
       c.s.asked.turn.push_back(c.ev<turn_event::Sent>().text);
     }},
    // Judged by the screen, so too once the program took the message and
    // stands at its prompt before it draws the work (Gemini for half a
    // second): the program is at work and queues the next one, and a stop
    // of the turn finds a message queued behind it. (A command may draw no
    // turn at all; after the interrupt keys, the prompt is the stop's.) It
    // is followed as one sent at work: a program that took its Enter as a
    // new line leaves it in the box under the work (its keys again).
    {"sent: right behind a message whose turn has not shown, judged by the screen", in<phase::Sent>, on(Ev::sent),
     {{kSentText, kNoHooks, kPromptHeld, kNotCommand,
       {"not after the interrupt keys", [](const Ctx& c) { return !c.ev<turn_event::Sent>().after_stop; }}}},
     kStays,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::Sent>();
       ++c.s.queue.count;
       c.s.asked.turn.push_back(e.text);
       if (!e.text.empty()) await_at_work(c.s, e.text, e.at);
     }},
    {"sent: at work, the message waits in the program's queue", kAnyPhase, on(Ev::sent),
     {{{"sent at work", [](const Ctx& c) { return c.ev<turn_event::Sent>().queued; }}}}, kStays,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::Sent>();
       ++c.s.queue.count;
       if (!e.text.empty()) {
         c.s.asked.turn.push_back(e.text);
         await_at_work(c.s, e.text, e.at);
       }
     }},
    // The prompt the screen shows next may be its turn already over, or the
    // moment before the program draws its work; which, the screen tells
    // within the quiet time. The message sent at work is awaited no longer:
    // still in the box, it went out ahead of this one (its words begin the
    // text); not in it, the program took it, though no look saw it there.
    // A box seen holding the message already (the program echoed it before
    // the submit keys went out) may never change again: its time runs from
    // now. (A command may draw no turn: its marks are not awaited.)
    {"sent: at the prompt, the message is sent", kAnyPhase, on(Ev::sent), {}, to<phase::Sent>,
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
     }},

    // ---- Stops and dialogs, as the adapter translated the keys.
    // The program drops the turn it stops, reporting no end for it, and
    // runs the prompts its hooks reported queued behind it as a turn of
    // their own: the session works on to that turn's end.
    {"stop: the prompts queued behind the stopped turn run, the turn goes on as theirs",
     in<phase::Sent, phase::Working, phase::Ending, phase::Held>, on(Ev::stop_asked),
     {{{"the program runs its queue at a stop",
        [](const Ctx& c) { return c.ev<turn_event::StopAsked>().queue == QueueAtStop::run; }},
       {"prompts reported queued behind the turn", [](const Ctx& c) { return c.s.owed.count.value_or(0) >= 2; }}}},
     to<phase::Working>,
     [](Ctx& c) {
       --*c.s.owed.count;
       c.s.phase = phase::Working{true};
     }},
    {"stop: the turn under way is to end stopped", in<phase::Sent, phase::Working, phase::Ending, phase::Held>,
     on(Ev::stop_asked), {}, kStays,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::StopAsked>();
       arm(c.s, Stop{e.at, e.shown_within}, e.queue);
     }},
    // The screen read as the stop came shows work the looks have not read
    // yet: the stop waits for that turn.
    {"stop: work drawn that no look read yet, the stop waits for it", in<phase::Idle>, on(Ev::stop_asked),
     {{{"work drawn as the stop came", [](const Ctx& c) { return c.ev<turn_event::StopAsked>().working; }},
       {"no hook's end waits for the screen",
        [](const Ctx& c) {
          const auto* idle = c.is<phase::Idle>();
          return !idle->ended_at_work && !idle->hook_ended;
        }}}},
     to<phase::Working>,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::StopAsked>();
       c.s.phase = phase::Working{false, Stop{e.at, e.shown_within}};
       if (e.queue == QueueAtStop::given_back) c.s.queue.count = 0;
     }},
    {"stop: no turn under way, nothing to stop", kAnyPhase, on(Ev::stop_asked), {}, kStays, [](Ctx&) {}},
    // The user's "no" ends the turn that asked, as a stop does.
    {"declined: the turn that asked ends stopped", in<phase::Asking>, on(Ev::dialog_declined), {}, kStays,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::DialogDeclined>();
       arm(c.s, Stop{e.at, kStopShown}, e.queue);
     }},
    {"declined: no dialog stands, nothing", kAnyPhase, on(Ev::dialog_declined), {}, kStays, [](Ctx&) {}},
    {"answered: the dialog answered, its words tell the next", kAnyPhase, on(Ev::dialog_answered), {}, kStays,
     [](Ctx& c) {
       message_in(c.s);
       if (auto* idle = c.is<phase::Idle>()) idle->ended_at_work.reset();
       c.s.told.dialog_answered = true;
     }},
    // Typed in the terminal right after the user's stop: a turn of its own,
    // not one queued behind the stopped turn, and the stop is over.
    {"typed: a message right after a stop, the stop over and owing nothing", kStoppable, on(Ev::message_typed),
     {{kStopArmed, kOwing}}, kStays,
     [](Ctx& c) {
       c.s.owed.count = 0;
       stop_slot(c.s.phase)->reset();
       typed_in_terminal(c);
     }},
    // The work drawn next is its turn's.
    {"typed: a message typed in the terminal, its turn news", kAnyPhase, on(Ev::message_typed), {}, kStays,
     typed_in_terminal},

    // ---- Hooks.
    // A program that answers the prompts queued behind a turn together ends
    // them with one Stop: one queued behind another that owes its end
    // already joins it.
    {"hook prompt: queued behind a prompt queued already, answered with it, owing no end of its own", kAnyPhase,
     on(Ev::hook_prompt),
     {{{"the program answers queued prompts together",
        [](const Ctx& c) { return c.ev<turn_event::HookPrompt>().joins_queued; }},
       {"queued behind a turn still owing its end", [](const Ctx& c) { return !c.s.owed.next_fresh; }},
       {"one queued already", [](const Ctx& c) { return c.s.owed.count.value_or(0) >= 2; }}}},
     to<phase::Working>, [](Ctx& c) { prompt_taken(c, false); }},
    // A prompt taken while an earlier one still owes its end, with no
    // message gone in at the prompt and no turn over since, is queued
    // behind it and ends with its own Stop; any other starts afresh: a turn
    // the user stopped or declined, or whose failure the screen told,
    // reports no end, and owes none. (Not the session's status: the screen
    // may have drawn the new message's work before its prompt came.)
    {"hook prompt: a turn works", kAnyPhase, on(Ev::hook_prompt), {}, to<phase::Working>,
     [](Ctx& c) { prompt_taken(c, true); }},
    // The program ran its hook late (a loaded machine starts its process
    // late): the prompt standing told that turn's end already, or the next
    // message went in before it could. It says nothing of the turn since.
    {"hook stop: the end of the turn before the last one begun, late, nothing", kAnyPhase, on(Ev::hook_stop),
     {{{"it names a message of the turn before",
        [](const Ctx& c) { return of_turn_before(c.s.asked, c.ev<turn_event::HookStop>().message); }}}},
     kStays, [](Ctx&) {}},
    {"hook stop: after a failure drawn without words, a failure all the same", in<phase::AwaitingWords>,
     on(Ev::hook_stop),
     {{{"a prompt may owe this end", [](const Ctx& c) { return !(c.s.owed.reported() && *c.s.owed.count == 0); }}}},
     to<phase::Idle>,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::HookStop>();
       turn_failed(c, std::string(kTurnFailed), e.now, e.at);
     }},
    {"hook stop: the end the prompt standing told already, late, nothing", in<phase::Idle>, on(Ev::hook_stop),
     {{{"the prompt standing told the end", [](const Ctx& c) { return c.is<phase::Idle>()->told_by_screen; }}}},
     kStays, [](Ctx& c) { std::get<phase::Idle>(c.s.phase).told_by_screen = false; }},
    {"hook stop: no prompt owes an end, nothing", kAnyPhase, on(Ev::hook_stop), {{kNoneOwed}}, kStays, [](Ctx&) {}},
    // The rows below take the end the hook reports off those owed first.
    {"hook stop: the end of a turn before the last prompt's, the turn goes on", kAnyPhase, on(Ev::hook_stop),
     {{{"another prompt still owes its end", [](const Ctx& c) { return owed_after_stop(c.s).value_or(0) > 0; }}}},
     kStays, less_owed},
    {"hook stop: a dialog the turn left on screen, the session waits for it", kAnyPhase, on(Ev::hook_stop),
     {{{"a dialog on screen", [](const Ctx& c) { return c.ev<turn_event::HookStop>().now.state == ScreenState::question; }}}},
     kStays, less_owed},
    // The program took the messages queued behind the turn into it (Codex
    // hands a message sent at work to the turn under way): the hook's end
    // names the last of them, and no turn of theirs is to come.
    {"hook stop: the end of a turn that took the messages queued behind it, no turn of theirs to come", kAnyPhase,
     on(Ev::hook_stop),
     {{{"its end names the last message queued", took_the_queued},
       {"no message going in", [](const Ctx& c) { return !c.ev<turn_event::HookStop>().message_going_in; }}}},
     to<phase::Idle>, hook_finished},
    {"hook stop: the queued message's turn is to come", kAnyPhase, on(Ev::hook_stop),
     {{kQueued, {"its end names no message queued", [](const Ctx& c) { return !took_the_queued(c); }}}},
     to<phase::Held>,
     [](Ctx& c) {
       less_owed(c);
       --c.s.queue.count;
       held_for_next(c);
     }},
    // A message the core is typing as the turn ends, sent while it worked,
    // is the next turn's: the session works on to that turn's end, told
    // once. (Held until the prompt stood, should the message never go in.)
    // No message queued is left to come: the turn's end took them.
    {"hook stop: a message going in as the turn ends, its turn is to come", kAnyPhase, on(Ev::hook_stop),
     {{{"a message going in", [](const Ctx& c) { return c.ev<turn_event::HookStop>().message_going_in; }}}},
     to<phase::Held>,
     [](Ctx& c) {
       less_owed(c);
       c.s.queue.count = 0;
       held_for_next(c);
     }},
    // Claude runs its Stop hook before it takes its work off the screen (a
    // hook may send it on), Codex its notify program: what they draw until
    // then is this turn's. Where the hooks report each prompt, that starts
    // the next turn; elsewhere the work is this turn's only a moment.
    {"hook stop: the turn's end, finished (a stopped turn's told as nothing)", kAnyPhase, on(Ev::hook_stop), {},
     to<phase::Idle>, hook_finished},
    {"hook failure: no prompt owes an end, nothing", kAnyPhase, on(Ev::hook_failure), {{kNoneOwed}}, kStays,
     [](Ctx&) {}},
    {"hook failure: the turn failed, told unless told already", kAnyPhase, on(Ev::hook_failure), {},
     to<phase::Idle>,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::HookFailure>();
       turn_failed(c, e.text, e.now, e.at);
     }},
    {"hook ended: the program's session ended, no prompt owes an end", kAnyPhase, on(Ev::hook_ended), {}, kStays,
     [](Ctx& c) {
       c.s.owed.count.reset();
       c.out.push_back(report(Signal::SessionEnded));
     }},

    // ---- The program's end, and the core's messages.
    {"ended: nothing more is decided", kAnyPhase, on(Ev::ended), {}, to<phase::Ended>,
     [](Ctx& c) { c.s.phase = phase::Ended{}; }},
    {"exited: the program's exit, told once", kAnyPhase, on(Ev::exited), {}, to<phase::Ended>,
     [](Ctx& c) {
       const auto& e = c.ev<turn_event::Exited>();
       c.s.phase = phase::Ended{true};
       c.out.push_back(report(Signal::AgentExited, e.error ? e.error : e.message));
       c.out.push_back(e.error ? with_text(act(Kind::exited), *e.error) : act(Kind::exited));
     }},
    // Given up (a dialog came, the program quit): the prompt stands with no
    // message on its way.
    {"held: a message given up at the prompt, the prompt is told", in<phase::Idle>, on(Ev::message_held),
     {{{"given up", [](const Ctx& c) { return !c.ev<turn_event::MessageHeld>().held; }},
       {"a message was held", [](const Ctx& c) { return c.s.message_held; }},
       {"at the prompt", [](const Ctx& c) { return c.s.seen.last.state == ScreenState::prompt; }}}},
     kStays,
     [](Ctx& c) {
       c.s.message_held = false;
       c.out.push_back(observe(Signal::ScreenPrompt));
       if (!c.traits.hooks) c.out.push_back(act(Kind::quiet_checkpoint, true));
     }},
    {"held: a message held until the program loaded, or no longer", kAnyPhase, on(Ev::message_held), {}, kStays,
     [](Ctx& c) { c.s.message_held = c.ev<turn_event::MessageHeld>().held; }},
    {"refused: the core's text left in the box under a dialog", kAnyPhase, on(Ev::refused), {}, kStays,
     [](Ctx& c) { c.s.left = c.ev<turn_event::Refused>().text; }},
    // The program's notice of a dialog comes seconds after it drew it: the
    // screen told it then, and the user may have answered it since.
    {"hook asks: the dialog told in this turn, its notice late, nothing", kAnyPhase, on(Ev::hook_asks),
     {{{"a dialog told in this turn", [](const Ctx& c) { return c.s.told.dialog_this_turn; }}}}, kStays, [](Ctx&) {}},
    // A dialog the screen's reader does not know: the notice is all that
    // tells it, in the program's words.
    {"hook asks: no dialog told, the session waits for the user", kAnyPhase & ~in<phase::Ended>, on(Ev::hook_asks), {},
     to<phase::Asking>,
     [](Ctx& c) {
       c.s.told.dialog_this_turn = true;
       c.s.phase = phase::Asking{in_turn(c.s), stop_of(c.s.phase)};
       c.out.push_back(report(Signal::NeedsInput));
       c.out.push_back(with_text(act(Kind::question), c.ev<turn_event::HookAsks>().text));
     }},
};
// clang-format on

std::size_t phase_index(const Ctx& c) { return c.s.phase.index(); }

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
  see(c);
  if (const TurnRow* row = table::step(std::span<const TurnRow>(kRows), c, static_cast<std::size_t>(kind_of(event)), phase_index)) {
    result.rows.push_back(row->name);
  }
  assert(!broken_invariant(s));
  return result;
}

std::optional<Time> deadline(const TurnState& s, const TurnTraits& traits) {
  if (std::holds_alternative<phase::Ended>(s.phase)) return std::nullopt;
  std::optional<Time> at;
  for (const std::optional<Time> when : {banner_due(s), words_due(s), sent_due(s, traits), at_work_due(s),
                                         ending_due(s), quiet_due(s, traits), owed_stop_due(s, traits)}) {
    if (when && (!at || *when < *at)) at = when;
  }
  return at;
}

std::vector<std::string_view> turn_row_names() {
  std::vector<std::string_view> names;
  for (const TurnRow& row : kRows) names.push_back(row.name);
  return names;
}

std::vector<RowFit> turn_row_fits(TurnState state, const TurnTraits& traits, const TurnEvent& event) {
  std::vector<TurnAction> ignored;
  Ctx c{state, traits, event, ignored};
  see(c);
  return table::fits(std::span<const TurnRow>(kRows), state.phase.index(), static_cast<std::size_t>(kind_of(event)), c);
}

}  // namespace kelvo::agent
