// How OpenCode's turns end for the user, replayed from the screens the real
// program drew: one Esc (it needs two to stop), a stream the service broke
// after some text, a conversation resumed over an old failure, the
// interrupt's two presses, a message sent while it still loads, a message
// typed over lines left in its box, a message taken whose turn is slow to
// show. The fake plays the captured segments and reads keys as OpenCode
// does.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

const std::string kFinished = "Finished — ready for review.";

// OpenCode played by the fake (found on the PATH as the real program is),
// in a terminal session with no first prompt.
class OpenCodeScriptTest : public ScreenScriptTest {
 protected:
  explicit OpenCodeScriptTest(std::string script) : ScreenScriptTest(std::move(script)) {}

  std::string start() { return ScreenScriptTest::start("opencode"); }

  // The session interrupted, and `text` sent once the fake read `keys`
  // keys while the interrupt presses: the answers to the two.
  std::pair<int, int> message_while_interrupting(const std::string& id, std::size_t keys, const std::string& text) {
    int stopped = 0;
    std::thread stopping([&] { stopped = api->post_empty("/api/v1/sessions/" + id + "/interrupt").status; });
    const bool pressed = eventually([&] { return records("key").size() >= keys; });
    const int sent = input(id, text);
    stopping.join();
    EXPECT_TRUE(pressed) << read_file(tmp / "agents.log");
    return {stopped, sent};
  }
};

// One turn of a captured case: the message typed by `input`, the keys the
// user typed on the terminal meanwhile, and what the user must be told.
struct CapturedTurn {
  const char* name;
  const char* script;
  bool esc = false;             // one Esc typed on the terminal once the turn works
  const char* error = nullptr;  // the last error the turn leaves, and its one notice
};

void PrintTo(const CapturedTurn& t, std::ostream* out) { *out << t.name; }

class OpenCodeTurnTest : public OpenCodeScriptTest, public ::testing::WithParamInterface<CapturedTurn> {
 protected:
  OpenCodeTurnTest() : OpenCodeScriptTest(GetParam().script) {}
};

