// How Gemini's turns end for the user after a failure, replayed from the
// screens the real program drew: the fake plays the captured segments and
// reads keys as Gemini does.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

// (Named apart from the other files' helpers: the suite builds in batches.)
const std::string kGeminiFinished = "Finished — ready for review.";

std::string told_texts(const std::vector<json::object>& told) {
  std::string out;
  for (const auto& t : told) out += text_of(t, "kind") + ": " + text_of(t, "body") + "\n";
  return out;
}

// Started with a prompt whose turn failed, then a message: Gemini empties its
// box under the old banner (03) a moment before it draws the message, and a
// short answer is over before a look sees its work (04, drawn in one go).
// The version folder is the parameter.
class GeminiAfterPromptFailureTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiAfterPromptFailureTest() : ScreenScriptTest(script(GetParam())) {}

  static std::string script(const std::string& folder) {
    const std::string at = folder + "/prompt-failed-then-message";
    // (The pause after 03 is the moment Gemini takes to draw the message
    // on a loaded machine.)
    return captured_script(at, "01;submit;02;03;sleep:1.5;burst:" + at + "/04;keys");
  }
};

TEST_P(GeminiAfterPromptFailureTest, TheNextMessagesTurnIsToldAndClearsTheFailure) {
  EventStream events(*core);
  const std::string id = start("gemini", "Say hi [fail:400]");
  const auto failed = next_attention(events, id);
  ASSERT_TRUE(failed) << core->log();
  EXPECT_EQ(text_of(*failed, "kind"), "error");
  settled(id, "idle", true);
  ASSERT_EQ(input(id, "After the failure"), 204);
  const auto told = told_once_before_rename(events, id, "After the answer");
  ASSERT_EQ(told.size(), 1u) << told_texts(told) << core->log();
  EXPECT_EQ(text_of(told[0], "body"), kGeminiFinished);
  settled(id, "idle", false);
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiAfterPromptFailureTest,
                         ::testing::Values("gemini", "gemini@0.59.0"),
                         case_name);

// A command typed through `input` opens Gemini's command menu, whose
// highlighted entry the Enter runs (a loaded 0.59.0 ran "/clear" for
// "/exit", its list not yet narrowed): the menu is closed first (Esc keeps
// the text), and the Enter submits the command as typed. The fake takes
// keys as the captured screens went: the paste, the menu, Esc, the box
// without the menu, Enter.
class GeminiCommandTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiCommandTest() : ScreenScriptTest(script(GetParam())) {}

  static std::string script(const std::string& folder) {
    const std::string at = folder + "/slash-exit-esc";
    return captured_script(at, "01;key:paste;02;key:esc;03;submit;04;sleep:0.5;05;sleep:0.5;06;sleep:0.5;exit:" + at);
  }
};

TEST_P(GeminiCommandTest, TheMenuIsClosedBeforeTheCommandIsSubmitted) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "/exit"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); }))
      << "the command was never submitted\n" << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input").front(), "text"), "/exit");
  // No key reached the menu before Esc closed it (an Enter there chooses
  // its entry).
  EXPECT_TRUE(records("typed").empty()) << read_file(tmp / "agents.log");
  ASSERT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("key").front(), "key"), "esc");
}

// "/exit" is no turn: Gemini draws its goodbye (a screen its reader does
// not know) for a moment, then quits. The session never reads running, and
// the program's end is told. (The fake holds each frame for a look.)
TEST_P(GeminiCommandTest, TheExitIsNoTurn) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "/exit"), 204);
  const auto [statuses, told] = until_told(events, id);
  ASSERT_EQ(told.size(), 1u) << core->log();
  EXPECT_EQ(text_of(told[0], "body"), "The agent stopped.");
  for (const auto& status : statuses) EXPECT_NE(status, "running") << "read running as it quit";
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiCommandTest,
                         ::testing::Values("gemini", "gemini@0.59.0", "gemini@0.53.0"),
                         case_name);

