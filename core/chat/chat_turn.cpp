#include "core/chat/chat_turn.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

namespace kelvo::chat::turn {

namespace {

static_assert(std::variant_size_v<State> == 4 && std::is_same_v<std::variant_alternative_t<3, State>, Stopping>,
              "Phase follows State");
static_assert(std::variant_size_v<Event> == static_cast<std::size_t>(On::gone) + 1 &&
                  std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(On::gone), Event>, Gone>,
              "On follows Event");

constexpr Phases kTurn = Phase::working | Phase::asking | Phase::stopping;  // a turn runs
constexpr Phases kRunning = Phase::working | Phase::asking;                 // and is not being stopped

// The data every phase with a turn has.
Turn& turn_of(State& state) {
  if (auto* w = std::get_if<Working>(&state)) return w->turn;
  if (auto* a = std::get_if<Asking>(&state)) return a->turn;
  return std::get<Stopping>(state).turn;
}
const Turn& turn_of(const State& state) { return turn_of(const_cast<State&>(state)); }

// How many of `waiting`, oldest first, an echo of `texts` took: as many as
// it has blocks (one per message of ours), or as many as its joined text
// holds in order, whichever is more; at least one.
std::size_t taken_count(const std::vector<std::string>& waiting, const std::vector<std::string>& texts) {
  std::string echoed;
  for (const std::string& text : texts) echoed += text;
  std::size_t held = 0;
  std::size_t from = 0;
  for (const std::string& text : waiting) {
    const std::size_t at = echoed.find(text, from);
    if (at == std::string::npos) break;
    from = at + text.size();
    ++held;
  }
  return std::min(waiting.size(), std::max<std::size_t>({1, texts.size(), held}));
}

// ---- Guards ----------------------------------------------------------------

bool messages_wait(const State& s, const Event&) { return !turn_of(s).waiting.empty(); }
bool let_go_after(const State& s, const Event&) { return turn_of(s).let_go_after; }
bool the_last_request(const State& s, const Event& e) {
  const auto& requests = std::get<Asking>(s).requests;
  return requests.size() == 1 && requests.contains(std::get<Answered>(e).request_id);
}
bool a_request(const State& s, const Event& e) {
  return std::get<Asking>(s).requests.contains(std::get<Answered>(e).request_id);
}

// ---- Moves of the data: each changes the state in place ------------------

void start(State& s, Event& e, Outcome&) {
  auto& sent = std::get<Sent>(e);
  s = Working{Turn{sent.at, {std::move(sent.text)}, false}};
}
void begin(State& s, Event& e, Outcome&) { s = Working{Turn{std::get<Begun>(e).at, {}, false}}; }
void wait_too(State& s, Event& e, Outcome&) { turn_of(s).waiting.push_back(std::move(std::get<Sent>(e).text)); }
void take(State& s, Event& e, Outcome&) {
  auto& waiting = turn_of(s).waiting;
  const std::size_t n = taken_count(waiting, std::get<Taken>(e).texts);
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
}
void unsend(State& s, Event& e, Outcome&) {
  // The latest of that text: the write that failed is the last one made.
  auto& waiting = turn_of(s).waiting;
  const auto at = std::find(waiting.rbegin(), waiting.rend(), std::get<Unsent>(e).text);
  if (at != waiting.rend()) waiting.erase(std::next(at).base());
}
// `request` waiting in `s` (a phase with a turn): added, or, with `keep`,
// left as it is when the agent asked again under its id meanwhile.
void add_request(State& s, std::string id, PendingPermission request, bool keep) {
  if (!std::holds_alternative<Asking>(s)) s = Asking{std::move(turn_of(s)), {}};
  auto& requests = std::get<Asking>(s).requests;
  if (keep) {
    requests.try_emplace(std::move(id), std::move(request));
  } else {
    requests.insert_or_assign(std::move(id), std::move(request));
  }
}
void ask_outside(State& s, Event& e, Outcome&) {
  auto& asked = std::get<Asked>(e);
  s = Working{Turn{asked.at, {}, false}};
  add_request(s, std::move(asked.request_id), std::move(asked.permission), false);
}
void ask(State& s, Event& e, Outcome&) {
  auto& asked = std::get<Asked>(e);
  add_request(s, std::move(asked.request_id), std::move(asked.permission), false);
}
void answer(State& s, Event& e, Outcome& out) {
  auto& asking = std::get<Asking>(s);
  auto node = asking.requests.extract(std::get<Answered>(e).request_id);
  if (node.empty()) return;
  out.answered = std::move(node.mapped());
  if (asking.requests.empty()) s = Working{std::move(asking.turn)};
}
void ask_again(State& s, Event& e, Outcome&) {
  auto& refused = std::get<Refused>(e);
  add_request(s, std::move(refused.request_id), std::move(refused.permission), true);
}
void stop(State& s, Event&, Outcome&) {
  // What waited behind the stopped turn may be dropped with it: nothing is
  // counted on to come after it. No request is waited on any more.
  const Turn& turn = turn_of(s);
  s = Stopping{Turn{turn.started, {}, turn.let_go_after}};
}
void next_turn(State& s, Event& e, Outcome& out) {
  Turn& turn = turn_of(s);
  out.started = turn.started;
  s = Working{Turn{std::get<Result>(e).at, std::move(turn.waiting), turn.let_go_after}};
}
void end(State& s, Event& e, Outcome& out) {
  if (!std::holds_alternative<Idle>(s)) out.started = turn_of(s).started;
  s = Idle{std::get<Result>(e).at};
}
void stay(State&, Event&, Outcome&) {}
void go_after(State& s, Event&, Outcome&) { turn_of(s).let_go_after = true; }
void gone(State& s, Event& e, Outcome& out) {
  out.started = turn_of(s).started;
  s = Idle{std::get<Gone>(e).at};
}

using P = Phase;
constexpr std::optional<Phase> kSame = std::nullopt;

// clang-format off
constexpr std::array kRows{
  //  name                                        phases        event             guard              to            actions                                                     move
  Row{"a message starts a turn",                  in(P::idle),  On::sent,         nullptr,           P::working,   {},                                                         start},
  Row{"a message waits behind the turn",          kTurn,        On::sent,         nullptr,           kSame,        {},                                                         wait_too},
  Row{"a process that is its turn begins",        in(P::idle),  On::begun,        nullptr,           P::working,   {},                                                         begin},
  Row{"the agent takes waiting messages",         kTurn,        On::taken,        nullptr,           kSame,        {},                                                         take},
  Row{"a message that never went out",            kTurn,        On::unsent,       nullptr,           kSame,        {},                                                         unsend},
  Row{"the agent asks outside a turn",            in(P::idle),  On::asked,        nullptr,           P::asking,    {},                                                         ask_outside},
  Row{"the agent asks",                           kRunning,     On::asked,        nullptr,           P::asking,    {},                                                         ask},
  Row{"the last request is answered",             in(P::asking), On::answered,    the_last_request,  P::working,   {},                                                         answer},
  Row{"a request is answered",                    in(P::asking), On::answered,    a_request,         P::asking,    {},                                                         answer},
  Row{"an answer could not be written",           kRunning,     On::refused,      nullptr,           P::asking,    {},                                                         ask_again},
  Row{"the stop is asked",                        kRunning,     On::stop_asked,   nullptr,           P::stopping,  {},                                                         stop},
  Row{"a turn ends, messages wait",               kRunning,     On::result,       messages_wait,     P::working,   {.tell_next = true},                                        next_turn},
  Row{"the stopped turn ends, messages wait",     in(P::stopping), On::result,    messages_wait,     P::working,   {.tell_next = true, .as_stop = true},                       next_turn},
  Row{"the last turn ends, the process to go",    kRunning,     On::result,       let_go_after,      P::idle,      {.tell_end = true, .let_go = true},                         end},
  Row{"the stopped turn ends, the process to go", in(P::stopping), On::result,    let_go_after,      P::idle,      {.tell_end = true, .as_stop = true, .let_go = true},        end},
  Row{"the last turn ends",                       kRunning,     On::result,       nullptr,           P::idle,      {.tell_end = true},                                         end},
  Row{"the stopped turn ends",                    in(P::stopping), On::result,    nullptr,           P::idle,      {.tell_end = true, .as_stop = true},                        end},
  Row{"an end no turn was counted for",           in(P::idle),  On::result,       nullptr,           P::idle,      {.tell_end = true},                                         end},
  Row{"let go at once",                           in(P::idle),  On::let_go_asked, nullptr,           P::idle,      {.let_go = true},                                           stay},
  Row{"let go once the last turn ends",           kTurn,        On::let_go_asked, nullptr,           kSame,        {},                                                         go_after},
  Row{"the process goes mid-turn",                kTurn,        On::gone,         nullptr,           P::idle,      {.cut_off = true},                                          gone},
};
// clang-format on

}  // namespace

std::span<const Row> rows() { return kRows; }

Phase phase_of(const State& state) { return static_cast<Phase>(state.index()); }
On on_of(const Event& event) { return static_cast<On>(event.index()); }

std::string_view name_of(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::working: return "working";
    case Phase::asking: return "asking";
    case Phase::stopping: return "stopping";
  }
  return "?";
}

Outcome Machine::step(Event event) {
  const Phase from = phase();
  const On on = on_of(event);
  for (const Row& row : kRows) {
    if ((row.from & in(from)) == 0 || row.on != on) continue;
    if (row.when != nullptr && !row.when(state_, event)) continue;
    Outcome out{row.name, row.does, std::nullopt, std::nullopt};
    row.move(state_, event, out);
    assert(phase() == row.to.value_or(from));
    assert(!std::holds_alternative<Asking>(state_) || !std::get<Asking>(state_).requests.empty());
    return out;
  }
  return {};
}

std::optional<Clock::time_point> Machine::idle_since() const {
  if (const auto* idle = std::get_if<Idle>(&state_)) return idle->since;
  return std::nullopt;
}

}  // namespace kelvo::chat::turn