TEST_P(OpenCodeTurnTest, TheTurnIsToldOnceAsItEnded) {
  const CapturedTurn& turn = GetParam();
  EventStream events(*core);
  const std::string id = start();
  // A failure standing as the program starts (a resumed conversation's) is
  // no news: the session waits, with no error.
  const json::object ready = status_is(id, "idle");
  EXPECT_TRUE(!ready.contains("last_error") || ready.at("last_error").is_null()) << json::serialize(ready);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
  if (turn.esc) {
    status_is(id, "running");
    Ws terminal(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
    terminal.send_text("\x1b");
    ASSERT_TRUE(eventually([&] { return !records("key").empty(); })) << read_file(tmp / "agents.log");
  }
  // The turn's one notice comes with its end.
  auto seen = events.until("session_attention", [&](const json::object& e) {
    return text_of(e.at("data"), "session_id") == id;
  });
  ASSERT_FALSE(seen.empty()) << json::serialize(session(id));
  // Told at the turn's end, not before: every stamp the script logs before
  // that end (at work drawn late) is in.
  std::size_t stamps = 0;
  for (std::size_t at = 0; (at = std::string_view(turn.script).find("stamp:", at)) != std::string_view::npos; ++at) {
    ++stamps;
  }
  EXPECT_EQ(records("stamp").size(), stamps) << "told before the turn's work was drawn";
  const json::object ended = session(id);
  EXPECT_EQ(text_of(ended, "status"), "idle");
  // That one, and nothing after it.
  std::vector<json::object> all = {seen.back().at("data").as_object()};
  for (auto& later : told_before_rename(events, id, "Looked")) all.push_back(std::move(later));
  ASSERT_EQ(all.size(), 1u) << kinds(all);
  if (turn.error) {
    EXPECT_EQ(text_of(all[0], "kind"), "error") << kinds(all);
    EXPECT_EQ(text_of(all[0], "body"), turn.error);
    EXPECT_EQ(text_of(session(id), "last_error"), turn.error);
  } else {
    EXPECT_EQ(text_of(all[0], "kind"), "finished") << kinds(all);
    EXPECT_EQ(text_of(all[0], "body"), kFinished);
    const json::object now = session(id);
    EXPECT_TRUE(!now.contains("last_error") || now.at("last_error").is_null()) << json::serialize(now);
  }
}

// The segments as the real program drew them, with the pauses between the
// ones that matter: the failure's toast stands a moment before its error
// box is drawn, and the old banner stands a moment after the Enter.
INSTANTIATE_TEST_SUITE_P(
    Captured, OpenCodeTurnTest,
    ::testing::Values(
        // One Esc asks for a second; the turn goes on and ends answered.
        CapturedTurn{"OneEsc",
                     "segment:opencode/esc-once/01;submit;segment:opencode/esc-once/02;key:esc;"
                     "segment:opencode/esc-once/03;segment:opencode/esc-once/04;segment:opencode/esc-once/05;submit",
                     true},
        CapturedTurn{"OneEsc_1_18_33",
                     "segment:opencode@1.18.33/esc-once/01;submit;segment:opencode@1.18.33/esc-once/02;"
                     "segment:opencode@1.18.33/esc-once/03;key:esc;segment:opencode@1.18.33/esc-once/04;"
                     "segment:opencode@1.18.33/esc-once/05;segment:opencode@1.18.33/esc-once/06;submit",
                     true},
        // A stream broken after some text: told once, as the error it drew,
        // never "Finished" first (the toast before the error box).
        CapturedTurn{"StreamBroken",
                     "segment:opencode/stream-broken/01;submit;segment:opencode/stream-broken/02;"
                     "segment:opencode/stream-broken/03;sleep:3;segment:opencode/stream-broken/04;submit",
                     false, "Overloaded."},
        CapturedTurn{"StreamBroken_1_18_31",
                     "segment:opencode@1.18.31/stream-broken/01;submit;segment:opencode@1.18.31/stream-broken/02;"
                     "segment:opencode@1.18.31/stream-broken/03;sleep:3;segment:opencode@1.18.31/stream-broken/04;"
                     "submit",
                     false, "Overloaded."},
        // The same, its frame of some 300 KiB (the text of six tries)
        // drawn at once, faster than the core looks: OpenCode draws only
        // what changed in its frame, so the error box after it reads only
        // if nothing of that frame was skipped.
        CapturedTurn{"StreamBrokenDrawnAtOnce",
                     "segment:opencode/stream-broken/01;submit;segment:opencode/stream-broken/02;"
                     "burst:opencode/stream-broken/03;sleep:3;segment:opencode/stream-broken/04;submit",
                     false, "Overloaded."},
        // A failure whose message is some 300 characters: its error box
        // wraps beside the toast that tells it too, which hides the end of
        // each of the box's rows. Told whole, as the toast holds it.
        CapturedTurn{"FailedLong", "segment:opencode/failed-long/01;submit;segment:opencode/failed-long/02;submit",
                     false,
                     "The request is invalid: the conversation holds a tool result whose matching tool call is missing "
                     "from the message before it, so the model cannot tell which call it answers; remove the orphaned "
                     "result or send the call again, then retry the request once the conversation is consistent again."},
        // Resumed over a failed turn: the old error box is not told at the
        // start nor taken for the next message's failure.
        CapturedTurn{"ResumedFailed",
                     "segment:opencode/resumed-failed/01;submit;segment:opencode/resumed-failed/02;sleep:1.5;"
                     "segment:opencode/resumed-failed/03;segment:opencode/resumed-failed/04;submit"},
        // After a stop, the next message taken (its box emptied) and
        // nothing of its turn drawn for longer than the quiet time (a
        // loaded OpenCode drew it 1-8 s later): told once, at its end.
        CapturedTurn{"TakenThenSlow_1_18_33",
                     "segment:opencode@1.18.33/taken-then-slow/01;submit;segment:opencode@1.18.33/taken-then-slow/02;"
                     "segment:opencode@1.18.33/taken-then-slow/03;sleep:6;stamp:work;"
                     "segment:opencode@1.18.33/taken-then-slow/04;"
                     "segment:opencode@1.18.33/taken-then-slow/05;submit"},
        CapturedTurn{"TakenThenSlow_1_18_31",
                     "segment:opencode@1.18.31/taken-then-slow/01;submit;segment:opencode@1.18.31/taken-then-slow/02;"
                     "segment:opencode@1.18.31/taken-then-slow/03;sleep:6;stamp:work;"
                     "segment:opencode@1.18.31/taken-then-slow/04;"
                     "segment:opencode@1.18.31/taken-then-slow/05;submit"},
        CapturedTurn{"ResumedFailed_1_18_33",
                     "segment:opencode@1.18.33/resumed-failed/01;submit;segment:opencode@1.18.33/resumed-failed/02;"
                     "segment:opencode@1.18.33/resumed-failed/03;submit"}),
    [](const ::testing::TestParamInfo<CapturedTurn>& info) { return std::string(info.param.name); });

// OpenCode can take twenty seconds to draw its first screen, and drops the
// keys typed before, whether it switched to its own screen already or not
// (the terminal then echoes them): a message then is refused, nothing
// typed, and the next, once its prompt shows, goes in whole.
struct Loading {
  const char* name;
  const char* script;
};

void PrintTo(const Loading& t, std::ostream* out) { *out << t.name; }

class OpenCodeLoadingTest : public OpenCodeScriptTest, public ::testing::WithParamInterface<Loading> {
 protected:
  OpenCodeLoadingTest() : OpenCodeScriptTest(GetParam().script) {}
};

INSTANTIATE_TEST_SUITE_P(
    Starts, OpenCodeLoadingTest,
    ::testing::Values(Loading{"OnItsOwnScreen",
                              "print:\\x1b[?1049h\\x1b[?25l;wait:{tmp}/loaded;drop-keys;segment:opencode/start/01;submit"},
                      Loading{"BeforeItsOwnScreen", "wait:{tmp}/loaded;drop-keys;segment:opencode/start/01;submit"}),
    [](const ::testing::TestParamInfo<Loading>& info) { return std::string(info.param.name); });

TEST_P(OpenCodeLoadingTest, AMessageWhileItLoadsIsRefusedWithNothingTyped) {
  const std::string id = start();
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(input(id, "Say hi"), 409);
  write_file(tmp / "loaded", "");
  ASSERT_TRUE(eventually([&] { return !records("dropped").empty(); })) << read_file(tmp / "agents.log");
  status_is(id, "idle");
  ASSERT_EQ(input(id, "Say hi again"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi again");
}

// A terminal 70 columns wide from the start (a browser's narrow pane):
// OpenCode's first screen draws a tip and its folder under the box, each
// over two rows (captured from a drive of the core). That is its prompt: a
// message goes in, not refused as one sent while the program loads.
class OpenCodeNarrowStartTest : public OpenCodeScriptTest {
 protected:
  OpenCodeNarrowStartTest()
      : OpenCodeScriptTest(captured_script("opencode/first-screen-narrow", "00;size:70x30;01;submit")) {}
};

TEST_F(OpenCodeNarrowStartTest, ItsFirstScreenTakesAMessage) {
  const std::string id = start();
  const json::object started = wait_session(
      id, [](const json::object& x) { return !process_of(x, "agent").empty(); }, "its program started");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(started, "agent"), core->token());
  screen.send_text(R"({"type":"resize","cols":70,"rows":30})");
  ASSERT_TRUE(eventually([&] { return !records("size").empty(); })) << read_file(tmp / "agents.log");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
}

// At the start of a session's first turn OpenCode was seen to take the
// second press for nothing: its ask went away and the turn went on. The
// fake redraws its work (no ask) after the second and stops on a fourth.
const char* const kSecondPressLost =
    "segment:opencode/working/01;submit;segment:opencode/working/02;key:esc;"
    "segment:opencode/working/04;key:esc;segment:opencode/working/03;key:esc;"
    "segment:opencode/working/04;key:esc;segment:opencode/working/05;submit";

// OpenCode stops a turn on the second Esc, once it asked for it ("esc again
// to interrupt"). The interrupt's presses as the fake takes them, each case
// stopping the turn with nothing told.
struct StopPresses {
  const char* name;
  const char* script;
  std::size_t presses;  // the Esc keys the fake reads before it stops
};

void PrintTo(const StopPresses& t, std::ostream* out) { *out << t.name; }

class OpenCodeStopPressesTest : public OpenCodeScriptTest, public ::testing::WithParamInterface<StopPresses> {
 protected:
  OpenCodeStopPressesTest() : OpenCodeScriptTest(GetParam().script) {}
};

TEST_P(OpenCodeStopPressesTest, TheTurnStopsWithNothingTold) {
  EventStream events(*core);
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "Say hi"), 204);
  status_is(id, "running");
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == GetParam().presses; }))
      << read_file(tmp / "agents.log");
  status_is(id, "idle");
  const auto told = told_before_rename(events, id, "Looked");
  EXPECT_TRUE(told.empty()) << kinds(told);
}