// A resumed Gemini draws its prompt, then clears the screen and draws the
// whole conversation again from the top, "Resuming session..." under it,
// and its box last. Read as output, those frames made the session read
// running for a moment, with nothing told.
class GeminiResumeLoadTest : public ScreenScriptTest {
 protected:
  GeminiResumeLoadTest()
      : ScreenScriptTest(captured_script("gemini/resume-load",
                                         "01;sleep:0.3;02;wait:{tmp}/go;03;sleep:0.5;04;sleep:1;05;stamp:drawn;keys")) {}
};

TEST_F(GeminiResumeLoadTest, TheConversationDrawnAgainIsNoWork) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  EventStream events(*core);
  write_file(tmp / "go", "");
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  // Everything the core did up to the rename: the frames before the last
  // were each looked at (a second or more apart).
  const auto [statuses, told] = until_rename(events, id, "drawn");
  for (const auto& status : statuses) EXPECT_EQ(status, "idle") << core->log();
  // The failure the conversation ends in is an old one.
  EXPECT_TRUE(told.empty()) << text_of(told.front(), "body");
}

// A conversation that ends in a failure, resumed slowly (a long answer,
// a busy machine): Gemini draws its prompt for seconds before it has loaded
// anything, clears the screen, draws the conversation again under
// "Resuming session...", and its box last, under the old banner. A message
// sent as it starts loading: keys typed before "Resuming session..." is
// gone are not taken (the text stays in its box, the Enter is lost), those
// typed from then on are (0.72.0 takes the Enter as a new line there), and
// once loaded it draws what it kept in its box. The version folder is the
// parameter.
class GeminiSlowResumeTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiSlowResumeTest()
      : ScreenScriptTest(captured_script(
            GetParam() + "/resume-slow",
            std::string("01;stamp:prompt;") + (GetParam() == "gemini@0.56.0" ? "lose-enter" : "lose-enter:newline") +
                ";02;03;loaded;kept-shows:" + GetParam() + "/resume-slow-typed/05;04;submit;05;06;keys")) {}

  // The message, sent once the prompt drawn before anything loaded shows:
  // what `input` answered.
  Reply send_while_loading(const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
    return api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", kMessage}}));
  }

  const std::string kMessage = "After the resume";
};

// The banner the conversation ends in stands under that conversation's last
// message: it is not the new message's failure, whatever became of it. (A
// message that went in is told finished, once.)
TEST_P(GeminiSlowResumeTest, TheOldBannerIsNoFailureOfTheMessage) {
  const std::string id = start("gemini");
  EventStream events(*core);
  const int answered = send_while_loading(id).status;
  ASSERT_TRUE(answered == 204 || answered == 409) << answered;
  // A message taken goes in, and its turn's end is told: waited for itself
  // (the session may read idle before the message went in, as it waits).
  const bool went_in = answered == 204;
  if (went_in) {
    ASSERT_TRUE(eventually([&] {
      return std::ranges::any_of(records("input"), [&](const json::object& r) { return text_of(r, "text") == kMessage; });
    })) << read_file(tmp / "agents.log");
  }
  const std::vector<json::object> told = went_in ? told_once_before_rename(events, id, "after the resume")
                                                 : told_before_rename(events, id, "after the resume");
  ASSERT_EQ(told.size(), went_in ? 1u : 0u) << told_texts(told) << core->log();
  if (went_in) EXPECT_EQ(text_of(told[0], "body"), kGeminiFinished) << told_texts(told);
  const json::object after = session(id);
  EXPECT_TRUE(!after.contains("last_error") || after.at("last_error").is_null()) << json::serialize(after);
}

// Sent while Gemini loads, the message either waits and goes in once its
// prompt shows (and its turn is told), or is refused saying why: never
// answered 204 and lost. (Gemini loses the Enter typed before "Resuming
// session..." is gone, and takes what is typed from the moment it is.)
TEST_P(GeminiSlowResumeTest, TheMessageGoesInOnceThePromptShowsOrIsRefused) {
  const std::string id = start("gemini");
  EventStream events(*core);
  const Reply reply = send_while_loading(id);
  if (reply.status == 409) {
    EXPECT_NE(reply.body.find("load"), std::string::npos) << reply.body;
    return;
  }
  ASSERT_EQ(reply.status, 204) << reply.body;
  ASSERT_TRUE(eventually([&] {
    const auto in = records("input");
    return !in.empty() && text_of(in.back(), "text") == kMessage;
  })) << read_file(tmp / "agents.log");
  const auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "body"), kGeminiFinished);
}

