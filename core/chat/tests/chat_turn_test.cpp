// The chat turn's table, row by row: each case starts in a phase with its
// data, feeds one event and names the row that must take it, the phase it
// must end in, what the owner must do and what the data must hold then.
// Every row is named by a case in each phase it applies in, so that a row
// or a guard taken away fails one.
#include "core/chat/chat_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::chat::turn {
namespace {

using std::chrono::seconds;
using Texts = std::vector<std::string>;

// The two times differ so that a check can tell a turn that kept its start (T0) from one that
// began with the event (T1).
const Clock::time_point T0{seconds(100)};  // when the turn under way began
const Clock::time_point T1{seconds(200)};  // when the event came

// The tool name is the only part that varies, so it is what tells one request from another under
// the same id.
PendingPermission request(std::string tool) {
  return {types::ChatItem{1, 0, types::PermissionBody{"", std::move(tool), nullptr, std::nullopt, std::nullopt}},
          nullptr};
}

// These builders put a machine straight into a phase without stepping through the events that lead
// there, so a broken row fails its own cases and not those of later phases.
State working(Texts waiting = {}, bool let_go_after = false) { return Working{Turn{T0, std::move(waiting), let_go_after}}; }
// Every id gets a request for the same tool; the cases tell open requests apart by id.
State asking(std::vector<std::string> ids, Texts waiting = {}, bool let_go_after = false) {
  Asking a{Turn{T0, std::move(waiting), let_go_after}, {}};
  for (std::string& id : ids) a.requests.emplace(std::move(id), request("Bash"));
  return a;
}
State stopping(Texts waiting = {}, bool let_go_after = false) {
  return Stopping{Turn{T0, std::move(waiting), let_go_after}};
}
State idle() { return Idle{T0}; }

// Null for Idle, the one state that carries no turn. The pointer leads into `s`, so it must not
// outlive the state it was taken from.
const Turn* turn_in(const State& s) {
  if (const auto* w = std::get_if<Working>(&s)) return &w->turn;
  if (const auto* a = std::get_if<Asking>(&s)) return &a->turn;
  if (const auto* p = std::get_if<Stopping>(&s)) return &p->turn;
  return nullptr;
}
// An idle state reads as an empty list, so an empty result alone does not prove that a turn is
// under way; the case's `to` phase settles that.
Texts waiting_in(const State& s) { return turn_in(s) ? turn_in(s)->waiting : Texts{}; }
bool goes_after(const State& s) { return turn_in(s) && turn_in(s)->let_go_after; }
std::set<std::string> requests_in(const State& s) {
  std::set<std::string> ids;
  if (const auto* a = std::get_if<Asking>(&s)) {
    for (const auto& [id, unused] : a->requests) ids.insert(id);
  }
  return ids;
}

// One step of the machine and all it must bring about. `from` and `event` are functions, not
// values, because several tests walk the same table and each needs a fresh state and event to hand
// over.
struct Case {
  std::string_view row;  // empty: no row takes the event
  std::function<State()> from;
  std::function<Event()> event;
  Phase to;
  // Compared as a whole, so an action that is not listed here must not be asked for either; `{}`
  // means the owner has nothing to do.
  Actions does;
  // What the data holds after the step.
  std::function<void(const State&, const Outcome&)> holds = [](const State&, const Outcome&) {};
};

// Order counts as well as content: taking back the unsent "a" from "a", "b", "a" must leave "a",
// "b", which shows that the latest copy is the one removed.
void waits(const State& s, Texts expected) { EXPECT_EQ(waiting_in(s), expected); }
// The null check has to be an ASSERT, since the next line dereferences the turn; it leaves only
// this helper, and the case's other checks still run.
void started_at(const State& s, Clock::time_point at) {
  ASSERT_NE(turn_in(s), nullptr);
  EXPECT_EQ(turn_in(s)->started, at);
}
void idle_since(const State& s, Clock::time_point at) {
  ASSERT_TRUE(std::holds_alternative<Idle>(s));
  EXPECT_EQ(std::get<Idle>(s).since, at);
}
// The start of the turn the step ended, or nullopt when the step ended none. The reader measures a
// turn's duration from it when the agent's result gives no duration.
void ended_turn_began(const Outcome& out, std::optional<Clock::time_point> at) { EXPECT_EQ(out.started, at); }

// Always stamped T1, so a message that opens a turn gives it the start T1, while one that joins a
// running turn must leave T0 in place.
Event sent(std::string text) { return Sent{std::move(text), T1}; }
Event result() { return Result{T1}; }

// The table shared by the row, coverage and near-miss tests. A case with an empty row name states
// that the event changes nothing, which matters as much as the rows that act.
const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"a message starts a turn", idle, [] { return sent("hello"); }, Phase::working, {},
       [](const State& s, const Outcome&) {
         // The message that starts the turn is itself listed as waiting until the agent's echo
         // takes it; a result arriving before that echo would count it as still to run.
         waits(s, {"hello"});
         started_at(s, T1);
       }},
      {"a message waits behind the turn", [] { return working({"a"}); }, [] { return sent("b"); }, Phase::working, {},
       [](const State& s, const Outcome&) {
         // New messages go to the end, the order in which echoes take them, and the turn keeps its
         // own start.
         waits(s, {"a", "b"});
         started_at(s, T0);
       }},
      {"a message waits behind the turn", [] { return asking({"r1"}); }, [] { return sent("b"); }, Phase::asking, {},
       [](const State& s, const Outcome&) {
         // Sending a message does not answer the request: "r1" stays open and the phase stays
         // asking.
         waits(s, {"b"});
         EXPECT_EQ(requests_in(s), std::set<std::string>{"r1"});
       }},
      // Written after the stop: it runs once the stopped turn has ended.
      {"a message waits behind the turn", [] { return stopping(); }, [] { return sent("b"); }, Phase::stopping, {},
       [](const State& s, const Outcome&) { waits(s, {"b"}); }},
      {"a process that is its turn begins", idle, [] { return Begun{T1}; }, Phase::working, {},
       [](const State& s, const Outcome&) {
         // Nothing waits, unlike after a sent message: there is no text whose echo the machine
         // should expect.
         waits(s, {});
         started_at(s, T1);
       }},
      // Two messages that waited together: one echo, a block each.
      {"the agent takes waiting messages", [] { return working({"second", "third"}); },
       [] { return Taken{{"second\n", "third"}}; }, Phase::working, {},
       [](const State& s, const Outcome&) { waits(s, {}); }},
      {"the agent takes waiting messages", [] { return asking({"r1"}, {"a", "b"}); }, [] { return Taken{{"a"}}; },
       Phase::asking, {}, [](const State& s, const Outcome&) { waits(s, {"b"}); }},
      {"the agent takes waiting messages", [] { return stopping({"a"}); }, [] { return Taken{{"a"}}; },
       Phase::stopping, {}, [](const State& s, const Outcome&) { waits(s, {}); }},
      {"a message that never went out", [] { return working({"a", "b", "a"}); }, [] { return Unsent{"a"}; },
       Phase::working, {}, [](const State& s, const Outcome&) { waits(s, {"a", "b"}); }},
      {"a message that never went out", [] { return asking({"r1"}, {"a"}); }, [] { return Unsent{"a"}; },
       Phase::asking, {}, [](const State& s, const Outcome&) { waits(s, {}); }},
      {"a message that never went out", [] { return stopping({"a"}); }, [] { return Unsent{"a"}; }, Phase::stopping,
       {}, [](const State& s, const Outcome&) { waits(s, {}); }},
      {"the agent asks outside a turn", idle, [] { return Asked{"r1", request("Bash"), T1}; }, Phase::asking, {},
       [](const State& s, const Outcome&) {
         // The request opens a turn by itself, which therefore starts at the time of the request.
         EXPECT_EQ(requests_in(s), std::set<std::string>{"r1"});
         started_at(s, T1);
       }},
      {"the agent asks", [] { return working({"a"}); }, [] { return Asked{"r1", request("Bash"), T1}; },
       Phase::asking, {},
       [](const State& s, const Outcome&) {
         // Within a turn the request's time is ignored: the start stays T0, and the waiting
         // messages move along into the asking phase.
         EXPECT_EQ(requests_in(s), std::set<std::string>{"r1"});
         waits(s, {"a"});
         started_at(s, T0);
       }},
      {"the agent asks", [] { return asking({"r1"}); }, [] { return Asked{"r2", request("Bash"), T1}; },
       Phase::asking, {},
       [](const State& s, const Outcome&) { EXPECT_EQ(requests_in(s), (std::set<std::string>{"r1", "r2"})); }},
      {"the last request is answered", [] { return asking({"r1"}, {"a"}); }, [] { return Answered{"r1"}; },
       Phase::working, {},
       [](const State& s, const Outcome& out) {
         // The step hands the request over to the caller, who needs its input and suggestions to
         // build the reply. With no request left, the turn is back to working.
         ASSERT_TRUE(out.answered);
         EXPECT_EQ(std::get<types::PermissionBody>(out.answered->item.body).tool, "Bash");
         waits(s, {"a"});
       }},
      {"a request is answered", [] { return asking({"r1", "r2"}); }, [] { return Answered{"r1"}; }, Phase::asking,
       {},
       [](const State& s, const Outcome& out) {
         // One of two is answered, so "r2" alone keeps the phase asking; the permission code
         // reports the turn as started again only once that phase is left.
         EXPECT_TRUE(out.answered);
         EXPECT_EQ(requests_in(s), std::set<std::string>{"r2"});
       }},
      // A request nobody waits on any more: nothing to answer.
      {"", [] { return asking({"r1"}); }, [] { return Answered{"r9"}; }, Phase::asking, {},
       [](const State& s, const Outcome& out) {
         // An unknown id leaves the open request untouched, and the empty `answered` is what
         // `Chat::answer_permission` turns into its not-found error.
         EXPECT_FALSE(out.answered);
         EXPECT_EQ(requests_in(s), std::set<std::string>{"r1"});
       }},
      {"", [] { return working(); }, [] { return Answered{"r1"}; }, Phase::working, {},
       [](const State&, const Outcome& out) { EXPECT_FALSE(out.answered); }},
      {"", [] { return stopping(); }, [] { return Answered{"r1"}; }, Phase::stopping, {},
       [](const State&, const Outcome& out) { EXPECT_FALSE(out.answered); }},
      {"an answer could not be written", [] { return working(); }, [] { return Refused{"r1", request("Bash")}; },
       Phase::asking, {},
       [](const State& s, const Outcome&) { EXPECT_EQ(requests_in(s), std::set<std::string>{"r1"}); }},
      // The agent asked again under the same id meanwhile: its new request
      // stays.
      {"an answer could not be written", [] { return asking({"r1"}); }, [] { return Refused{"r1", request("Old")}; },
       Phase::asking, {},
       [](const State& s, const Outcome&) {
         // Both requests have the id "r1", so the tool name shows which one survived: "Bash" was
         // open, "Old" is the one put back.
         EXPECT_EQ(std::get<types::PermissionBody>(std::get<Asking>(s).requests.at("r1").item.body).tool, "Bash");
       }},
      {"", [] { return stopping(); }, [] { return Refused{"r1", request("Bash")}; }, Phase::stopping, {}},
      // What waited behind the turn is dropped with it; no request waits.
      {"the stop is asked", [] { return working({"a"}, true); }, [] { return StopAsked{}; }, Phase::stopping, {},
       [](const State& s, const Outcome&) {
         // The stop drops the waiting "a" but keeps the start, for the duration told at the end,
         // and the wish to let the process go.
         waits(s, {});
         started_at(s, T0);
         EXPECT_TRUE(goes_after(s));
       }},
      {"the stop is asked", [] { return asking({"r1"}, {"a"}); }, [] { return StopAsked{}; }, Phase::stopping, {},
       [](const State& s, const Outcome&) { waits(s, {}); }},
      {"", idle, [] { return StopAsked{}; }, Phase::idle, {}},
      {"", [] { return stopping({"a"}); }, [] { return StopAsked{}; }, Phase::stopping, {},
       [](const State& s, const Outcome&) { waits(s, {"a"}); }},
      {"a turn ends, messages wait", [] { return working({"a"}, true); }, result, Phase::working, {.tell_next = true},
       [](const State& s, const Outcome& out) {
         // One turn's end is the next one's start: the new turn begins at T1 and inherits the
         // let-go flag, while the outcome still reports T0 for the turn that ended. The process is
         // not let go yet, since "a" has still to run.
         waits(s, {"a"});
         started_at(s, T1);
         EXPECT_TRUE(goes_after(s));
         ended_turn_began(out, T0);
       }},
      {"a turn ends, messages wait", [] { return asking({"r1"}, {"a"}); }, result, Phase::working,
       {.tell_next = true}, [](const State& s, const Outcome&) { waits(s, {"a"}); }},
      {"the stopped turn ends, messages wait", [] { return stopping({"b"}); }, result, Phase::working,
       {.tell_next = true, .as_stop = true},
       [](const State& s, const Outcome& out) {
         // The message came after the stop, so it survives the stopped turn's end. Both flags are
         // set: the end belongs to a stop, and another turn follows.
         waits(s, {"b"});
         ended_turn_began(out, T0);
       }},
      {"the last turn ends, the process to go", [] { return working({}, true); }, result, Phase::idle,
       {.tell_end = true, .let_go = true}, [](const State& s, const Outcome&) { idle_since(s, T1); }},
      {"the last turn ends, the process to go", [] { return asking({"r1"}, {}, true); }, result, Phase::idle,
       {.tell_end = true, .let_go = true}},
      {"the stopped turn ends, the process to go", [] { return stopping({}, true); }, result, Phase::idle,
       {.tell_end = true, .as_stop = true, .let_go = true}},
      {"the last turn ends", [] { return working(); }, result, Phase::idle, {.tell_end = true},
       [](const State& s, const Outcome& out) {
         // With nothing waiting the session's work is over, so the idle time counts from the
         // result and not from the turn's start.
         idle_since(s, T1);
         ended_turn_began(out, T0);
       }},
      // A request still open when its turn ends is no longer waited on.
      {"the last turn ends", [] { return asking({"r1"}); }, result, Phase::idle, {.tell_end = true}},
      {"the stopped turn ends", [] { return stopping(); }, result, Phase::idle, {.tell_end = true, .as_stop = true},
       [](const State& s, const Outcome& out) {
         // Idle as after any last turn, but marked as a stop: the reader then does not treat the
         // error result of an interrupted turn as a failure.
         idle_since(s, T1);
         ended_turn_began(out, T0);
       }},
      {"an end no turn was counted for", idle, result, Phase::idle, {.tell_end = true},
       [](const State& s, const Outcome& out) {
         // A result with no turn under way is still told, and the idle time moves from T0 to T1.
         // No start is known, so the reader can give a duration only if the result carries one.
         idle_since(s, T1);
         ended_turn_began(out, std::nullopt);
       }},
      {"let go at once", idle, [] { return LetGoAsked{}; }, Phase::idle, {.let_go = true},
       [](const State& s, const Outcome&) { idle_since(s, T0); }},
      {"let go once the last turn ends", [] { return working(); }, [] { return LetGoAsked{}; }, Phase::working, {},
       [](const State& s, const Outcome&) { EXPECT_TRUE(goes_after(s)); }},
      {"let go once the last turn ends", [] { return asking({"r1"}); }, [] { return LetGoAsked{}; }, Phase::asking,
       {}, [](const State& s, const Outcome&) { EXPECT_TRUE(goes_after(s)); }},
      {"let go once the last turn ends", [] { return stopping(); }, [] { return LetGoAsked{}; }, Phase::stopping, {},
       [](const State& s, const Outcome&) { EXPECT_TRUE(goes_after(s)); }},
      {"the process goes mid-turn", [] { return working({"a"}); }, [] { return Gone{T1}; }, Phase::idle,
       {.cut_off = true},
       [](const State& s, const Outcome& out) {
         // The waiting "a" goes with the process. Only `cut_off` is set, not `tell_end`: no result
         // came, and the reader's exit sequence tells this end itself, as a failure.
         idle_since(s, T1);
         ended_turn_began(out, T0);
       }},
      {"the process goes mid-turn", [] { return asking({"r1"}); }, [] { return Gone{T1}; }, Phase::idle,
       {.cut_off = true}},
      {"the process goes mid-turn", [] { return stopping(); }, [] { return Gone{T1}; }, Phase::idle,
       {.cut_off = true}},
      // Nothing of a turn to take, drop or cut off when none runs.
      {"", idle, [] { return Taken{{"a"}}; }, Phase::idle, {}, [](const State& s, const Outcome&) { idle_since(s, T0); }},
      {"", idle, [] { return Unsent{"a"}; }, Phase::idle, {}},
      {"", idle, [] { return Gone{T1}; }, Phase::idle, {}, [](const State& s, const Outcome&) { idle_since(s, T0); }},
      {"", [] { return stopping(); }, [] { return Asked{"r1", request("Bash"), T1}; }, Phase::stopping, {}},
  };
  return all;
}