INSTANTIATE_TEST_SUITE_P(
    Captured, OpenCodeStopPressesTest,
    ::testing::Values(
        // An Esc that reaches it before its ask (a busy OpenCode reads two
        // in one go, or drops what came while it drew) is lost: the fake
        // redraws its work after the first and drops what came meanwhile,
        // so the second press must wait for the ask.
        StopPresses{"TheSecondPressWaitsForItsAsk",
                    "segment:opencode/working/01;submit;segment:opencode/working/02;key:esc;"
                    "segment:opencode/working/03;sleep:0.5;drop-keys;segment:opencode/working/04;key:esc;"
                    "segment:opencode/working/05;submit",
                    2},
        // A turn still at work after the second press gets them again.
        StopPresses{"ATurnStillAtWorkGetsThemAgain", kSecondPressLost, 4},
        // A loaded OpenCode (1.18.31) took the second press, drew its work
        // without the ask for 3 s more, and then its stop.
        StopPresses{"TheStopShownLate",
                    "segment:opencode/working/01;submit;segment:opencode/working/02;key:esc;"
                    "segment:opencode/working/04;key:esc;segment:opencode/working/03;sleep:1;"
                    "segment:opencode/working/03;sleep:1;segment:opencode/working/03;sleep:1;"
                    "segment:opencode/working/05;submit",
                    2}),
    [](const ::testing::TestParamInfo<StopPresses>& info) { return std::string(info.param.name); });

