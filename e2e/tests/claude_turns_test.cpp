// How Claude Code's turns end for the user in a terminal when messages wait
// behind a turn or a tool's permission dialog is declined, replayed from
// what the real program drew and the hooks it called, at the moments it
// called them (each case of testing/fake-agents/fixtures/screens/claude*/ is
// cut where a hook came). Every case is played for the newest version and
// two older ones.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

const std::string kTurnFinished = "Finished \u2014 ready for review.";
const std::vector<std::string> kClaudeVersions = {"claude", "claude@2.1.332", "claude@2.1.312"};

// What the session told, one "kind: body" a notice.
std::vector<std::string> told_as_text(const std::vector<json::object>& told) {
  std::vector<std::string> out;
  for (const auto& t : told) out.push_back(text_of(t, "kind") + ": " + text_of(t, "body"));
  return out;
}

class ClaudeCaseTest : public ClaudeTurnTest {
 protected:
  using ClaudeTurnTest::ClaudeTurnTest;

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : records("input")) out.push_back(text_of(r, "text"));
    return out;
  }
  // Once the fake logged its `name` stamp: it played everything before it.
  void reached(const std::string& name) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : records("stamp")) {
        if (text_of(r, "name") == name) return true;
      }
      return false;
    })) << name;
  }
};

// Two messages sent 0.2 s apart while an answer streams: Claude queues
// both (a prompt hook for each as it does) and, once the answer ends,
// answers them together in one turn. The session works from the first
// message to the end of that turn, which is told once; the answer's own
// end, with the queued turn right behind it, tells nothing. The same holds
// where the Stop of the turn that answers both never reaches the core (the
// captured case played without its last hook: a hook's process that a
// loaded machine starts late misses its time limits): Claude's prompt
// standing tells the end the hook did not.
class ClaudeQueuedTwoTest : public ClaudeCaseTest,
                            public ::testing::WithParamInterface<std::tuple<std::string, bool>> {
 protected:
  ClaudeQueuedTwoTest()
      : ClaudeCaseTest(captured_script(std::get<0>(GetParam()) + "/queued-two",
                                       std::string("01;submit;02;hook:2;03;submit;04;submit;hook:3;05;hook:4;wait:end;"
                                                   "06;hook:5;07;") +
                                           (std::get<1>(GetParam()) ? "" : "hook:6;") + "08;submit")) {}
};

TEST_P(ClaudeQueuedTwoTest, TheTurnAnsweringBothIsToldOnceAtItsEnd) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[slow:8] Say a lot"), 204);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_EQ(input(id, "Say bye"), 204);
  hook_ran("UserPromptSubmit", 3);
  EXPECT_EQ(text_of(session(id), "status"), "running");
  go_on(id, "end");
  worked_to_one_notice(events, id, kTurnFinished, true);
  EXPECT_EQ(told_as_text(told_before_rename(events, id, "after the turns")), std::vector<std::string>{});
  EXPECT_EQ(text_of(session(id), "status"), "idle");
  EXPECT_EQ(sent(), (std::vector<std::string>{"[slow:8] Say a lot", "Say hi", "Say bye"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeQueuedTwoTest,
                         ::testing::Combine(::testing::ValuesIn(kClaudeVersions), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, bool>>& info) {
                           const std::string name = std::get<0>(info.param) + (std::get<1>(info.param) ? " stop lost" : "");
                           return case_name({name, info.index});
                         });

// Two messages sent one right after the other at the prompt: the first's
// short answer ends, and its Stop hook comes, while the core types the
// second (its text pasted, its Enter still to come); Claude then runs the
// second as a turn of its own. The session works from the first message to
// the second's end, told once: the first's end, with a message going in
// behind it, is no session's end. (The Stop is played as the paste is read,
// before the box shows it: the core cannot have typed the Enter first.)
class ClaudeTwoQuickTest : public ClaudeCaseTest {
 protected:
  ClaudeTwoQuickTest()
      : ClaudeCaseTest(captured_script("claude/two-quick",
                                       "01;submit;02;hook:2;key:paste;part:claude/two-quick/03/0-1;hook:3;"
                                       "part:claude/two-quick/03/1-;submit;04;hook:4;05;hook:5;06;submit")) {}
};

TEST_F(ClaudeTwoQuickTest, TheEndOfATurnWithAMessageGoingInBehindItIsNotTold) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_EQ(input(id, "Say bye"), 204);
  worked_to_one_notice(events, id, kTurnFinished, true);
  hook_ran("Stop", 2);
  EXPECT_EQ(told_as_text(told_before_rename(events, id, "after the turns")), std::vector<std::string>{});
  EXPECT_EQ(text_of(session(id), "status"), "idle");
  EXPECT_EQ(sent(), (std::vector<std::string>{"Say hi", "Say bye"}));
}

// A message queued behind a streaming answer, then the interrupt: the
// answer stops (no hook tells it) and Claude runs the queued message at
// once, as a turn of its own that its one Stop hook ends. The stop tells
// nothing; the queued message's turn works and is told finished at its
// end.
class ClaudeQueuedStopTest : public ClaudeCaseTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ClaudeQueuedStopTest()
      : ClaudeCaseTest(captured_script(GetParam() + "/queued-then-esc",
                                       "01;submit;02;hook:2;03;submit;hook:3;04;key:esc;05;stamp:answered;"
                                       "wait:end;hook:4;06;submit")) {}
};