TEST(ChatTurnTest, EachRowTakesItsEventInEachOfItsPhases) {
  for (const Case& c : cases()) {
    // Each case gets a machine of its own, so no case depends on what an earlier one left behind.
    Machine machine(c.from());
    // Read before the step, which changes the phase; the trace has to name the phase the case
    // started in.
    const Phase from = machine.phase();
    SCOPED_TRACE(std::string(name_of(from)) + ": " + (c.row.empty() ? "no row" : std::string(c.row)));
    const Outcome out = machine.step(c.event());
    EXPECT_EQ(out.row, c.row);
    // Names are compared instead of the enum values, so that a failure prints readable phases.
    EXPECT_EQ(name_of(machine.phase()), name_of(c.to));
    EXPECT_EQ(out.does, c.does);
    c.holds(machine.state(), out);
  }
}

// Driven from the table: a row added without a case, or for a phase no case
// starts in, fails here.
TEST(ChatTurnTest, EveryRowHasACaseInEveryPhaseItAppliesIn) {
  for (const Row& row : rows()) {
    for (Phase phase : {Phase::idle, Phase::working, Phase::asking, Phase::stopping}) {
      // A row may apply in several phases, and each one needs its own case: "the agent asks" is
      // covered once from working and once from asking.
      if (!table::has(row.from, static_cast<std::size_t>(phase))) continue;
      const bool covered = std::any_of(cases().begin(), cases().end(), [&](const Case& c) {
        return c.row == row.name && phase_of(c.from()) == phase;
      });
      EXPECT_TRUE(covered) << "no case for \"" << row.name << "\" in " << name_of(phase);
    }
  }
}