// A message sent while the interrupt presses would be stopped by the next
// press, or split by it: it goes in once the round of presses is done,
// whole, after the stop.
class OpenCodeMessageWhilePressingTest : public OpenCodeScriptTest {
 protected:
  OpenCodeMessageWhilePressingTest()
      : OpenCodeScriptTest("segment:opencode/working/01;submit;segment:opencode/working/02;key:esc;"
                           "segment:opencode/working/04;key:esc;segment:opencode/working/05;submit") {}
};

TEST_F(OpenCodeMessageWhilePressingTest, GoesInOnceThePressesAreDone) {
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "Say hi"), 204);
  status_is(id, "running");
  // The first press is in; the second waits for its ask.
  const auto [stopped, sent] = message_while_interrupting(id, 1, "Say hi again");
  EXPECT_EQ(stopped, 204);
  EXPECT_EQ(sent, 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Say hi again");
  EXPECT_EQ(records("key").size(), 2u);
  EXPECT_TRUE(records("typed").empty()) << read_file(tmp / "agents.log");
}

// Lines the user typed into OpenCode's box in the terminal and left there
// would go out glued to the message `input` types: the core empties the
// box first, whatever it holds (two lines here), and the message goes out
// alone.
class OpenCodeDraftTest : public OpenCodeScriptTest {
 protected:
  OpenCodeDraftTest()
      : OpenCodeScriptTest("segment:opencode/box-lines/01;segment:opencode/box-lines/02;"
                           "segment:opencode/box-lines/03;submit") {}
};

