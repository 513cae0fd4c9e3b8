// Two messages to Codex 0.163 0.2 s apart, as a user sends them: Codex
// holds the second behind the first's turn ("Queued follow-up inputs") and
// runs it as a turn of its own, its notify program called at each turn's
// end (and at each title's side turn). The session works on between the
// two: one turn's end is told, the second's.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

// The payloads Codex 0.163 gave its notify program in the captured `kase`,
// in order.
std::string notified(const std::string& kase, int n) {
  return "notify-file:codex-0.163.0-" + kase + "-notify-" + std::to_string(n) + ".json";
}

class CodexTwoQuickTest : public ScreenScriptTest {
 protected:
  CodexTwoQuickTest()
      : ScreenScriptTest(captured_script(
            "codex@0.163.0/two-quick", "01;02;submit;03;submit;04;" + notified("two-quick", 1) + ";" +
                                           notified("two-quick", 2) + ";05;" + notified("two-quick", 3) + ";" +
                                           notified("two-quick", 4) + ";06;submit")) {}
};

TEST_F(CodexTwoQuickTest, TheSecondMessagesTurnEndIsTheOneTold) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "First hi"), 204);
  ASSERT_EQ(input(id, "Second hi"), 204);
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 4; })) << read_file(tmp / "agents.log");
  const auto told = told_once_before_rename(events, id, "After both turns");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "kind"), "finished");
  status_is(id, "idle");
  ASSERT_EQ(records("input").size(), 2u);
  EXPECT_EQ(text_of(records("input")[1], "text"), "Second hi");
}

// A message to Codex 0.163 while a turn works: Codex answers it within that
// turn, calls its notify program once for both (and once per title's side
// turn), and still draws its working row a moment after that call before
// it comes back to its prompt (0.36 s in a session the core ran: the
// `sleep` here). That one end is told, once.
class CodexWhileWorkingTest : public ScreenScriptTest {
 protected:
  CodexWhileWorkingTest()
      : ScreenScriptTest(captured_script(
            "codex@0.163.0/while-working", "01;02;submit;03;submit;04;" + notified("while-working", 1) + ";" +
                                               notified("while-working", 2) + ";05;sleep:0.4;" +
                                               notified("while-working", 3) + ";06;submit")) {}
};

TEST_F(CodexWhileWorkingTest, TheTurnsOneEndIsTold) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[slow:6] Tell me a long story"), 204);
  settled(id, "running", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 3; })) << read_file(tmp / "agents.log");
  const auto told = told_once_before_rename(events, id, "After the turn");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "kind"), "finished");
  status_is(id, "idle");
}

// Codex's notify program started late (a loaded machine starts it late):
// the prompt standing told the first turn's end, the user sent the next
// message, and only then did the first turn's notify come, naming its own
// message ("Say hi", as the 0.177.3 capture does). It ends nothing of the
// next turn, which works on until its own notify; each end is told once.
class CodexLateNotifyTest : public ScreenScriptTest {
 protected:
  CodexLateNotifyTest()
      : ScreenScriptTest(
            "segment:codex/answer/01;segment:codex/answer/02;"
            "submit;segment:codex/answer/04;wait:{tmp}/first;segment:codex/answer/05;"
            "submit;segment:codex/answer/04;wait:{tmp}/late;notify-file:codex-0.177.3-notify.json;"
            "wait:{tmp}/end;notify-taken:Hi;segment:codex/answer/05;submit") {}
};

TEST_F(CodexLateNotifyTest, TheTurnBeforesNotifyAfterTheNextMessageEndsNothing) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream first(*core);
  ASSERT_EQ(input(id, "Say hi"), 204);
  settled(id, "running", false);
  write_file(tmp / "first", "");
  const auto told_first = told_once_before_rename(first, id, "First turn over");
  ASSERT_EQ(told_first.size(), 1u) << kinds(told_first);
  EXPECT_EQ(text_of(told_first[0], "kind"), "finished");
  status_is(id, "idle");

  EventStream next(*core);
  ASSERT_EQ(input(id, "Tell me more"), 204);
  settled(id, "running", false);
  write_file(tmp / "late", "");
  // The notify program ends once the core answered its call: the turn took it.
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 1; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(session(id), "status"), "running") << "the turn before's notify ended the next turn";

  write_file(tmp / "end", "");
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 2; })) << read_file(tmp / "agents.log");
  const auto told_next = told_once_before_rename(next, id, "Next turn over");
  ASSERT_EQ(told_next.size(), 1u) << kinds(told_next);
  EXPECT_EQ(text_of(told_next[0], "kind"), "finished");
  status_is(id, "idle");
}

}  // namespace
}  // namespace kelvo::e2e