// Each condition of each row fails alone in some case where the row takes
// the event: without that near miss, a row that lost the condition would
// pass every case.
TEST(ChatTurnTest, EachConditionOfEachRowHasANearMiss) {
  // The conditions, by row name, that some case has shown to fail alone.
  std::map<std::string_view, std::set<std::string_view>> missed;
  for (const Case& c : cases()) {
    for (const table::Fit& fit : row_fits(c.from(), c.event())) {
      if (!fit.takes) continue;
      const auto failing = std::count_if(fit.conditions.begin(), fit.conditions.end(),
                                         [](const auto& k) { return !k.second; });
      // With two conditions failing, the row would still be held back after losing either one, so
      // such a case proves nothing about them. With none failing, there is no miss.
      if (failing != 1) continue;
      for (const auto& [name, holds] : fit.conditions) {
        if (!holds) missed[fit.row].insert(name);
      }
    }
  }
  for (const Row& row : rows()) {
    // A row without conditions asks for nothing here.
    for (std::size_t i = 0; i < table::condition_count(row); ++i) {
      // Indexing the map gives a row with no near miss an empty set, so its conditions fail the
      // expectation one by one.
      EXPECT_TRUE(missed[row.name].contains(row.when[i].name))
          << "\"" << row.name << "\" needs a case where only \"" << row.when[i].name << "\" fails";
    }
  }
}