TEST_F(OpenCodeDraftTest, WhatTheBoxHoldsIsClearedBeforeAMessage) {
  const std::string id = start();
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); })) << read_file(tmp / "agents.log");
  {
    Ws terminal(core->port(), "/api/v1/ws/pty/" + listed_agent(id), core->token());
    terminal.send_text("line one\x1b[200~\nline two\x1b[201~");
    ASSERT_TRUE(eventually([&] { return !records("paste").empty(); })) << read_file(tmp / "agents.log");
  }
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
}

// After a stop, a loaded OpenCode took the next message (its box emptied)
// and drew nothing of its turn for 7.6 s, longer than its quiet time: the
// session works on, told nothing, until the turn shows and ends (here the
// user stops it with two Esc).
class OpenCodeSlowStartTest : public OpenCodeScriptTest {
 protected:
  OpenCodeSlowStartTest()
      : OpenCodeScriptTest(captured_script("opencode/taken-then-slow",
                                           "01;submit;02;03;sleep:6;stamp:work;04;05;key:esc;key:esc;06;submit")) {}
};

TEST_F(OpenCodeSlowStartTest, AMessageTakenWorksUntilItsTurnShows) {
  EventStream events(*core);
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "Say hi"), 204);
  status_is(id, "running");
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  Ws terminal(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  terminal.send_text("\x1b");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  terminal.send_text("\x1b");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 2; })) << read_file(tmp / "agents.log");
  status_is(id, "idle");
  const auto told = told_before_rename(events, id, "Looked");
  EXPECT_TRUE(told.empty()) << kinds(told);
}


// OpenCode stopped while it retries a failed request keeps the turn's bare
// footer under the message for good (no "· interrupted" is drawn): the stop
// shows at once. The interrupt's two presses are all it takes, the session
// reads idle with nothing told, and the next message's turn is told.
class OpenCodeRetryStopTest : public OpenCodeScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  OpenCodeRetryStopTest()
      : OpenCodeScriptTest(captured_script(GetParam() + "/retry-stopped",
                                           "01;submit;02;submit;03;key:esc;04;key:esc;05;submit;06;07;submit")) {}
};

TEST_P(OpenCodeRetryStopTest, TheStopShowsAtOnceAndTellsNothing) {
  EventStream events(*core);
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "Say hi"), 204);
  const UntilTold answered = until_told(events, id);
  ASSERT_EQ(answered.told.size(), 1u);
  EXPECT_EQ(text_of(answered.told[0], "body"), kFinished);
  ASSERT_EQ(input(id, "[fail:500] Say hi, retry 1"), 204);
  status_is(id, "running");
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  status_is(id, "idle");
  const auto stopped = told_before_rename(events, id, "Stopped");
  EXPECT_TRUE(stopped.empty()) << kinds(stopped);
  ASSERT_EQ(input(id, "Say hi after the retry stop 1"), 204);
  const UntilTold seen = until_told(events, id);
  ASSERT_EQ(seen.told.size(), 1u);
  EXPECT_EQ(text_of(seen.told[0], "kind"), "finished") << kinds(seen.told);
  EXPECT_EQ(text_of(seen.told[0], "body"), kFinished);
  const json::object now = session(id);
  EXPECT_TRUE(!now.contains("last_error") || now.at("last_error").is_null()) << json::serialize(now);
  // Two presses and no more (they came before the last message): a stop
  // not seen gets them again, round after round.
  ASSERT_EQ(records("input").size(), 3u) << read_file(tmp / "agents.log");
  EXPECT_EQ(records("key").size(), 2u) << read_file(tmp / "agents.log");
  const auto later = told_before_rename(events, id, "Looked");
  EXPECT_TRUE(later.empty()) << kinds(later);
}