INSTANTIATE_TEST_SUITE_P(Captured, GeminiSlowResumeTest, ::testing::Values("gemini@0.72.0", "gemini@0.56.0"),
                         case_name);

// As it starts resuming, Gemini draws its start screen with its prompt for a
// moment (36 ms in the 0.56.0 capture) before the conversation: a message
// typed then is kept in its box, its Enter lost, and drawn there once it has
// loaded (0.72.0 takes the Enter as a new line there). The message still
// goes in: its submit keys again once the box shows it. (A loaded machine
// looked at that moment; the fake holds it until the keys came.)
struct ResumeFrameCase {
  const char* folder;
  const char* pieces;  // the reads of "Resuming session..." up to that frame
  const char* kept;    // what its box holds once loaded, as captured
};

void PrintTo(const ResumeFrameCase& c, std::ostream* out) { *out << c.folder; }

class GeminiTypedAsItResumesTest : public ScreenScriptTest, public ::testing::WithParamInterface<ResumeFrameCase> {
 protected:
  GeminiTypedAsItResumesTest() : ScreenScriptTest(script(GetParam())) {}

  static std::string script(const ResumeFrameCase& c) {
    const std::string resume = std::string(c.folder) + "/resume-slow";
    return captured_script(resume, "01;stamp:prompt;lose-enter;02;part:" + resume + "/03/0-" + c.pieces +
                                       ";key:paste;key:enter;box:" + c.kept + ";part:" + resume + "/03/" + c.pieces +
                                       "-;loaded;kept-shows:" + c.folder + "/resume-slow-typed/05;04;submit;05;06;keys");
  }
};

TEST_P(GeminiTypedAsItResumesTest, TheMessageKeptInItsBoxGoesIn) {
  const std::string id = start("gemini");
  EventStream events(*core);
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  ASSERT_EQ(input(id, "After the resume"), 204);
  ASSERT_TRUE(eventually([&] {
    const auto in = records("input");
    return !in.empty() && text_of(in.back(), "text") == "After the resume";
  })) << read_file(tmp / "agents.log") << core->log();
  const auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "body"), kGeminiFinished);
}

INSTANTIATE_TEST_SUITE_P(Captured, GeminiTypedAsItResumesTest,
                         ::testing::Values(ResumeFrameCase{"gemini@0.56.0", "2", "After the resume"},
                                           ResumeFrameCase{"gemini@0.72.0", "1", "After the resume\\n"}),
                         [](const ::testing::TestParamInfo<ResumeFrameCase>& info) {
                           return case_name(::testing::TestParamInfo<std::string>(info.param.folder, info.index));
                         });

// A busy Gemini takes the Enter that follows a paste as a new line: the
// message stands in its box at the prompt until the turn's sent checks type
// its keys again. A message sent before those checks ran must not clear the
// box for itself (the first lost, nothing told): the first goes first.
class GeminiNextBeforeTheCheckTest : public ScreenScriptTest {
 protected:
  GeminiNextBeforeTheCheckTest()
      : ScreenScriptTest(captured_script("gemini/newline-retyped",
                                         "01;newline-shows:gemini/newline-retyped/02;wait:{tmp}/go;submit;03;submit;04;keys")) {}
};