// How many waiting messages one echo takes: one per text block, or as many
// as its text holds in order, and at least one.
TEST(ChatTurnTest, AnEchoTakesTheMessagesItCarries) {
  struct Taking {
    const char* what;
    // The messages not yet taken, oldest first.
    Texts waiting;
    // The text blocks of a single echo, not several echoes.
    Texts echoed;
    Texts left;
  };
  // Matching text decides how many go: "second\nthird" covers two messages in one block, while a
  // lone "yes" takes only one of two equal ones. Where nothing matches, the count of blocks
  // decides: "2nd" and "3rd" take two of three, and an echo without blocks still takes one. More
  // blocks than messages simply empties the list.
  const std::vector<Taking> table{
      {"one of two", {"second", "third"}, {"second"}, {"third"}},
      {"two that waited together, a block each", {"second", "third"}, {"second\n", "third"}, {}},
      {"two joined in one block", {"second", "third"}, {"second\nthird"}, {}},
      {"the same text twice, one taken", {"yes", "yes"}, {"yes"}, {"yes"}},
      {"the same text twice, both taken", {"yes", "yes"}, {"yes\nyes"}, {}},
      {"words the agent changed", {"second", "third"}, {"something else"}, {"third"}},
      {"two blocks of words the agent changed", {"second", "third", "fourth"}, {"2nd\n", "3rd"}, {"fourth"}},
      {"an echo without text", {"second", "third"}, {}, {"third"}},
      {"more blocks than waiting", {"a"}, {"a", "b"}, {}},
  };
  for (const Taking& t : table) {
    SCOPED_TRACE(t.what);
    Machine machine(working(t.waiting));
    machine.step(Taken{t.echoed});
    EXPECT_EQ(waiting_in(machine.state()), t.left);
  }
}