INSTANTIATE_TEST_SUITE_P(Versions, OpenCodeRetryStopTest,
                         ::testing::Values("opencode", "opencode@1.18.33", "opencode@1.18.31"), case_name);


// An interrupt sent before OpenCode drew anything of a message's turn: a
// press then reaches a program with no turn to stop, and the turn runs to
// its end. The presses wait until the turn shows, and stop it. The fake
// begins the turn only once the interrupt waits.
struct StopBeforeTheTurn {
  const char* name;
  const char* steps;  // of the capture opencode/taken-then-slow
  bool taken;         // the message taken (the box emptied) before the stop
};

void PrintTo(const StopBeforeTheTurn& t, std::ostream* out) { *out << t.name; }

class OpenCodeStopBeforeItsTurnShowsTest : public OpenCodeScriptTest,
                                           public ::testing::WithParamInterface<StopBeforeTheTurn> {
 protected:
  OpenCodeStopBeforeItsTurnShowsTest()
      : OpenCodeScriptTest(captured_script("opencode/taken-then-slow", GetParam().steps)) {}
};

TEST_P(OpenCodeStopBeforeItsTurnShowsTest, ThePressesWaitForTheTurnAndStopIt) {
  EventStream events(*core);
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "[slow:14] Count slowly to forty"), 204);
  if (GetParam().taken) status_is(id, "running");
  int stopped = 0;
  std::thread stopping([&] { stopped = api->post_empty("/api/v1/sessions/" + id + "/interrupt").status; });
  const bool waits = eventually([&] { return core->log().find("the interrupt waits for the turn") != std::string::npos; });
  write_file(tmp / "begin", "");
  stopping.join();
  ASSERT_TRUE(waits) << core->log();
  EXPECT_EQ(stopped, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == 2; })) << read_file(tmp / "agents.log");
  status_is(id, "idle");
  const auto told = told_before_rename(events, id, "Looked");
  EXPECT_TRUE(told.empty()) << kinds(told);
}

INSTANTIATE_TEST_SUITE_P(
    Captured, OpenCodeStopBeforeItsTurnShowsTest,
    ::testing::Values(
        // Taken, nothing drawn yet (1.18.31 took the Esc late, as the first
        // of its two, and worked on).
        StopBeforeTheTurn{"TakenNothingDrawn", "01;submit;02;03;wait:{tmp}/begin;04;05;key:esc;key:esc;06;submit", true},
        // Still in its box: OpenCode takes it from there a moment later and
        // begins the turn after that.
        StopBeforeTheTurn{"StillInTheBox", "01;submit;02;wait:{tmp}/begin;03;04;05;key:esc;key:esc;06;submit", false}),
    [](const ::testing::TestParamInfo<StopBeforeTheTurn>& info) { return std::string(info.param.name); });

// Started with its prompt on its command line, OpenCode drops an Esc
// pressed while it still loads, and the prompt's turn runs to its end
// (captured: stopped-while-loading). An interrupt then waits for that turn
// to show, and stops it with the two presses, nothing told. The fake holds
// its loading screen until the interrupt waits.
class OpenCodeStopWhileItLoadsTest : public OpenCodeScriptTest {
 protected:
  OpenCodeStopWhileItLoadsTest()
      : OpenCodeScriptTest(captured_script("opencode/stopped-while-loading",
                                           "01;wait:{tmp}/loaded;drop-keys;02;key:esc;03;key:esc;04;submit")) {}
};

