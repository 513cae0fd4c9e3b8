#include "core/chat/chat_turn.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace kelvo::chat::turn {

namespace {

static_assert(std::variant_size_v<State> == 4 && std::is_same_v<std::variant_alternative_t<3, State>, Stopping>,
              "Phase follows State");
static_assert(std::variant_size_v<Event> == static_cast<std::size_t>(On::gone) + 1 &&
                  std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(On::gone), Event>, Gone>,
              "On follows Event");

template <class... P>
constexpr table::Set in = table::of<State, P...>();
template <class P>
constexpr std::size_t to = table::index_of<State, P>();
constexpr table::Set kTurn = in<Working, Asking, Stopping>;  // a turn runs
constexpr table::Set kRunning = in<Working, Asking>;          // and is not being stopped
constexpr table::Set on(On e) { return table::set_of(e); }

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

// ---- Conditions ----------------------------------------------------------

using Cond = table::Condition<Ctx>;
constexpr Cond kMessagesWait{"messages wait", [](const Ctx& c) { return !turn_of(c.s).waiting.empty(); }};
constexpr Cond kLetGoAfter{"the process goes after the last turn", [](const Ctx& c) { return turn_of(c.s).let_go_after; }};
constexpr Cond kTheLastRequest{"the last request waiting", [](const Ctx& c) {
                                 const auto& requests = std::get<Asking>(c.s).requests;
                                 return requests.size() == 1 && requests.contains(std::get<Answered>(c.e).request_id);
                               }};
constexpr Cond kARequest{"a request waiting", [](const Ctx& c) {
                           return std::get<Asking>(c.s).requests.contains(std::get<Answered>(c.e).request_id);
                         }};

// ---- Moves of the data: each changes the state in place ------------------

void start(Ctx& c) {
  auto& sent = std::get<Sent>(c.e);
  c.s = Working{Turn{sent.at, {std::move(sent.text)}, false}};
}
void begin(Ctx& c) { c.s = Working{Turn{std::get<Begun>(c.e).at, {}, false}}; }
void wait_too(Ctx& c) { turn_of(c.s).waiting.push_back(std::move(std::get<Sent>(c.e).text)); }
void take(Ctx& c) {
  auto& waiting = turn_of(c.s).waiting;
  const std::size_t n = taken_count(waiting, std::get<Taken>(c.e).texts);
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
}
void unsend(Ctx& c) {
  // The latest of that text: the write that failed is the last one made.
  auto& waiting = turn_of(c.s).waiting;
  const auto at = std::find(waiting.rbegin(), waiting.rend(), std::get<Unsent>(c.e).text);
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
void ask_outside(Ctx& c) {
  auto& asked = std::get<Asked>(c.e);
  c.s = Working{Turn{asked.at, {}, false}};
  add_request(c.s, std::move(asked.request_id), std::move(asked.permission), false);
}
void ask(Ctx& c) {
  auto& asked = std::get<Asked>(c.e);
  add_request(c.s, std::move(asked.request_id), std::move(asked.permission), false);
}
void answer(Ctx& c) {
  auto& asking = std::get<Asking>(c.s);
  auto node = asking.requests.extract(std::get<Answered>(c.e).request_id);
  if (node.empty()) return;
  c.out.answered = std::move(node.mapped());
  if (asking.requests.empty()) c.s = Working{std::move(asking.turn)};
}
void ask_again(Ctx& c) {
  auto& refused = std::get<Refused>(c.e);
  add_request(c.s, std::move(refused.request_id), std::move(refused.permission), true);
}
void stop(Ctx& c) {
  // What waited behind the stopped turn may be dropped with it: nothing is
  // counted on to come after it. No request is waited on any more.
  const Turn& turn = turn_of(c.s);
  c.s = Stopping{Turn{turn.started, {}, turn.let_go_after}};
}
void next_turn(Ctx& c) {
  Turn& turn = turn_of(c.s);
  c.out.started = turn.started;
  c.s = Working{Turn{std::get<Result>(c.e).at, std::move(turn.waiting), turn.let_go_after}};
}
void end(Ctx& c) {
  if (!std::holds_alternative<Idle>(c.s)) c.out.started = turn_of(c.s).started;
  c.s = Idle{std::get<Result>(c.e).at};
}
void stay(Ctx&) {}
void go_after(Ctx& c) { turn_of(c.s).let_go_after = true; }
void gone(Ctx& c) {
  c.out.started = turn_of(c.s).started;
  c.s = Idle{std::get<Gone>(c.e).at};
}

constexpr std::size_t kSame = table::kStays;
constexpr table::Set kIdle = in<Idle>;
constexpr table::Set kAsking = in<Asking>;
constexpr table::Set kStopping = in<Stopping>;

// clang-format off
const Row kRows[] = {
  //  name                                        phases     event                 conditions              to                actions                                               move
  Row{"a message starts a turn",                  kIdle,     on(On::sent),         {},                     to<Working>,    start,     {}},
  Row{"a message waits behind the turn",          kTurn,     on(On::sent),         {},                     kSame,            wait_too,  {}},
  Row{"a process that is its turn begins",        kIdle,     on(On::begun),        {},                     to<Working>,    begin,     {}},
  Row{"the agent takes waiting messages",         kTurn,     on(On::taken),        {},                     kSame,            take,      {}},
  Row{"a message that never went out",            kTurn,     on(On::unsent),       {},                     kSame,            unsend,    {}},
  Row{"the agent asks outside a turn",            kIdle,     on(On::asked),        {},                     to<Asking>,     ask_outside, {}},
  Row{"the agent asks",                           kRunning,  on(On::asked),        {},                     to<Asking>,     ask,       {}},
  Row{"the last request is answered",             kAsking,   on(On::answered),     {{kTheLastRequest}},    to<Working>,    answer,    {}},
  Row{"a request is answered",                    kAsking,   on(On::answered),     {{kARequest}},          to<Asking>,     answer,    {}},
  Row{"an answer could not be written",           kRunning,  on(On::refused),      {},                     to<Asking>,     ask_again, {}},
  Row{"the stop is asked",                        kRunning,  on(On::stop_asked),   {},                     to<Stopping>,   stop,      {}},
  Row{"a turn ends, messages wait",               kRunning,  on(On::result),       {{kMessagesWait}},      to<Working>,    next_turn, {.tell_next = true}},
  Row{"the stopped turn ends, messages wait",     kStopping, on(On::result),       {{kMessagesWait}},      to<Working>,    next_turn, {.tell_next = true, .as_stop = true}},
  Row{"the last turn ends, the process to go",    kRunning,  on(On::result),       {{kLetGoAfter}},        to<Idle>,       end,       {.tell_end = true, .let_go = true}},
  Row{"the stopped turn ends, the process to go", kStopping, on(On::result),       {{kLetGoAfter}},        to<Idle>,       end,       {.tell_end = true, .as_stop = true, .let_go = true}},
  Row{"the last turn ends",                       kRunning,  on(On::result),       {},                     to<Idle>,       end,       {.tell_end = true}},
  Row{"the stopped turn ends",                    kStopping, on(On::result),       {},                     to<Idle>,       end,       {.tell_end = true, .as_stop = true}},
  Row{"an end no turn was counted for",           kIdle,     on(On::result),       {},                     to<Idle>,       end,       {.tell_end = true}},
  Row{"let go at once",                           kIdle,     on(On::let_go_asked), {},                     to<Idle>,       stay,      {.let_go = true}},
  Row{"let go once the last turn ends",           kTurn,     on(On::let_go_asked), {},                     kSame,            go_after,  {}},
  Row{"the process goes mid-turn",                kTurn,     on(On::gone),         {},                     to<Idle>,       gone,      {.cut_off = true}},
};
// clang-format on

std::size_t phase_index(const Ctx& c) { return c.s.index(); }

}  // namespace

std::span<const Row> rows() { return kRows; }

std::vector<table::Fit> row_fits(State state, Event event) {
  Outcome ignored;
  Ctx c{state, event, ignored};
  return table::fits(rows(), state.index(), event.index(), std::as_const(c));
}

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
  Outcome out;
  Ctx c{state_, event, out};
  if (const Row* row = table::step(std::span<const Row>(kRows), c, event.index(), phase_index)) {
    out.row = row->name;
    out.does = row->data;
  }
  assert(!std::holds_alternative<Asking>(state_) || !std::get<Asking>(state_).requests.empty());
  return out;
}

std::optional<Clock::time_point> Machine::idle_since() const {
  if (const auto* idle = std::get_if<Idle>(&state_)) return idle->since;
  return std::nullopt;
}

}  // namespace kelvo::chat::turn