TEST_F(GeminiNextBeforeTheCheckTest, TheMessageLeftInTheBoxGoesFirst) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  // Gemini reads nothing until `go`: the paste and the Enter come to it in
  // one read.
  ASSERT_EQ(input(id, "Say hi"), 204);
  write_file(tmp / "go", "");
  ASSERT_TRUE(eventually([&] { return !records("newline").empty(); })) << read_file(tmp / "agents.log");
  ASSERT_EQ(input(id, "Then this"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() >= 2; })) << read_file(tmp / "agents.log");
  const auto taken = records("input");
  EXPECT_EQ(text_of(taken[0], "text"), "Say hi");
  EXPECT_EQ(text_of(taken[1], "text"), "Then this");
  EXPECT_TRUE(records("cleared").empty()) << read_file(tmp / "agents.log");
}

// A browser pane narrower than 80 columns sizes Gemini's terminal through
// the terminal WebSocket, and Gemini draws its frame over more rows there
// (an empty row between its approval mode and its box, its footer cut
// short, its banner and dialog wrapped). Its screens read as at any width:
// the prompt is a prompt (not a screen still loading), a turn reads running
// up to its one "Finished", a failure is told with its banner, a
// confirmation is asked. The fake draws each segment once the terminal has
// the width it was captured at.
struct NarrowCase {
  const char* folder;  // the version's captures
  int cols;
};

void PrintTo(const NarrowCase& c, std::ostream* out) { *out << c.folder << " at " << c.cols; }

class GeminiNarrowTest : public ScreenScriptTest, public ::testing::WithParamInterface<NarrowCase> {
 protected:
  GeminiNarrowTest() : ScreenScriptTest(script(GetParam())) {}

  static std::string script(const NarrowCase& c) {
    const std::string at = std::string(c.folder) + "/narrow-" + std::to_string(c.cols);
    return captured_script(at, "00;size:" + std::to_string(c.cols) + "x36;01;02;submit;03;04;submit;05;submit;06;"
                                   "key:enter;07;keys");
  }
};

TEST_P(GeminiNarrowTest, TurnsAreReadAsAtAnyWidth) {
  const std::string id = start("gemini");
  const json::object started = wait_session(
      id, [](const json::object& x) { return !process_of(x, "agent").empty(); }, "its agent");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(started, "agent"), core->token());
  screen.send_text(json::serialize(json::object{{"type", "resize"}, {"cols", GetParam().cols}, {"rows", 36}}));
  ASSERT_TRUE(eventually([&] { return !records("size").empty(); })) << read_file(tmp / "agents.log");
  settled(id, "idle", false);

  EventStream events(*core);
  ASSERT_EQ(input(id, "Say hi [slow:4]"), 204);
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, kGeminiFinished, true));

  EventStream failing(*core);
  ASSERT_EQ(input(id, "Again [fail:400]"), 204);
  const auto failed = next_attention(failing, id);
  ASSERT_TRUE(failed) << core->log();
  EXPECT_EQ(text_of(*failed, "kind"), "error");
  const json::object after = settled(id, "idle", true);
  EXPECT_TRUE(text_of(after, "last_error").starts_with("[API Error: {\"error\":{\"code\":400"))
      << text_of(after, "last_error");

  EventStream asking(*core);
  ASSERT_EQ(input(id, "Write it [write]"), 204);
  const auto asked = next_attention(asking, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "body"), "The agent is asking you something. Answer in the terminal.");
  status_is(id, "waiting_for_input");
  screen.send_text("\r");
  const auto written = next_attention(asking, id);
  ASSERT_TRUE(written) << core->log();
  EXPECT_EQ(text_of(*written, "body"), kGeminiFinished);
  settled(id, "idle", false);
  EXPECT_EQ(records("input").size(), 3u) << read_file(tmp / "agents.log");
}

INSTANTIATE_TEST_SUITE_P(Widths, GeminiNarrowTest,
                         ::testing::Values(NarrowCase{"gemini@0.72.0", 78}, NarrowCase{"gemini@0.72.0", 60},
                                           NarrowCase{"gemini@0.56.0", 70}),
                         [](const ::testing::TestParamInfo<NarrowCase>& info) {
                           return case_name(::testing::TestParamInfo<std::string>(info.param.folder, info.index)) + "_" +
                                  std::to_string(info.param.cols);
                         });

}  // namespace
}  // namespace kelvo::e2e