TEST_F(OpenCodeStopWhileItLoadsTest, TheInterruptWaitsForThePromptsTurnAndStopsIt) {
  EventStream events(*core);
  const std::string id = ScreenScriptTest::start("opencode", "[slow:30] Count slowly to forty");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); })) << read_file(tmp / "agents.log");
  std::atomic<int> stopped = 0;
  std::thread stopping([&] { stopped = api->post_empty("/api/v1/sessions/" + id + "/interrupt").status; });
  // Loaded once the interrupt waits, or was answered.
  EXPECT_TRUE(eventually([&] {
    return stopped != 0 || core->log().find("the interrupt waits for the launch's turn") != std::string::npos;
  })) << core->log();
  write_file(tmp / "loaded", "");
  stopping.join();
  EXPECT_EQ(stopped, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == 2; }))
      << "the prompt's turn was not stopped\n" << read_file(tmp / "agents.log");
  status_is(id, "idle");
  const auto told = told_before_rename(events, id, "Looked");
  EXPECT_TRUE(told.empty()) << kinds(told);
}

// Two Esc the user typed in the terminal reach the core in one message.
// Written to OpenCode in one write they are nothing to it: it neither stops
// the turn nor asks for a second Esc (captured: two-escs-one-write, where
// the turn ran to its end). Written apart, the second once its ask shows,
// they stop the turn as the interrupt's two presses do, with nothing told.
class OpenCodeTwoEscsInOneMessageTest : public OpenCodeScriptTest {
 protected:
  OpenCodeTwoEscsInOneMessageTest()
      : OpenCodeScriptTest(captured_script("opencode/interrupt", "01;submit;02;key:esc;03;key:esc;04;submit")) {}
};

TEST_F(OpenCodeTwoEscsInOneMessageTest, StopTheTurnAsTwoPressesDo) {
  EventStream events(*core);
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "[slow:60] Say hi slowly"), 204);
  status_is(id, "running");
  Ws terminal(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  terminal.send_text("\x1b\x1b");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_TRUE(records("typed").empty()) << read_file(tmp / "agents.log");
  status_is(id, "idle");
  const auto told = told_before_rename(events, id, "Looked");
  EXPECT_TRUE(told.empty()) << kinds(told);
}

// A message sent right after another, once OpenCode took that one from its
// box but before it drew anything of its turn: OpenCode drops what is
// submitted then, box emptied and all, never queued (captured:
// second-before-turn, where only the first was ever answered). It is
// refused at once, saying why, and nothing is typed; sent again once the
// first one's turn shows, it goes in and is taken.
class OpenCodeSecondBeforeTurnTest : public OpenCodeScriptTest {
 protected:
  OpenCodeSecondBeforeTurnTest()
      : OpenCodeScriptTest(captured_script("opencode/second-before-turn", "01;submit;02;sleep:1.5;drop-keys;03;04;05;submit")) {}
};

TEST_F(OpenCodeSecondBeforeTurnTest, GoesInOnceTheFirstOnesTurnShows) {
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "Say hi"), 204);
  auto early = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"Say hi again"})");
  ASSERT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(early.title(),
            "the agent took the message before and shows nothing of its turn yet; send this one again once it works");
  // Sent again until the first one's turn shows: then it is taken.
  ASSERT_TRUE(eventually([&] { return input(id, "Say hi again") == 204; }));
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Say hi again");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
}

// The two Esc the user types in the terminal one after the other, the
// second while OpenCode asks for it (its ask stands some 5 s): the turn
// stops as by the interrupt, with nothing told, also a few seconds after
// the first, and when a message queued behind the turn is left in the
// conversation under the stop (its turn never runs).
struct EscsTypedApart {
  const char* name;
  std::string script;
  bool queued;                              // a message sent while the turn works, queued behind it
  std::chrono::milliseconds pause{0};      // the user's, once the ask shows
};