TEST_P(ClaudeQueuedStopTest, TheQueuedMessagesTurnIsFinished) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[slow:10] Say a lot"), 204);
  ASSERT_EQ(input(id, "Say hi"), 204);
  hook_ran("UserPromptSubmit", 2);
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  reached("answered");
  // The queued message's answer is drawn; its turn has not ended.
  EXPECT_EQ(told_as_text(told_before_rename(events, id, "stopped")), std::vector<std::string>{});
  EXPECT_EQ(text_of(session(id), "status"), "running");
  go_on(id, "end");
  EXPECT_EQ(told_as_text(told_once_before_rename(events, id, "after the turn")),
            std::vector<std::string>{"finished: " + kTurnFinished});
  EXPECT_EQ(text_of(session(id), "status"), "idle");
  EXPECT_EQ(sent(), (std::vector<std::string>{"[slow:10] Say a lot", "Say hi"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeQueuedStopTest, ::testing::ValuesIn(kClaudeVersions), case_name);

// A message queued behind a streaming answer, the interrupt, and a message
// right after it: Claude runs the queued message at once, and the new one
// goes in while that turn works, queued behind it. The session works on to
// the new message's end, told once; the queued turn's own end, the new
// message still to come, tells nothing.
class ClaudeQueuedStopThenMessageTest : public ClaudeCaseTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ClaudeQueuedStopThenMessageTest()
      : ClaudeCaseTest(captured_script(GetParam() + "/queued-esc-then-message",
                                       "01;submit;02;hook:2;03;stamp:streaming;submit;hook:3;04;key:esc;05;submit;"
                                       "hook:4;06;hook:5;stamp:first-ended;07;wait:end;hook:6;08;submit")) {}
};

TEST_P(ClaudeQueuedStopThenMessageTest, TheLastMessagesTurnIsToldOnceAtItsEnd) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[slow:10] Say a lot"), 204);
  // Sent once the answer streams, as the capture sent it.
  reached("streaming");
  ASSERT_EQ(input(id, "[slow:4] Say hi"), 204);
  hook_ran("UserPromptSubmit", 2);
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_EQ(input(id, "Say bye"), 204);
  reached("first-ended");
  EXPECT_EQ(told_as_text(told_before_rename(events, id, "first ended")), std::vector<std::string>{});
  EXPECT_EQ(text_of(session(id), "status"), "running");
  go_on(id, "end");
  EXPECT_EQ(told_as_text(told_once_before_rename(events, id, "after the turns")),
            std::vector<std::string>{"finished: " + kTurnFinished});
  EXPECT_EQ(text_of(session(id), "status"), "idle");
  EXPECT_EQ(sent(), (std::vector<std::string>{"[slow:10] Say a lot", "[slow:4] Say hi", "Say bye"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeQueuedStopThenMessageTest, ::testing::ValuesIn(kClaudeVersions), case_name);

// A message queued behind an answer whose stream breaks: the turn fails
// (told by its failure hook), and Claude answers the queued message at
// once, as a turn of its own that its Stop hook ends. The failure is told,
// then the queued message's turn, at its end.
class ClaudeQueuedBehindFailureTest : public ClaudeCaseTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ClaudeQueuedBehindFailureTest()
      : ClaudeCaseTest(captured_script(GetParam() + "/queued-behind-failure",
                                       "01;submit;02;hook:2;stamp:taken;submit;hook:3;03;04;hook:4;stamp:failed;05;"
                                       "wait:end;hook:5;06;submit")) {}
};

TEST_P(ClaudeQueuedBehindFailureTest, TheFailureIsToldThenTheQueuedMessagesTurn) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[slow:6] [break:400] Say a lot"), 204);
  reached("taken");
  ASSERT_EQ(input(id, "Say hi"), 204);
  reached("failed");
  EXPECT_EQ(told_as_text(told_once_before_rename(events, id, "failed")),
            std::vector<std::string>{"error: API Error: 400 The request is invalid."});
  go_on(id, "end");
  EXPECT_EQ(told_as_text(told_once_before_rename(events, id, "after the turns")),
            std::vector<std::string>{"finished: " + kTurnFinished});
  const json::object last = session(id);
  EXPECT_EQ(text_of(last, "status"), "idle");
  EXPECT_TRUE(last.at("last_error").is_null()) << json::serialize(last);
  EXPECT_EQ(sent(), (std::vector<std::string>{"[slow:6] [break:400] Say a lot", "Say hi"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeQueuedBehindFailureTest, ::testing::ValuesIn(kClaudeVersions), case_name);

// A command's permission dialog (manual mode), declined in the terminal,
// then the next message: Claude calls no hook for the declined turn.
struct Declined {
  const char* name;     // the case, under each version's folder
  const char* message;  // the message that asks
  const char* steps;    // the fake's script (`captured_script`)
  const char* keys;     // the keys the user types once the dialog shows, one key a write
};

void PrintTo(const Declined& d, std::ostream* out) { *out << d.name; }

const char* const kDown = "\x1b[B";

// "No" chosen with the arrows, then Enter; or Esc. Asked at once, or after
// the turn showed its work for 4 s.
const Declined kNo = {"permission-no-then-message", "[cmd:touch made.txt] go",
                      "01;submit;02;hook:2;03;key:down;key:down;key:down;04;key:enter;05;submit;06;hook:3;07;hook:4;08;"
                      "submit",
                      "down down down enter"};
const Declined kNoAfterWork = {"permission-no-after-work", "[slow:4] [cmd:touch made.txt] go",
                               "01;submit;02;hook:2;03;04;key:down;key:down;key:down;05;key:enter;06;submit;07;hook:3;"
                               "08;hook:4;09;submit",
                               "down down down enter"};
const Declined kEsc = {"permission-esc-then-message", "[cmd:touch made.txt] go",
                       "01;submit;02;hook:2;03;key:esc;04;submit;05;hook:3;06;hook:4;07;submit", "esc"};
const Declined kEscAfterWork = {"permission-esc-after-work", "[slow:4] [cmd:touch made.txt] go",
                                "01;submit;02;hook:2;03;04;key:esc;05;submit;06;hook:3;07;hook:4;08;submit", "esc"};

class ClaudeDeclinedTest : public ClaudeCaseTest,
                           public ::testing::WithParamInterface<std::tuple<std::string, Declined>> {
 protected:
  ClaudeDeclinedTest()
      : ClaudeCaseTest(captured_script(std::get<0>(GetParam()) + "/" + std::get<1>(GetParam()).name,
                                       std::get<1>(GetParam()).steps)) {}

  // The dialog told and declined; the session then reads idle, nothing
  // told of the declined turn, and the next message's turn works to its
  // one "Finished".
  void declined_then_message() {
    const Declined& c = std::get<1>(GetParam());
    const std::string id = start("claude-code");
    settled(id, "idle", false);
    EventStream events(*core);
    ASSERT_EQ(input(id, c.message), 204);
    const json::object waiting = status_is(id, "waiting_for_input");
    Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
    std::size_t typed = 0;
    for (const std::string key : split(c.keys)) {
      screen.send_text(key == "down" ? kDown : key == "enter" ? "\r" : "\x1b");
      // One key a read, as a user presses them.
      ASSERT_TRUE(eventually([&] { return records("key").size() > typed; })) << key;
      ++typed;
    }
    // The dialog is gone: the session waits for nothing.
    settled(id, "idle", false);
    const auto declined = until_rename(events, id, "declined");
    EXPECT_EQ(told_as_text(declined.told),
              std::vector<std::string>{"needs_input: The agent is asking you something. Answer in the terminal."});
    ASSERT_EQ(input(id, "Say hi"), 204);
    worked_to_one_notice(events, id, kTurnFinished, true);
    EXPECT_EQ(told_as_text(told_before_rename(events, id, "after the turn")), std::vector<std::string>{});
    EXPECT_EQ(sent(), (std::vector<std::string>{c.message, "Say hi"}));
  }

  static std::vector<std::string> split(const std::string& words) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < words.size();) {
      std::size_t end = words.find(' ', at);
      if (end == std::string::npos) end = words.size();
      out.push_back(words.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
};

std::string declined_name(const ::testing::TestParamInfo<std::tuple<std::string, Declined>>& info) {
  std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class ClaudeDeclinedByEscTest : public ClaudeDeclinedTest {};

TEST_P(ClaudeDeclinedByEscTest, TheSessionIsIdleAndTheNextTurnFinished) { declined_then_message(); }

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeDeclinedByEscTest,
                         ::testing::Combine(::testing::ValuesIn(kClaudeVersions), ::testing::Values(kEsc, kEscAfterWork)),
                         declined_name);

class ClaudeDeclinedByNoTest : public ClaudeDeclinedTest {};

// The Enter may come before the program redrew the choice (one key a read,
// as fast as the fake reads them): the dialog redrawn after it, even caught
// halfway, is the one told.
TEST_P(ClaudeDeclinedByNoTest, TheSessionIsIdleAndTheNextTurnFinished) { declined_then_message(); }

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeDeclinedByNoTest,
                         ::testing::Combine(::testing::Values("claude", "claude@2.1.332"),
                                            ::testing::Values(kNo, kNoAfterWork)),
                         declined_name);

// 2.1.312 draws its closing line under the turn's stopped mark, where the
// reader cannot tell it from an answer's row: the prompt that stands with
// no Stop hook after the dialog ends the turn.
class ClaudeDeclinedByNoOlderTest : public ClaudeDeclinedTest {};

TEST_P(ClaudeDeclinedByNoOlderTest, TheSessionIsIdleAndTheNextTurnFinished) { declined_then_message(); }

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeDeclinedByNoOlderTest,
                         ::testing::Combine(::testing::Values("claude@2.1.312"), ::testing::Values(kNo, kNoAfterWork)),
                         declined_name);


// A user whose settings keep manual mode is offered auto mode as Claude
// starts, its "Yes" chosen already. The offer is a question: the session
// waits and says so, a message sent meanwhile is refused and types nothing
// (its Enter would have said yes to the offer, changing the user's own
// settings), and once the user declined it in the terminal the message goes
// in and its turn is told.
class ClaudeAutoModeOfferTest : public ClaudeCaseTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ClaudeAutoModeOfferTest()
      : ClaudeCaseTest(captured_script(GetParam() + "/auto-mode-offer",
                                       "01;key:down;02;key:enter;03;submit;hook:2;04;hook:3;submit")) {}
};

TEST_P(ClaudeAutoModeOfferTest, TheOfferIsAQuestionAndAMessageWaitsForItsAnswer) {
  EventStream events(*core);
  const std::string id = start("claude-code");
  const auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(told_as_text({*asked}),
            std::vector<std::string>{"needs_input: The agent is asking you something. Answer in the terminal."});
  const json::object waiting = status_is(id, "waiting_for_input");
  const auto refused = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"Say hi"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.title(), "the agent is asking you something; answer it in the terminal first");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\x1b[B");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  screen.send_text("\r");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 2; })) << read_file(tmp / "agents.log");
  settled(id, "idle", false);
  EXPECT_EQ(told_as_text(told_before_rename(events, id, "declined")), std::vector<std::string>{});
  ASSERT_EQ(input(id, "Say hi"), 204);
  worked_to_one_notice(events, id, kTurnFinished, true);
  EXPECT_EQ(sent(), std::vector<std::string>{"Say hi"});
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeAutoModeOfferTest,
                         ::testing::Values("claude", "claude@2.1.349", "claude@2.1.326", "claude@2.1.312"),
                         case_name);

}  // namespace
}  // namespace kelvo::e2e
