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

}  // namespace
}  // namespace kelvo::e2e