void PrintTo(const EscsTypedApart& t, std::ostream* out) { *out << t.name; }

class OpenCodeEscsTypedApartTest : public OpenCodeScriptTest, public ::testing::WithParamInterface<EscsTypedApart> {
 protected:
  OpenCodeEscsTypedApartTest() : OpenCodeScriptTest(GetParam().script) {}
};

TEST_P(OpenCodeEscsTypedApartTest, StopTheTurnWithNothingTold) {
  EventStream events(*core);
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "[slow:10] Say hi"), 204);
  status_is(id, "running");
  if (GetParam().queued) {
    // Once the first message's turn shows: until then OpenCode would drop it.
    ASSERT_TRUE(eventually([&] { return input(id, "[slow:10] Say hi after that") == 204; }));
    ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  }
  Ws terminal(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  terminal.send_text("\x1b");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  std::this_thread::sleep_for(GetParam().pause);
  terminal.send_text("\x1b");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 2; })) << read_file(tmp / "agents.log");
  status_is(id, "idle");
  const auto told = told_before_rename(events, id, "Looked");
  EXPECT_TRUE(told.empty()) << kinds(told);
}

INSTANTIATE_TEST_SUITE_P(
    Captured, OpenCodeEscsTypedApartTest,
    ::testing::Values(EscsTypedApart{"Alone", captured_script("opencode/interrupt", "01;submit;02;key:esc;03;key:esc;04;submit"),
                                     false},
                      EscsTypedApart{"AFewSecondsApart",
                                     captured_script("opencode/interrupt", "01;submit;02;key:esc;03;key:esc;04;submit"),
                                     false, std::chrono::seconds(3)},
                      EscsTypedApart{"WithAMessageQueued",
                                     captured_script("opencode/stop-with-queued",
                                                     "01;submit;02;submit;03;key:esc;04;key:esc;05;submit"),
                                     true}),
    [](const ::testing::TestParamInfo<EscsTypedApart>& info) { return std::string(info.param.name); });

// A program that keeps working after the interrupt's two presses (OpenCode
// drew its work again without the ask: the second press taken for
// nothing) while the user sends a message: the message goes in after that
// one round of presses, not behind round after round of them (up to 22 s),
// and no later press stops the turn it starts. The fake works on, its
// command running (stop-long-command), until the message comes; then it
// draws the stop and the message's turn, answered.
class OpenCodeMessageWhileItKeepsWorkingTest : public OpenCodeScriptTest {
 protected:
  OpenCodeMessageWhileItKeepsWorkingTest()
      : OpenCodeScriptTest(captured_script("opencode/stop-long-command",
                                           "01;submit;02;key:enter;03;key:esc;04;key:esc;03;submit;05;06;07;08;09;submit")) {}
};

TEST_F(OpenCodeMessageWhileItKeepsWorkingTest, GoesInAfterOneRoundOfPresses) {
  const std::string id = start();
  status_is(id, "idle");
  ASSERT_EQ(input(id, "[cmd:sleep 25] Wait a while"), 204);
  Ws terminal(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  status_is(id, "waiting_for_input");
  terminal.send_text("\r");
  status_is(id, "running");
  EventStream events(*core);
  // The dialog's Enter and the round's two Esc.
  const auto [stopped, sent] = message_while_interrupting(id, 3, "Say hi");
  EXPECT_EQ(stopped, 204);
  EXPECT_EQ(sent, 204);
  worked_to_one_notice(events, id, kFinished);
  ASSERT_EQ(records("input").size(), 2u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Say hi");
  // The dialog's Enter, the round's two Esc, and no press after.
  EXPECT_EQ(records("key").size(), 3u) << read_file(tmp / "agents.log");
}

}  // namespace
}  // namespace kelvo::e2e