// What Claude Code did with a slow turn and two messages sent 0.2 s apart
// during it: it took both at the turn's end in one echo, and answered them
// in one more turn. That turn's end is the session's.
TEST(ChatTurnTest, TwoMessagesTakenTogetherEndTheSessionsTurnWithTheirOwn) {
  // Built from a time alone, the machine starts idle since T0.
  Machine machine(T0);
  machine.step(Sent{"first [slow:8]", T0});
  // Takes the first message off the list, so that only the two sent later wait when the turn ends.
  machine.step(Taken{{"first [slow:8]"}});
  machine.step(Sent{"second", T0});
  machine.step(Sent{"third", T0});
  // Two messages wait, yet a single next turn is announced: the machine does not count one turn
  // per message.
  EXPECT_EQ(machine.step(Result{T1}).does, Actions{.tell_next = true});
  // The echo has to take both. Were "third" left waiting, the next result would announce another
  // turn that never comes, and the session would stay busy.
  machine.step(Taken{{"second\n", "third"}});
  EXPECT_EQ(machine.step(Result{T1}).does, Actions{.tell_end = true});
  EXPECT_FALSE(machine.busy());
  EXPECT_EQ(machine.idle_since(), T1);
}

}  // namespace
}  // namespace kelvo::chat::turn
