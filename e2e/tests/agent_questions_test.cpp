// What the user sees when a terminal agent asks before it works (sign-in,
// trusting the folder), is answered, or is interrupted. The fake programs
// replay screens captured from the real ones and react to keys as they do.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const std::string kSignIn = "The agent wants you to sign in. Answer in the terminal.";
const std::string kTrust = "The agent is asking to trust this repository (once per repo). Answer in the terminal.";
const std::string kAsking = "the agent is asking you something; answer it in the terminal first";

class GeminiSignInTest : public AgentProgramTest {
 protected:
  GeminiSignInTest() : AgentProgramTest("screen:gemini-sign-in;keys") {}
};

// The sign-in screen is announced once, and keys typed while it stays on
// screen neither announce it again nor take the session out of its wait.
TEST_F(GeminiSignInTest, KeysOnASignInScreenDoNotAnnounceItAgain) {
  auto project = add_project("repo");
  EventStream events(*core);
  const std::string id = terminal_session(text_of(project, "id"), "gemini");
  auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "kind"), "needs_input");
  EXPECT_EQ(text_of(*first, "body"), kSignIn);
  auto waiting = status_is(id, "waiting_for_input");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); }));

  // One Ctrl-C typed into the terminal: Gemini draws its screen again and
  // tells how to quit. The key reached it after the core saw it typed.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\x03");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; }));
  EXPECT_EQ(text_of(session(id), "status"), "waiting_for_input");
  // A second one quits it. Its last screen is read before its exit is
  // told, so a notice for the redrawn sign-in would come first.
  screen.send_text("\x03");
  auto next = next_attention(events, id);
  ASSERT_TRUE(next) << core->log();
  EXPECT_EQ(text_of(*next, "kind"), "finished") << text_of(*next, "body");
}

// Gemini's own start screen, then its keys: a message is typed only into a
// screen that reads as Gemini's (one it cannot read as past its start is
// still loading to the core, and refused).
class GeminiTest : public AgentProgramTest {
 protected:
  GeminiTest() : AgentProgramTest("segment:gemini/answer/01;keys") {}
};

// Interrupts stop Gemini's turn and never end the program, however many
// come.
TEST_F(GeminiTest, InterruptsStopTheTurnAndLeaveTheProgramRunning) {
  auto project = add_project("repo");
  const std::string id = terminal_session(text_of(project, "id"), "gemini");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); })) << core->log();
  const std::string agent = listed_agent(id);
  Ws screen(core->port(), "/api/v1/ws/pty/" + agent, core->token());
  std::string shown;

  for (int i = 0; i < 3; ++i) ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == 3; }));
  for (const auto& key : records("key")) EXPECT_EQ(text_of(key, "key"), "esc");

  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":"hang"})").status, 204);
  ASSERT_TRUE(screen_shows(screen, shown, "esc to cancel")) << shown;
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(screen_shows(screen, shown, "Request cancelled.")) << shown;
  // Typed in the terminal: the fake's line below the cancelled turn is no
  // screen of Gemini's the core would type a message into.
  screen.send_text("still here\r");
  EXPECT_TRUE(screen_shows(screen, shown, "ok: still here")) << shown;
  EXPECT_TRUE(records("exit").empty());
  const json::object now = session(id);
  for (const auto& p : now.at("processes").as_array()) {
    if (text_of(p, "id") == agent) {
      EXPECT_EQ(text_of(p, "status"), "running");
    }
  }
}

class GeminiTrustTest : public AgentProgramTest {
 protected:
  GeminiTrustTest() : AgentProgramTest("trust;keys") {}
};

// Gemini quits when its folder-trust question is cancelled: an interrupt
// while a question waits for its answer sends nothing and says why, as
// input does.
TEST_F(GeminiTrustTest, InterruptsAndInputLeaveAQuestionAlone) {
  auto project = add_project("repo");
  EventStream events(*core);
  const std::string id = terminal_session(text_of(project, "id"), "gemini");
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "body"), kTrust);
  auto waiting = status_is(id, "waiting_for_input");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); }));

  for (int i = 0; i < 2; ++i) {
    auto refused = api->post_empty("/api/v1/sessions/" + id + "/interrupt");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.title(), kAsking);
  }
  auto typed = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"no thanks"})");
  EXPECT_EQ(typed.status, 409) << typed.body;
  EXPECT_EQ(typed.title(), kAsking);
  // A line typed after them comes after anything they sent.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("1\r");
  ASSERT_TRUE(eventually([&] { return !records("input").empty() || !records("exit").empty(); }));
  EXPECT_TRUE(records("key").empty()) << read_file(tmp / "agents.log");
  EXPECT_TRUE(records("exit").empty());
  ASSERT_EQ(records("input").size(), 1u);
  EXPECT_EQ(text_of(records("input")[0], "text"), "1");
}

class CodexTrustTest : public AgentProgramTest {
 protected:
  CodexTrustTest()
      : AgentProgramTest(
            "screen:codex-trust;read;print:\\x1b[2J\\x1b[H;segment:codex/working/01;segment:codex/working/02;"
            "segment:codex/working/03;read") {}
};

// Codex reports no start of its work: answering its question by keys in its
// terminal is what sets the session running again, while the answered
// question still lingers in the output. Input through the API would answer
// it by accident: it is refused and types nothing.
TEST_F(CodexTrustTest, AnAnsweredQuestionSetsTheSessionRunning) {
  auto project = add_project("repo");
  EventStream events(*core);
  const std::string by_api = terminal_session(text_of(project, "id"), "codex");
  const std::string by_keys = terminal_session(text_of(project, "id"), "codex");
  std::map<std::string, std::string> asked;  // session id -> attention body
  events.until("session_attention", [&](const json::object& e) {
    asked[text_of(e.at("data"), "session_id")] = text_of(e.at("data"), "body");
    return asked.count(by_api) && asked.count(by_keys);
  });
  EXPECT_EQ(asked[by_api], kTrust) << core->log();
  EXPECT_EQ(asked[by_keys], kTrust);
  auto waiting = status_is(by_keys, "waiting_for_input");
  status_is(by_api, "waiting_for_input");

  auto refused = api->post("/api/v1/sessions/" + by_api + "/input", R"({"text":"1"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.title(), kAsking);
  Ws first(core->port(), "/api/v1/ws/pty/" + process_of(session(by_api), "agent"), core->token());
  first.send_text("1\r");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\r");
  std::string shown;
  ASSERT_TRUE(screen_shows(screen, shown, "Working")) << shown;
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; }));
  std::multiset<std::string> answers;
  for (const auto& r : records("input")) answers.insert(text_of(r, "text"));
  EXPECT_EQ(answers, (std::multiset<std::string>{"1", ""})) << "the refused input was typed";
  status_is(by_api, "running");
  status_is(by_keys, "running");
}

// Gemini keeps its trust question on screen for a while after the answer,
// then asks the user to sign in: the question still drawn after the
// answer is not told again, and the sign-in that follows while the session
// still waits is told.
class GeminiTrustThenSignInTest : public AgentProgramTest {
 protected:
  GeminiTrustThenSignInTest() : AgentProgramTest("") {}

  // The sign-in comes once the test makes `sign_in()`.
  CoreOptions core_options() override {
    CoreOptions options = AgentProgramTest::core_options();
    options.env.emplace_back("FAKE_AGENT_SCRIPT",
                             "trust;read;trust;wait:" + sign_in().string() + ";screen:gemini-sign-in;keys");
    return options;
  }
  fs::path sign_in() const { return tmp / "sign-in"; }
};

TEST_F(GeminiTrustThenSignInTest, ASignInAfterTheLingeringTrustQuestionIsTold) {
  auto project = add_project("repo");
  EventStream events(*core);
  const std::string id = terminal_session(text_of(project, "id"), "gemini");
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "body"), kTrust);
  status_is(id, "waiting_for_input");

  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  screen.send_text("\r");
  // The trust question drawn again after the answer is the one the user
  // was told of: the next notice is the sign-in's.
  ASSERT_TRUE(eventually([&] { return records("input").size() == 1; })) << read_file(tmp / "agents.log");
  status_is(id, "waiting_for_input");

  write_file(sign_in(), "");
  auto sign_in_told = next_attention(events, id);
  ASSERT_TRUE(sign_in_told) << "the sign-in was not told\n" << core->log();
  EXPECT_EQ(text_of(*sign_in_told, "body"), kSignIn);
  status_is(id, "waiting_for_input");
}

// ---- Screens the real programs print, replayed ------------------------------------

// Codex takes a message the core types, works, and the interrupt ends the
// turn with its prompt back: the session reads idle again, not running.
class CodexTurnTest : public ScreenScriptTest {
 protected:
  CodexTurnTest()
      : ScreenScriptTest("segment:codex/working/01;segment:codex/working/02;submit;segment:codex/working/03;"
                         "segment:codex/working/04;key:esc;segment:codex/working/05;submit") {}
};

TEST_F(CodexTurnTest, AMessageIsSubmittedAndAnInterruptedTurnEndsIdle) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
  EXPECT_TRUE(records("newline").empty()) << "the Enter was taken as a new line in the box";
  settled(id, "running", false);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  settled(id, "idle", false);
  EXPECT_TRUE(records("newline").empty());
}

// A message sent while Codex still loads waits for its prompt: typed into
// the loading screen, it would be lost with what the fake drops when its
// loading ends.
class CodexLoadingTest : public ScreenScriptTest {
 protected:
  CodexLoadingTest() : ScreenScriptTest("segment:codex/start/01;sleep:2;drop-keys;segment:codex/start/02;submit") {}
};

TEST_F(CodexLoadingTest, AMessageWaitsForThePrompt) {
  const std::string id = start("codex");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); })) << read_file(tmp / "agents.log");
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
  EXPECT_FALSE(records("dropped").empty());
}

// A turn that fails leaves Codex's banner above its prompt: idle, with the
// banner's words as the last error and one error notice.
class CodexFailedTurnTest : public ScreenScriptTest {
 protected:
  CodexFailedTurnTest()
      : ScreenScriptTest("segment:codex/failed-401/01;segment:codex/failed-401/02;submit;"
                         "segment:codex/failed-401/03;submit") {}
};

TEST_F(CodexFailedTurnTest, AFailedTurnIsIdleWithItsBannerAsTheError) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  const json::object failed = settled(id, "idle", true);
  EXPECT_TRUE(text_of(failed, "last_error").starts_with("unexpected status 401 Unauthorized: Incorrect API key provided."))
      << text_of(failed, "last_error");
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "kind"), "error");
  EXPECT_EQ(text_of(*told, "body"), text_of(failed, "last_error"));
}

// Codex asks before it runs a command the model wants run outside its
// sandbox: the dialog is told once and the session waits for the user;
// declined in the terminal, the turn ends at the prompt with nothing more
// to tell.
class CodexApprovalTest : public ScreenScriptTest {
 protected:
  CodexApprovalTest()
      : ScreenScriptTest("segment:codex/approval-deny/01;segment:codex/approval-deny/02;submit;"
                         "segment:codex/approval-deny/03;key:esc;segment:codex/approval-deny/04;submit") {}
};

TEST_F(CodexApprovalTest, TheDialogIsToldOnceAndTheSessionWaits) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd] Run it"), 204);
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input");
  EXPECT_EQ(text_of(*asked, "body"), "The agent is asking you something. Answer in the terminal.");
  const json::object waiting = status_is(id, "waiting_for_input");

  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\x1b");
  for (const auto& told : attentions_until(events, id, "idle")) {
    EXPECT_NE(text_of(told, "kind"), "needs_input") << text_of(told, "body");
  }
  ASSERT_EQ(records("key").size(), 1u);
  EXPECT_TRUE(session(id).at("last_error").is_null());
}

// "No" chosen with the arrow keys, then Enter: the command is declined as
// with Esc ("Conversation interrupted"), and the turn that asked ends
// stopped, with nothing more told: no "Finished" for a turn the user
// refused.
class CodexNoChosenTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexNoChosenTest()
      : ScreenScriptTest(captured_script(GetParam() + "/approval-deny-arrows",
                                         "01;02;submit;03;key:down;key:down;04;key:enter;05;submit;06;submit")) {}
};

TEST_P(CodexNoChosenTest, EndsTheTurnWithNothingMoreTold) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd] Run it"), 204);
  const json::object waiting = status_is(id, "waiting_for_input");
  const auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  const auto [told, declining_seen] = choose_then_enter(screen, events, id, "\x1b[B", 2, "Declined");
  EXPECT_TRUE(told.empty()) << text_of(told.front(), "kind") << ": " << text_of(told.front(), "body");
  EXPECT_TRUE(declining_seen) << core->log();
  EXPECT_TRUE(session(id).at("last_error").is_null());
  // The next message goes in and runs as a turn of its own.
  ASSERT_EQ(input(id, "Say hi instead"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
}

INSTANTIATE_TEST_SUITE_P(Versions, CodexNoChosenTest, ::testing::Values("codex", "codex@0.166.0", "codex@0.163.0"),
                         case_name);

// Codex asks twice in one turn, with the same title: the user's Enter
// answers the first, and the second, drawn right after, is told again (no
// look needs to catch the work between).
class CodexTwoApprovalsTest : public ScreenScriptTest {
 protected:
  CodexTwoApprovalsTest()
      : ScreenScriptTest("segment:codex/two-approvals/01;segment:codex/two-approvals/02;submit;"
                         "segment:codex/two-approvals/03;segment:codex/two-approvals/04;key:enter;"
                         "segment:codex/two-approvals/05;segment:codex/two-approvals/06;key:enter;"
                         "segment:codex/two-approvals/07;submit") {}
};

TEST_F(CodexTwoApprovalsTest, TheSecondDialogIsToldToo) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd2] Run both"), 204);
  auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "kind"), "needs_input");
  const json::object waiting = status_is(id, "waiting_for_input");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\r");
  auto second = next_attention(events, id);
  ASSERT_TRUE(second) << core->log();
  EXPECT_EQ(text_of(*second, "kind"), "needs_input");
  EXPECT_EQ(text_of(*second, "body"), text_of(*first, "body"));
}

// ---- Codex's turns, replayed from each captured version ----

// A captured case of each version of Codex: "codex/CASE" (the newest),
// "codex@0.171.0/CASE", "codex@0.165.0/CASE".
std::vector<std::string> codex_versions(const std::string& name) {
  return {"codex/" + name, "codex@0.171.0/" + name, "codex@0.165.0/" + name};
}

// A Codex failure as a case shows it: the captured case, and the words of
// its banner, as the user reads them.
struct CodexFailure {
  std::string folder;
  std::string banner;
};

void PrintTo(const CodexFailure& c, std::ostream* out) { *out << c.folder; }

std::string failure_name(const ::testing::TestParamInfo<CodexFailure>& info) {
  return case_name(::testing::TestParamInfo<std::string>(info.param.folder, info.index));
}

// A 400's body as Codex draws it: longer than a row of any terminal.
const std::string kBadRequest =
    "{\"error\": {\"type\": \"invalid_request_error\", \"message\": \"Unsupported parameter: 'max_tokens' is not "
    "supported with this model. Use 'max_completion_tokens' instead.\", \"code\": \"unsupported_parameter\", "
    "\"param\": \"max_tokens\"}}";

// Started with a prompt whose turn fails at once, Codex goes from its
// loading screen to the banner with no work shown between: the banner is
// the first turn's, told as its failure, not an earlier turn's left above
// the prompt. In a folder as deep as the core's worktrees, the model and
// folder row under the box carries on in the next row: still Codex's
// prompt, with its banner. A 400's banner takes two rows, the second at
// the first column as the first: all of it is the failure.
class CodexPromptedFailureTest : public ScreenScriptTest, public ::testing::WithParamInterface<CodexFailure> {
 protected:
  CodexPromptedFailureTest() : ScreenScriptTest(captured_script(GetParam().folder, "01;02;submit;03;submit")) {}
};

TEST_P(CodexPromptedFailureTest, TheFirstTurnsFailureIsTold) {
  EventStream events(*core);
  const bool bad_request = GetParam().folder.ends_with("-400");
  const std::string id = start("codex", bad_request ? "[fail:400] Say hi" : "[fail:500] Say hi");
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "kind"), "error") << text_of(*told, "body");
  EXPECT_TRUE(text_of(*told, "body").starts_with(GetParam().banner)) << text_of(*told, "body");
  const json::object failed = settled(id, "idle", true);
  EXPECT_EQ(text_of(failed, "last_error"), text_of(*told, "body"));
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexPromptedFailureTest,
                         ::testing::ValuesIn([] {
                           std::vector<CodexFailure> cases;
                           for (const char* name : {"prompt-failed", "long-folder"}) {
                             for (auto& c : codex_versions(name)) {
                               cases.push_back({c, "We\u2019re currently experiencing high demand"});
                             }
                           }
                           for (const char* folder : {"codex/prompt-failed-400", "codex@0.169.1/prompt-failed-400"}) {
                             cases.push_back({folder, kBadRequest});
                           }
                           return cases;
                         }()),
                         failure_name);

// A turn that fails with a banner wider than the terminal: Codex wraps it
// at the first column, two rows at 120 columns for a 400's body, four at
// 70; at 70 columns even a broken stream's takes two. The session works
// until the banner shows and is idle with it: one error notice, with all of
// the banner's words, which are its last error too. (A terminal narrower
// than the program's start: the fake waits to be resized to the width the
// case was captured at, which the test does through the terminal's
// socket, as a browser's pane does.)
class CodexWideBannerTest : public ScreenScriptTest, public ::testing::WithParamInterface<CodexFailure> {
 protected:
  CodexWideBannerTest() : ScreenScriptTest(captured_script(GetParam().folder, steps())) {}

  static bool narrow() { return GetParam().folder.ends_with("-narrow"); }
  static std::string steps() {
    const std::string start = narrow() ? "00;size:70x36;01;02;submit" : "01;02;submit";
    return start + (GetParam().folder.find("stream-broken") != std::string::npos ? ";03;04;submit" : ";03;submit");
  }
};

TEST_P(CodexWideBannerTest, TheWholeBannerIsToldOnce) {
  const std::string id = start("codex");
  std::optional<Ws> screen;
  if (narrow()) {
    const json::object started = wait_session(
        id, [](const json::object& x) { return !process_of(x, "agent").empty(); }, "its program started");
    screen.emplace(core->port(), "/api/v1/ws/pty/" + process_of(started, "agent"), core->token());
    screen->send_text(R"({"type":"resize","cols":70,"rows":36})");
  }
  settled(id, "idle", false);
  EventStream events(*core);
  const bool broken = GetParam().folder.find("stream-broken") != std::string::npos;
  ASSERT_EQ(input(id, broken ? "[break] [slow:4] Tell me a story" : "[fail:400] Say hi"), 204);
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, GetParam().banner, true));
  const json::object failed = settled(id, "idle", true);
  EXPECT_EQ(text_of(failed, "last_error"), GetParam().banner);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Say hi");
}

INSTANTIATE_TEST_SUITE_P(
    Captured, CodexWideBannerTest,
    ::testing::ValuesIn([] {
      std::vector<CodexFailure> cases;
      for (const std::string version : {"codex", "codex@0.169.1"}) {
        cases.push_back({version + "/failed-400", kBadRequest});
        cases.push_back({version + "/failed-400-narrow", kBadRequest});
        cases.push_back({version + "/stream-broken-narrow",
                         "stream disconnected before completion: stream closed before response.completed"});
      }
      return cases;
    }()),
    failure_name);

// While Codex's approval stands, under a message of two rows whose second
// names a folder as the box's footer does, a message answers 409 and types
// nothing: not the text, not its submit keys (an Enter would answer the
// dialog).
class CodexInputAtDialogTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexInputAtDialogTest()
      : ScreenScriptTest(captured_script(GetParam(), "01;02;submit;03;04;key:enter;05;06;key:enter;07;submit")) {}
};

TEST_P(CodexInputAtDialogTest, AMessageTypesNothing) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd] [cmd2] Run both\nfor gpt-5-codex default \u00b7 /work/repo"), 204);
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input");
  status_is(id, "waiting_for_input");
  for (const char* text : {"Say hi\nfor gpt-5-codex default \u00b7 /work/repo", "Say hi"}) {
    auto refused = api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", text}}));
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.title(), kAsking);
  }
  // The user's Enter answers it: what reached the dialog before it is
  // logged by then.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  screen.send_text("\r");
  ASSERT_TRUE(eventually([&] { return !records("key").empty(); })) << read_file(tmp / "agents.log");
  const std::string log = read_file(tmp / "agents.log");
  EXPECT_EQ(records("key").size(), 1u) << log;
  EXPECT_EQ(records("paste").size(), 1u) << log;  // the first message's
  EXPECT_TRUE(records("typed").empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexInputAtDialogTest, ::testing::ValuesIn(codex_versions("two-approvals")),
                         case_name);

// Text left in Codex's box (an Enter it took as a new line) is emptied
// before the next message is typed: it would go out glued to it.
class CodexBoxHoldsTest : public ScreenScriptTest {
 protected:
  CodexBoxHoldsTest()
      : ScreenScriptTest(captured_script("codex/input-not-submitted", "01;02;03;box:Say hi\\n;submit;key:esc")) {}
};

TEST_F(CodexBoxHoldsTest, TheBoxIsEmptiedBeforeAMessage) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hello"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hello");
}

// The same in a terminal 80 or 70 columns wide, the text pasted there by
// the user and never sent: while the box holds text, only the footer's
// note at the right edge stands under it (captured). The box is found, and
// emptied before the message goes in.
class CodexNarrowBoxHoldsTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexNarrowBoxHoldsTest()
      : ScreenScriptTest(captured_script(GetParam(), "00;size:" + std::to_string(cols()) +
                                                         "x36;01;02;key:paste;03;stamp:left;clear-box;submit;key:esc")) {}

  static int cols() { return std::stoi(GetParam().substr(GetParam().rfind('-') + 1)); }
};

TEST_P(CodexNarrowBoxHoldsTest, TheBoxIsEmptiedBeforeAMessage) {
  const std::string id = start("codex");
  const json::object started =
      wait_session(id, [](const json::object& x) { return !process_of(x, "agent").empty(); }, "its program started");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(started, "agent"), core->token());
  screen.send_text(json::serialize(json::object{{"type", "resize"}, {"cols", cols()}, {"rows", 36}}));
  settled(id, "idle", false);
  screen.send_text("\x1b[200~Say hi\x1b[201~");
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  ASSERT_EQ(input(id, "Say hello"), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hello");
  EXPECT_EQ(records("cleared").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexNarrowBoxHoldsTest,
                         ::testing::Values("codex/left-in-box-80", "codex/left-in-box-70", "codex/left-in-box-50",
                                           "codex@0.167.2/left-in-box-80", "codex@0.167.2/left-in-box-70",
                                           "codex@0.167.2/left-in-box-50"),
                         case_name);

// Started with a prompt, Codex asks before its first turn ends, while the
// turn it runs of its own to title the task ends (its notify program is
// told of both turns, as the real Codex tells it): the side turn finishes
// nothing, the question is told and waits, the real turn's end is told
// once, and a resume returns to the real turn's conversation, not to the
// side turn's.
class CodexSideTurnTest : public ScreenScriptTest {
 protected:
  CodexSideTurnTest()
      : ScreenScriptTest("segment:codex/prompt-approval/01;notify-file:codex-notify-title-turn.json;key:enter;"
                         "segment:codex/prompt-approval/02;notify-file:codex-notify-turn.json;key:esc;exit:0") {}
};

TEST_F(CodexSideTurnTest, TheTitleTurnIsNotTheSessionsTurn) {
  EventStream events(*core);
  const std::string project = text_of(add_project("repo"), "id");
  const std::string id = text_of(create_session(json::serialize(json::object{
                                     {"project_id", project}, {"prompt", "[cmd] Run it"}, {"agent", "codex"},
                                     {"mode", "terminal"}})),
                                 "id");
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input") << text_of(*asked, "body");
  const json::object waiting = status_is(id, "waiting_for_input");
  // The side turn's end came and went (its notify program returns once
  // the core took the call): the session still waits for the answer.
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 1; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(session(id), "status"), "waiting_for_input");

  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\r");
  const auto told = attentions_until(events, id, "idle");
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 2; })) << read_file(tmp / "agents.log");
  std::vector<json::object> finished;
  for (const auto& t : told) {
    if (text_of(t, "kind") == "finished") finished.push_back(t);
  }
  if (finished.empty()) {
    auto more = next_attention(events, id);
    ASSERT_TRUE(more) << "the turn's end was not told\n" << core->log();
    finished.push_back(*more);
  }
  EXPECT_EQ(text_of(finished.front(), "kind"), "finished");
  EXPECT_EQ(finished.size(), 1u);

  // It quits; the resumed Codex continues the real turn's conversation.
  const std::string agent = process_of(session(id), "agent");
  screen.send_text("\x1b");
  wait_session(id, [&](const json::object& x) {
    for (const auto& p : x.at("processes").as_array()) {
      if (text_of(p, "id") == agent) return text_of(p, "status") == "exited";
    }
    return false;
  }, "its agent exited");
  auto resumed = api->post_empty("/api/v1/sessions/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(eventually([&] { return records("start").size() == 2; })) << read_file(tmp / "agents.log");
  const json::array argv = records("start")[1].at("argv").as_array();
  std::vector<std::string> args;
  for (const auto& a : argv) args.emplace_back(a.as_string());
  const auto at = std::find(args.begin(), args.end(), "resume");
  ASSERT_NE(at, args.end()) << json::serialize(argv);
  ASSERT_NE(at + 1, args.end());
  const json::value turn = json::parse(read_file(fs::path(KELVO_TEST_FIXTURES) / "agent-output" / "codex-notify-turn.json"));
  EXPECT_EQ(*(at + 1), text_of(turn, "thread-id"));
}

// Gemini and OpenCode: the message is submitted, and a turn that fails
// (401, or offline after OpenCode's retries) ends idle with its error.
struct FailedTurn {
  const char* agent;
  const char* script;
  const char* error;  // how the last error starts
};

void PrintTo(const FailedTurn& t, std::ostream* out) { *out << t.agent; }

class FailedTurnTest : public ScreenScriptTest, public ::testing::WithParamInterface<FailedTurn> {
 protected:
  FailedTurnTest() : ScreenScriptTest(GetParam().script) {}
};

TEST_P(FailedTurnTest, TheMessageIsTakenAndTheFailureTold) {
  EventStream events(*core);
  const std::string id = start(GetParam().agent);
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  const json::object failed = settled(id, "idle", true);
  ASSERT_FALSE(records("input").empty());
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
  EXPECT_TRUE(text_of(failed, "last_error").starts_with(GetParam().error)) << text_of(failed, "last_error");
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "kind"), "error");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FailedTurnTest,
    ::testing::Values(FailedTurn{"gemini",
                               "segment:gemini/failed-401/01;submit;segment:gemini/failed-401/02;"
                               "segment:gemini/failed-401/03;submit",
                               "[API Error: {\"error\":{\"message\":\"Incorrect API key provided."},
                    FailedTurn{"opencode",
                               "segment:opencode/offline/01;submit;segment:opencode/offline/02;"
                               "segment:opencode/offline/03;segment:opencode/offline/04;submit",
                               "getaddrinfo ENOTFOUND opencode.ai"}),
    [](const ::testing::TestParamInfo<FailedTurn>& info) { return std::string(info.param.agent); });

// Gemini trusted and then working: the trust question is gone, and the
// session works without being told to answer it again.
class GeminiTrustedTest : public ScreenScriptTest {
 protected:
  GeminiTrustedTest()
      : ScreenScriptTest("segment:gemini/trust-then-working/01;key:enter;segment:gemini/trust-then-working/02;submit;"
                         "segment:gemini/trust-then-working/03;segment:gemini/trust-then-working/04;key:esc") {}
};

TEST_F(GeminiTrustedTest, WorkingAfterTheTrustAnswerIsRunningWithOneNotice) {
  EventStream events(*core);
  const std::string id = start("gemini");
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "body"), kTrust);
  auto waiting = status_is(id, "waiting_for_input");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\r");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  const auto told = attentions_until(events, id, "running");
  EXPECT_TRUE(told.empty()) << text_of(told.front(), "body");
}

// Gemini asks before it writes a file: "Apply this change?" takes the
// input box's place. Enter allows it, Esc declines it; typed text does
// nothing there, but its Enter would allow the write.
constexpr const char* kGeminiWrite =
    "segment:gemini/write-allow/01;submit;segment:gemini/write-allow/02;segment:gemini/write-allow/03;"
    "choose:enter=gemini/write-allow/04,esc=gemini/write-deny/04;submit";
const std::string kAsked = "The agent is asking you something. Answer in the terminal.";
// What the core logs when a question held the launch prompt past the
// program's time to load.
const std::string kLoadTimePassed = "the launch prompt's time to load passed";

class GeminiConfirmationTest : public ScreenScriptTest {
 protected:
  explicit GeminiConfirmationTest(std::string script = kGeminiWrite) : ScreenScriptTest(std::move(script)) {}

  // The session once Gemini shows its dialog for the message, told once.
  json::object asked(EventStream& events, const std::string& id) {
    settled(id, "idle", false);
    EXPECT_EQ(input(id, "Write the file [write]"), 204);
    auto told = next_attention(events, id);
    EXPECT_TRUE(told) << core->log();
    if (told) {
      EXPECT_EQ(text_of(*told, "kind"), "needs_input");
      EXPECT_EQ(text_of(*told, "body"), kAsked);
    }
    return status_is(id, "waiting_for_input");
  }
};

TEST_F(GeminiConfirmationTest, TheDialogIsAQuestionToldOnceAndAnsweredInTheTerminal) {
  EventStream events(*core);
  const std::string id = start("gemini");
  const json::object waiting = asked(events, id);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\r");
  const auto told = attentions_until(events, id, "idle");
  for (const auto& t : told) EXPECT_NE(text_of(t, "kind"), "needs_input") << text_of(t, "body");
  ASSERT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("key")[0], "key"), "enter");
}

// A message sent while the dialog is up is refused and types nothing: its
// Enter would allow the write the message may be refusing. An interrupt
// declines the dialog with Gemini's own key, or is refused the same way.
TEST_F(GeminiConfirmationTest, InputWhileTheDialogIsUpTypesNothing) {
  EventStream events(*core);
  const std::string id = start("gemini");
  asked(events, id);
  const auto refused = api->post("/api/v1/sessions/" + id + "/input",
                                 json::serialize(json::object{{"text", "no, do not write it; say hi instead"}}));
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("the agent is asking you something; answer it in the terminal first"), std::string::npos)
      << refused.body;
  const auto interrupted = api->post_empty("/api/v1/sessions/" + id + "/interrupt");
  if (interrupted.status == 204) {
    settled(id, "idle", false);
    ASSERT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
    EXPECT_EQ(text_of(records("key")[0], "key"), "esc");
  } else {
    EXPECT_EQ(interrupted.status, 409) << interrupted.body;
    EXPECT_TRUE(records("key").empty()) << read_file(tmp / "agents.log");
    EXPECT_EQ(text_of(session(id), "status"), "waiting_for_input");
    // Declined in the terminal: its Esc comes after anything the refused
    // message might have typed.
    Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
    screen.send_text("\x1b");
    ASSERT_TRUE(eventually([&] { return !records("key").empty(); })) << read_file(tmp / "agents.log");
  }
  // The dialog read every key that came before its answer.
  EXPECT_TRUE(records("typed").empty()) << "the refused message was typed\n" << read_file(tmp / "agents.log");
  EXPECT_EQ(records("input").size(), 1u) << "only the first message was typed\n" << read_file(tmp / "agents.log");
}

// "No, suggest changes" chosen with the arrow keys, then Enter: the write
// is declined as with Esc ("Request cancelled."), and the turn that asked
// ends stopped, with nothing more told.
class GeminiNoChosenTest : public GeminiConfirmationTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiNoChosenTest()
      : GeminiConfirmationTest(captured_script(GetParam() + "/write-deny-arrows",
                                         "01;submit;02;03;key:down;key:down;key:down;04;key:enter;05;submit")) {}
};

TEST_P(GeminiNoChosenTest, EndsTheTurnWithNothingMoreTold) {
  EventStream events(*core);
  const std::string id = start("gemini");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(asked(events, id), "agent"), core->token());
  const auto [told, declining_seen] = choose_then_enter(screen, events, id, "\x1b[B", 3, "Declined");
  EXPECT_TRUE(told.empty()) << text_of(told.front(), "kind") << ": " << text_of(told.front(), "body");
  EXPECT_TRUE(declining_seen) << core->log();
  // The next message goes in and runs as a turn of its own.
  ASSERT_EQ(input(id, "after"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiNoChosenTest, ::testing::Values("gemini@0.72.0", "gemini@0.56.0"), case_name);

// Gemini 0.56.0 drew the work of a write for a quarter of a second before
// it asked "Apply this change?", and the answer's work for an eighth once
// the write was allowed (captured at 60 columns): less than the time
// between two of the core's looks while output comes, so that a busy core
// sees the message go in, the dialog, then the prompt, and none of the
// work. Each of those screens drawn at once here, the turn still ends with
// one "Finished".
class GeminiWorkUnseenTest : public GeminiConfirmationTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiWorkUnseenTest()
      : GeminiConfirmationTest(captured_script(GetParam() + "/write-allow", "01;submit;burst:" + GetParam() +
                                                                         "/write-allow/02;burst:" + GetParam() +
                                                                         "/write-allow/03;key:enter;burst:" +
                                                                         GetParam() + "/write-allow/04;submit")) {}
};

TEST_P(GeminiWorkUnseenTest, TheAllowedWriteIsToldFinished) {
  EventStream events(*core);
  const std::string id = start("gemini");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(asked(events, id), "agent"), core->token());
  screen.send_text("\r");
  const auto told = told_once_before_rename(events, id, "after the write");
  ASSERT_EQ(told.size(), 1u) << core->log();
  EXPECT_EQ(text_of(told[0], "body"), "Finished \u2014 ready for review.");
  EXPECT_EQ(text_of(session(id), "status"), "idle");
  ASSERT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("key")[0], "key"), "enter");
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiWorkUnseenTest, ::testing::Values("gemini@0.72.0", "gemini@0.56.0"), case_name);

// Gemini started with a prompt in a folder it has not been told to trust.
// Given the prompt on its command line, it runs it at once and draws its
// trust question under the first confirmation, which takes the Enter meant
// for the question, and runs it again once trusted (the fake plays that
// start as captured, `prompt-untrusted-write`). Typed once its prompt shows
// instead, the prompt runs once, after the question, and the user's Enter
// answers the question they were told of (`untrusted-typed`: once trusted,
// Gemini starts again; what is typed before the new process reads keys is
// lost, and the Enter typed before it has loaded).
class GeminiPromptUntrustedTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  explicit GeminiPromptUntrustedTest(
      const std::string& steps = "01;key:enter;02;03;lose-keys;04;lose-enter;05;submit;06;key:enter;07;keys")
      : ScreenScriptTest(captured_script(GetParam() + "/untrusted-typed", steps)) {}

  CoreOptions core_options() override {
    CoreOptions options = ScreenScriptTest::core_options();
    options.env.emplace_back("FAKE_AGENT_SCRIPT_WITH_PROMPT",
                             captured_script(GetParam() + "/prompt-untrusted-write", "01;key:enter;02;key:enter;03;04;key:esc"));
    options.unset.emplace_back("GEMINI_CLI_TRUST_WORKSPACE");
    return options;
  }

  // Starts a session with a prompt that writes a file; checks that the
  // trust question is told first, the prompt typed once after the answer,
  // and the write asked about then. `late`: the question is answered only
  // once it stood longer than the program is given to load.
  void prompt_runs_once_after_the_question(bool late) {
    const std::string prompt = "Write the file [write]";
    EventStream events(*core);
    project_ = text_of(add_project("repo"), "id");
    const std::string id = text_of(create_session(json::serialize(json::object{
                                       {"project_id", project_}, {"prompt", prompt}, {"agent", "gemini"}, {"mode", "terminal"}})),
                                   "id");
    auto first = next_attention(events, id);
    ASSERT_TRUE(first) << core->log();
    EXPECT_EQ(text_of(*first, "body"), kTrust);
    const json::object waiting = status_is(id, "waiting_for_input");
    Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
    if (late) {
      ASSERT_TRUE(eventually([&] { return core->log().find(kLoadTimePassed) != std::string::npos; })) << core->log();
    }
    screen.send_text("\r");
    // The write is asked about once the prompt ran, after the answer.
    auto asked = next_attention(events, id);
    ASSERT_TRUE(asked) << "the write was not asked about\n" << read_file(tmp / "agents.log");
    EXPECT_EQ(text_of(*asked, "body"), kAsked);
    ASSERT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
    // The program got the prompt once: typed, never on its command line.
    for (const auto& start : records("start")) {
      for (const auto& arg : start.at("argv").as_array()) {
        EXPECT_EQ(std::string(arg.as_string()).find(prompt), std::string::npos) << json::serialize(start);
      }
    }
    ASSERT_EQ(records("input").size(), 1u) << read_file(tmp / "agents.log");
    EXPECT_EQ(text_of(records("input")[0], "text"), prompt);
    screen.send_text("\r");
    auto written = next_attention(events, id);
    ASSERT_TRUE(written) << core->log();
    EXPECT_EQ(text_of(*written, "body"), "Finished \u2014 ready for review.");
    EXPECT_EQ(records("key").size(), 2u) << read_file(tmp / "agents.log");
  }
};

TEST_P(GeminiPromptUntrustedTest, ThePromptRunsOnceAfterTheTrustQuestion) {
  prompt_runs_once_after_the_question(false);
}

// The question holds the prompt for as long as it stands, past the time
// the program is given to load, as when the user comes to it minutes
// later; that time counts afresh once it is answered, for the program
// that starts over.
TEST_P(GeminiPromptUntrustedTest, ThePromptWaitsForALateAnswer) {
  prompt_runs_once_after_the_question(true);
}

// Stopped before its prompt went in (the trust question still up): a
// message meanwhile is refused as at the question, and the prompt dropped,
// the user told so (the session waiting on for the answer), the interrupt
// answered, and nothing pressed; once the program is up, nothing of the
// prompt is typed, and the user's own message is the first it takes.
TEST_P(GeminiPromptUntrustedTest, AnInterruptBeforeThePromptWentInDropsIt) {
  const std::string prompt = "Write the file [write]";
  EventStream events(*core);
  const std::string id = start("gemini", prompt);
  auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "body"), kTrust);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(status_is(id, "waiting_for_input"), "agent"), core->token());
  // A message meanwhile is answered as at the question, not held behind
  // the prompt.
  const auto asking = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"no thanks"})");
  EXPECT_EQ(asking.status, 409) << asking.body;
  EXPECT_EQ(asking.title(), kAsking);
  const auto stopped = api->post_empty("/api/v1/sessions/" + id + "/interrupt");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "kind"), "error");
  EXPECT_EQ(text_of(*told, "body"),
            "The prompt could not be typed (stopped before it went in); send it again as a message.");
  // The question still stands: the session still waits for its answer.
  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "status"), "waiting_for_input");
  EXPECT_EQ(text_of(after, "last_error"),
            "The prompt could not be typed (stopped before it went in); send it again as a message.");
  screen.send_text("\r");
  // The program started in the question's place draws its banner (the
  // quitting one drew it once before): up, its prompt is to come.
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    while (auto f = screen.next(std::chrono::milliseconds(50))) shown += f->data;
    std::size_t n = 0;
    for (auto at = shown.find("Authenticated"); at != std::string::npos; at = shown.find("Authenticated", at + 1)) ++n;
    return n >= 2;
  })) << shown;
  ASSERT_TRUE(eventually([&] { return input(id, "Say hi") == 204; })) << core->log();
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi") << read_file(tmp / "agents.log");
  EXPECT_EQ(records("key").size(), 1u) << "the answer only\n" << read_file(tmp / "agents.log");
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiPromptUntrustedTest, ::testing::Values("gemini@0.72.0", "gemini@0.56.0"),
                         case_name);

// Answered late, the program quits and the one started in its place never
// comes up (its time to load cut short, its screens played back to back):
// the prompt cannot go in, and the user is told so, with the prompt to
// send again, rather than left with a session that waits idle.
class GeminiPromptNeverLoadsTest : public GeminiPromptUntrustedTest {
 protected:
  // Longer than a refused message is held (the program still loading), so
  // that a prompt given up at once after the answer tells apart.
  static constexpr std::chrono::seconds kShortLoad{8};

  GeminiPromptNeverLoadsTest() : GeminiPromptUntrustedTest("01;key:enter;02;03;wait:{tmp}/never") {}

  CoreOptions core_options() override {
    CoreOptions options = GeminiPromptUntrustedTest::core_options();
    options.env.emplace_back("KELVO_AGENT_LOAD_SECS", std::to_string(kShortLoad.count()));
    options.env.emplace_back("FAKE_AGENT_TIMING", "0");
    return options;
  }
};

TEST_P(GeminiPromptNeverLoadsTest, TheUserIsToldThePromptDidNotGoIn) {
  EventStream events(*core);
  const std::string id = start("gemini", "Write the file [write]");
  auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "body"), kTrust);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(status_is(id, "waiting_for_input"), "agent"), core->token());
  ASSERT_TRUE(eventually([&] { return core->log().find(kLoadTimePassed) != std::string::npos; })) << core->log();
  const auto answered = std::chrono::steady_clock::now();
  screen.send_text("\r");
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  // The program started in the question's place had its whole time to
  // load, counted from the answer, not from the first start.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, kShortLoad);
  EXPECT_EQ(text_of(*told, "kind"), "error");
  const std::string body = text_of(*told, "body");
  EXPECT_TRUE(body.starts_with("The prompt could not be typed (")) << body;
  EXPECT_TRUE(body.ends_with("); send it again as a message.")) << body;
  EXPECT_EQ(body.find("again"), body.rfind("again")) << "the advice is given once: " << body;
  const json::object after = settled(id, "idle", true);
  EXPECT_EQ(text_of(after, "last_error"), body);
  EXPECT_TRUE(records("input").empty()) << read_file(tmp / "agents.log");
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiPromptNeverLoadsTest, ::testing::Values("gemini@0.72.0", "gemini@0.56.0"),
                         case_name);

// Once the folder is trusted Gemini starts again, and the process that
// asked may draw its prompt once more on its way out (0.56.0: its banner,
// tips and box, for a third of a second, the fifth read of `03-quit`);
// what is typed into it goes with it. A message sent as that prompt is
// drawn (the fake's stamp) goes in to the new process, or is refused as the
// program still loads, never answered as sent and lost; sent again once
// the new process is at its prompt, it goes in.
class GeminiRestartedPromptTest : public ScreenScriptTest {
 protected:
  static constexpr const char* kCase = "gemini@0.56.0/untrusted-typed";

  // The fake's steps after the answer (`02`).
  explicit GeminiRestartedPromptTest(const std::string& after = std::string("stamp:old;part:") + kCase +
                                                                "/03/5-;lose-keys;04;lose-enter;05;submit;06;key:enter;07;keys")
      : ScreenScriptTest(captured_script(kCase, std::string("01;key:enter;02;part:") + kCase + "/03/0-5;" + after)) {}

  CoreOptions core_options() override {
    CoreOptions options = ScreenScriptTest::core_options();
    options.unset.emplace_back("GEMINI_CLI_TRUST_WORKSPACE");
    return options;
  }

  // A session whose trust question was told, then answered "yes" in its
  // terminal (whose client stays for the test).
  std::string trusted(EventStream& events) {
    const std::string id = start("gemini");
    auto first = next_attention(events, id);
    EXPECT_TRUE(first) << core->log();
    if (first) {
      EXPECT_EQ(text_of(*first, "body"), kTrust);
    }
    screen_ = std::make_unique<Ws>(
        core->port(), "/api/v1/ws/pty/" + process_of(status_is(id, "waiting_for_input"), "agent"), core->token());
    screen_->send_text("\r");
    return id;
  }

 private:
  std::unique_ptr<Ws> screen_;
};

TEST_F(GeminiRestartedPromptTest, AMessageSentAsTheAskingProcessQuitsIsNotLost) {
  const std::string message = "Write the file [write]";
  EventStream events(*core);
  const std::string id = trusted(events);
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  auto sent = api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", message}}));
  if (sent.status != 204) {
    ASSERT_EQ(sent.status, 409) << sent.body;
    EXPECT_EQ(sent.title(), "the agent is still loading; send the message again once it shows its prompt");
    // Each try waits for the program to load a while before it is refused.
    for (int tries = 0; tries < 10 && sent.status != 204; ++tries) {
      sent = api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", message}}));
    }
    ASSERT_EQ(sent.status, 204) << sent.body;
  }
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); }))
      << "the message was lost\n" << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), message);
}

// Run so at times (through the core, 0.56.0), Gemini does not start over
// after its note: the process that asked stays at the prompt it drew
// under it, and reads keys. Held as still loading a while, that prompt is
// looked at again once it stood, with nothing else drawn: the session
// leaves the question for its prompt, and a message goes in.
class GeminiStayedAfterTrustTest : public GeminiRestartedPromptTest {
 protected:
  GeminiStayedAfterTrustTest() : GeminiRestartedPromptTest("submit") {}
};

TEST_F(GeminiStayedAfterTrustTest, ThePromptThatStandsTakesTheMessage) {
  const std::string message = "Write the file [write]";
  EventStream events(*core);
  const std::string id = trusted(events);
  settled(id, "idle", false);
  ASSERT_EQ(input(id, message), 204);
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), message);
}

// A Gemini turn the user stops, by the API or by Esc in the terminal, in
// each version's screens: it ends idle with nothing told. (0.59.0 was seen
// to tell such a turn "Finished".)
struct GeminiStop {
  const char* name;
  const char* version;  // the captured cases' folder
  const char* stopped;  // the case whose 01 is idle, 02 works and 03 is stopped
  bool by_api;          // else Esc typed in the terminal
};

void PrintTo(const GeminiStop& t, std::ostream* out) { *out << t.name; }

std::string gemini_stop_script(const GeminiStop& t) {
  const std::string at = std::string(t.version) + "/" + t.stopped + "/";
  return "segment:" + at + "01;submit;segment:" + at + "02;key:esc;segment:" + at + "03;submit";
}

class GeminiStopTest : public ScreenScriptTest, public ::testing::WithParamInterface<GeminiStop> {
 protected:
  GeminiStopTest() : ScreenScriptTest(gemini_stop_script(GetParam())) {}
};

TEST_P(GeminiStopTest, AStoppedTurnIsToldNothing) {
  EventStream events(*core);
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Wait [hang]"), 204);
  const json::object running = settled(id, "running", false);
  if (GetParam().by_api) {
    ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  } else {
    Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(running, "agent"), core->token());
    screen.send_text("\x1b");
  }
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  // A turn's end told "Finished" is told as its prompt is taken to stand:
  // with the session's idle status.
  settled(id, "idle", false);
  const auto told = told_before_rename(events, id, "after the stop");
  EXPECT_TRUE(told.empty()) << text_of(told.front(), "body");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, GeminiStopTest,
    ::testing::Values(GeminiStop{"newest_by_api", "gemini", "interrupt", true},
                      GeminiStop{"newest_by_esc", "gemini", "interrupt", false},
                      GeminiStop{"v0_59_by_api", "gemini@0.59.0", "stopped-then-message", true},
                      GeminiStop{"v0_59_by_esc", "gemini@0.59.0", "stopped-then-message", false},
                      GeminiStop{"v0_53_by_esc", "gemini@0.53.0", "interrupt", false}),
    [](const ::testing::TestParamInfo<GeminiStop>& info) { return std::string(info.param.name); });

// An answer ending in a rule ("───" at its indent) right above the user's
// next message box, then that turn's confirmation: the message box is no
// input box, so the dialog is a question and a message sent then types
// nothing.
class GeminiRuleThenConfirmTest : public ScreenScriptTest {
 protected:
  GeminiRuleThenConfirmTest()
      : ScreenScriptTest("segment:gemini/rule-then-confirm/01;segment:gemini/rule-then-confirm/02;submit;"
                         "segment:gemini/rule-then-confirm/03;segment:gemini/rule-then-confirm/04;key:enter;"
                         "segment:gemini/rule-then-confirm/05;submit") {}
};

TEST_F(GeminiRuleThenConfirmTest, TheDialogUnderTheRuleIsAQuestion) {
  EventStream events(*core);
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Write the file [write]"), 204);
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "kind"), "needs_input");
  const json::object waiting = status_is(id, "waiting_for_input");
  EXPECT_EQ(input(id, "say hi instead"), 409);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\r");
  settled(id, "idle", false);
  ASSERT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
  EXPECT_EQ(records("paste").size(), 1u) << "the refused message was typed\n" << read_file(tmp / "agents.log");
}

// Gemini 0.61.0 clears its frame after a stopped turn and draws it again a
// moment later; keys typed before it is back are lost. A message sent right
// after the stop waits for the box, and goes out whole and alone.
class GeminiAfterStopTest : public ScreenScriptTest {
 protected:
  GeminiAfterStopTest()
      : ScreenScriptTest("segment:gemini/stopped-then-message/01;submit;segment:gemini/stopped-then-message/02;"
                         "key:esc;segment:gemini/stopped-then-message/03;sleep:1;drop-keys;"
                         "segment:gemini/stopped-then-message/04;submit;submit") {}
};

TEST_F(GeminiAfterStopTest, AMessageRightAfterAStopWaitsForTheBox) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Wait [hang]"), 204);
  const json::object running = settled(id, "running", false);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(running, "agent"), core->token());
  std::string shown;
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(screen_shows(screen, shown, "Request cancelled.")) << shown;
  ASSERT_EQ(input(id, "Say hi"), 204);
  // (The box it draws again holds what was typed in the capture: the core
  // empties it before typing.)
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Say hi");
}

// A message whose Enter Gemini took as a new line (it handled the paste and
// the Enter together, as it does when busy) stands in its box: the core
// takes the new line back out and submits it again; it is never told
// "Finished" while it stands there.
class GeminiNewLineTest : public ScreenScriptTest {
 protected:
  GeminiNewLineTest()
      : ScreenScriptTest("segment:gemini/newline-retyped/01;newline-shows:gemini/newline-retyped/02;wait:{tmp}/go;"
                         "submit;segment:gemini/newline-retyped/03;wait:{tmp}/answer;segment:gemini/newline-retyped/04;"
                         "submit") {}
};

TEST_F(GeminiNewLineTest, AMessageLeftInTheBoxIsSubmittedAgain) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  EventStream events(*core);
  // Gemini reads nothing until `go`: the paste and the Enter come to it in
  // one read.
  ASSERT_EQ(input(id, "Say hi"), 204);
  write_file(tmp / "go", "");
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
  ASSERT_EQ(records("newline").size(), 1u) << "the Enter was no new line: nothing tested\n"
                                           << read_file(tmp / "agents.log");
  const auto before = attentions_until(events, id, "running");
  EXPECT_TRUE(before.empty()) << text_of(before.front(), "body");
  write_file(tmp / "answer", "");
  settled(id, "idle", false);
  const auto told = told_once_before_rename(events, id, "answered");
  ASSERT_EQ(told.size(), 1u) << core->log();
  EXPECT_EQ(text_of(told[0], "kind"), "finished");
  EXPECT_EQ(records("input").size(), 1u);
}

// Codex's sign-in: each screen that asks something new is told once, and
// keys that only move through one of them tell nothing.
class CodexSignInTest : public ScreenScriptTest {
 protected:
  CodexSignInTest()
      : ScreenScriptTest(
            "segment:codex/sign-in/01;key:enter;segment:codex/sign-in/02;key:enter;segment:codex/sign-in/03;"
            "key:enter;segment:codex/sign-in/04;key:enter;segment:codex/sign-in/05;key:enter;segment:codex/sign-in/06;"
            "key:enter;segment:codex/sign-in/07;key:enter;segment:codex/sign-in/08;key:enter;"
            "segment:codex/sign-in/09;key:enter;segment:codex/sign-in/10;submit") {}
};

TEST_F(CodexSignInTest, EachSignInScreenIsToldOnce) {
  EventStream events(*core);
  const std::string id = start("codex");
  auto waiting = status_is(id, "waiting_for_input");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  // After each Enter the fake draws the next screen. A screen that asks
  // something new is told (waited for before the next key); one that only
  // moves through the same question (04 to 06, 09) tells nothing.
  const bool asks_anew[] = {true, true, false, false, false, true, true, false, false};
  std::size_t told = 0;
  auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "body"), kSignIn);
  ++told;
  for (std::size_t key = 0; key < std::size(asks_anew); ++key) {
    screen.send_text("\r");
    ASSERT_TRUE(eventually([&] { return records("key").size() == key + 1; })) << read_file(tmp / "agents.log");
    if (!asks_anew[key]) continue;
    auto next = next_attention(events, id);
    ASSERT_TRUE(next) << "screen " << key + 2 << " was not told\n" << core->log();
    EXPECT_EQ(text_of(*next, "body"), kSignIn);
    ++told;
  }
  EXPECT_EQ(told, 5u);
  const auto more = attentions_until(events, id, "idle");
  EXPECT_TRUE(more.empty()) << text_of(more.front(), "body");
}

// A resumed Codex at its prompt, with the banner of an earlier failed turn
// above it, waits for the user: idle, nothing to tell.
class CodexResumedTest : public ScreenScriptTest {
 protected:
  CodexResumedTest() : ScreenScriptTest("segment:codex/resumed/01;segment:codex/resumed/02;submit") {}
};

TEST_F(CodexResumedTest, AResumedPromptIsIdle) {
  EventStream events(*core);
  const std::string id = start("codex");
  const auto told = attentions_until(events, id, "idle");
  EXPECT_TRUE(told.empty()) << text_of(told.front(), "body");
  EXPECT_FALSE(session(id).contains("last_error") && !session(id).at("last_error").is_null());
}

// Claude that cannot reach its service quits at once: its own reason is
// the session's error, told as an error, and an interrupt to it answers as
// input does.
class ClaudeExitTest : public ScreenScriptTest {
 protected:
  ClaudeExitTest() : ScreenScriptTest("segment:claude/exit-offline/01;exit:claude/exit-offline") {}
};

TEST_F(ClaudeExitTest, AnExitWithAnErrorOnScreenSaysWhy) {
  EventStream events(*core);
  const std::string id = start("claude-code");
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "kind"), "error");
  const std::string why =
      "The agent exited (code 1): Unable to connect to Anthropic services: Failed to connect to api.anthropic.com: "
      "ENOTFOUND";
  EXPECT_EQ(text_of(*told, "body"), why);
  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "last_error"), why);
  for (const char* path : {"/interrupt"}) {
    auto r = api->post_empty("/api/v1/sessions/" + id + path);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("the agent is not running; resume it first"), std::string::npos) << r.body;
  }
}


// ---- Turns as the programs have them ------------------------------------------------

const std::string kFinished = "Finished \u2014 ready for review.";
const std::string kAsks = "The agent is asking you something. Answer in the terminal.";

// A resumed Codex whose last turn failed keeps that turn's banner above its
// box until the next message is drawn below it: the banner is no new error,
// and the turn ends with one "Finished".
class CodexResumedFailedTest : public ScreenScriptTest {
 protected:
  CodexResumedFailedTest()
      : ScreenScriptTest("segment:codex/resume-failed/01;segment:codex/resume-failed/02;submit;"
                         "segment:codex/resume-failed/03;sleep:0.3;segment:codex/resume-failed/04;sleep:0.3;"
                         "segment:codex/resume-failed/05;notify:Hi;segment:codex/resume-failed/06;submit") {}
};

TEST_F(CodexResumedFailedTest, TheEarlierBannerIsNoNewError) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 1; })) << read_file(tmp / "agents.log");
  settled(id, "idle", false);
  const auto told = told_once_before_rename(events, id, "Done");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "body"), kFinished);
}

// Codex asks what to do with its task while it works. Input would answer the
// dialog: refused, nothing typed. An interrupt cancels just the dialog with
// Codex's own key ("esc back"); a turn end its notify program reports while
// the dialog is up is not the session's: it keeps waiting, with no
// "Finished".
class CodexDialogTest : public ScreenScriptTest {
 protected:
  CodexDialogTest()
      : ScreenScriptTest("segment:codex/ctrl-c-task-dialog/01;segment:codex/ctrl-c-task-dialog/02;submit;"
                         "segment:codex/ctrl-c-task-dialog/03;segment:codex/ctrl-c-task-dialog/04;notify:Hi;"
                         "key:esc;submit") {}
};

TEST_F(CodexDialogTest, ADialogIsAnsweredInTheTerminalOnly) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "Say hi"), 204);
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input");
  EXPECT_EQ(text_of(*asked, "body"), kAsks);
  status_is(id, "waiting_for_input");
  // Its notify program reported the turn's end while the dialog is up.
  ASSERT_TRUE(eventually([&] { return !records("notify").empty(); })) << read_file(tmp / "agents.log");
  auto more = told_before_rename(events, id, "Dialog up");
  EXPECT_TRUE(more.empty()) << kinds(more);
  EXPECT_EQ(text_of(session(id), "status"), "waiting_for_input");

  auto typed = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"yes please, and say hi"})");
  EXPECT_EQ(typed.status, 409) << typed.body;
  EXPECT_EQ(typed.title(), kAsking);
  auto stopped = api->post_empty("/api/v1/sessions/" + id + "/interrupt");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  ASSERT_TRUE(eventually([&] { return !records("key").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("key")[0], "key"), "esc");
  // The dialog read every key that came before its Esc.
  EXPECT_TRUE(records("typed").empty()) << "the refused input was typed\n" << read_file(tmp / "agents.log");
  EXPECT_EQ(records("input").size(), 1u) << "the refused input was typed";
}

// OpenCode asks for a second Esc before it stops a turn: one interrupt
// presses it twice, the second once the screen showed the first, and the
// stopped turn ends idle without a "Finished".
class OpenCodeInterruptTest : public ScreenScriptTest {
 protected:
  OpenCodeInterruptTest()
      : ScreenScriptTest("segment:opencode/working/01;submit;segment:opencode/working/02;segment:opencode/working/03;"
                         "key:esc;segment:opencode/working/04;key:esc;segment:opencode/working/05;submit") {}
};

TEST_F(OpenCodeInterruptTest, OneInterruptStopsTheTurn) {
  const std::string id = start("opencode");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  settled(id, "running", false);
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  const auto told = attentions_until(events, id, "idle");
  EXPECT_TRUE(told.empty()) << kinds(told);
  EXPECT_EQ(records("key").size(), 2u) << read_file(tmp / "agents.log");
}

// Gemini and OpenCode report no turns: a turn that comes from work to the
// prompt is told as a hook agent's is, once, and their start is not.
struct ScreenTurn {
  const char* agent;
  const char* script;  // the turn ends once the file "end" exists
};

void PrintTo(const ScreenTurn& t, std::ostream* out) { *out << t.agent; }

class ScreenTurnTest : public ScreenScriptTest, public ::testing::WithParamInterface<ScreenTurn> {
 protected:
  ScreenTurnTest() : ScreenScriptTest("") {}
  CoreOptions core_options() override {
    CoreOptions options = ScreenScriptTest::core_options();
    std::string script = GetParam().script;
    script.replace(script.find("END"), 3, (tmp / "end").string());
    options.env.emplace_back("FAKE_AGENT_SCRIPT", script);
    return options;
  }
};

TEST_P(ScreenTurnTest, ATurnThatEndsAtThePromptIsToldOnce) {
  EventStream events(*core);
  const std::string id = start(GetParam().agent);
  const auto at_start = attentions_until(events, id, "idle");
  EXPECT_TRUE(at_start.empty()) << kinds(at_start);
  ASSERT_EQ(input(id, "Say hi"), 204);
  settled(id, "running", false);
  write_file(tmp / "end", "");
  settled(id, "idle", false);
  const auto told = told_once_before_rename(events, id, "Turn over");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "kind"), "finished");
  EXPECT_EQ(text_of(told[0], "body"), kFinished);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ScreenTurnTest,
    ::testing::Values(ScreenTurn{"gemini",
                                 "segment:gemini/working/01;submit;segment:gemini/working/02;wait:END;"
                                 "segment:gemini/working/04;submit"},
                      ScreenTurn{"opencode",
                                 "segment:opencode/working/01;submit;segment:opencode/working/02;wait:END;"
                                 "segment:opencode/working/05;submit"}),
    [](const ::testing::TestParamInfo<ScreenTurn>& info) { return std::string(info.param.agent); });

// Codex at work on a first message when a second one is sent: the script
// says what it makes of the second.
class CodexSecondMessageTest : public ScreenScriptTest {
 protected:
  explicit CodexSecondMessageTest(const std::string& then)
      : ScreenScriptTest("segment:codex/working/01;segment:codex/working/02;submit;segment:codex/working/03;submit;" +
                         then) {}

  // The session's id once the second message went in and the first end
  // Codex reported was applied (its notify program returns only then).
  std::string second_message_sent() {
    const std::string id = start("codex");
    settled(id, "idle", false);
    EXPECT_EQ(input(id, "Say hi"), 204);
    settled(id, "running", false);
    EXPECT_EQ(input(id, "and then say bye"), 204);
    EXPECT_TRUE(eventually([&] { return records("notify").size() == 1; })) << read_file(tmp / "agents.log");
    return id;
  }
};

// A message sent while Codex works waits in its queue: the first turn's end
// is not the session's, which works on until the queued message's turn
// ends, told once then.
class CodexQueuedTest : public CodexSecondMessageTest {
 protected:
  CodexQueuedTest()
      : CodexSecondMessageTest(
            "notify-queued:First;segment:codex/working/04;wait:{tmp}/end;notify:Second;segment:codex/working/05;"
            "submit") {}
};

TEST_F(CodexQueuedTest, AQueuedMessageKeepsTheSessionWorking) {
  EventStream events(*core);
  const std::string id = second_message_sent();
  const auto between = told_before_rename(events, id, "Queued");
  EXPECT_TRUE(between.empty()) << kinds(between);
  EXPECT_EQ(text_of(session(id), "status"), "running");
  write_file(tmp / "end", "");
  ASSERT_TRUE(eventually([&] { return records("notify").size() == 2; })) << read_file(tmp / "agents.log");
  settled(id, "idle", false);
  const auto told = told_once_before_rename(events, id, "Done");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "body"), kFinished);
}

// Codex hands a message sent while it works to the turn under way, and
// reports that turn's end naming it last among the turn's messages
// (captured: testing/agent-output/codex-0.163.0-while-working-notify-2.json):
// no turn of its own is to come, and the end is told at once. An interrupt
// right after it finds the turn told, not one still to stop.
class CodexTakesTheQueuedMessageTest : public CodexSecondMessageTest {
 protected:
  CodexTakesTheQueuedMessageTest()
      : CodexSecondMessageTest("notify-taken:Hi and bye;segment:codex/working/05;submit") {}
};

TEST_F(CodexTakesTheQueuedMessageTest, ItsEndIsToldAtTheNotify) {
  EventStream events(*core);
  const std::string id = second_message_sent();
  EXPECT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  settled(id, "idle", false);
  const auto told = told_before_rename(events, id, "Done");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "body"), kFinished);
}

// Gemini takes a message sent while it works into its queue and runs it
// once its turn ends: the prompt drawn between the two turns is not the
// session's turn end, which comes once, after the queued message's turn.
class GeminiQueuedTest : public ScreenScriptTest {
 protected:
  GeminiQueuedTest() : ScreenScriptTest("") {}
  CoreOptions core_options() override {
    CoreOptions options = ScreenScriptTest::core_options();
    options.env.emplace_back("FAKE_AGENT_SCRIPT",
                             "segment:gemini/working/01;submit;segment:gemini/working/02;submit;wait:" +
                                 (tmp / "first").string() +
                                 ";segment:gemini/working/04;sleep:0.5;print:\\x1b[2J\\x1b[H;segment:gemini/working/01;"
                                 "segment:gemini/working/02;print:\\x1b]0\\x3bsecond turn\\x07;wait:" +
                                 (tmp / "second").string() + ";segment:gemini/working/04;submit");
    return options;
  }
};

TEST_F(GeminiQueuedTest, AQueuedMessageKeepsTheSessionWorking) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  const json::object working = settled(id, "running", false);
  ASSERT_EQ(input(id, "and then say bye"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EventStream events(*core);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(working, "agent"), core->token());
  std::string shown;
  write_file(tmp / "first", "");
  // The queued turn works (the watch read the prompt between the turns
  // half a second before).
  ASSERT_TRUE(screen_shows(screen, shown, "second turn")) << shown;
  ASSERT_EQ(api->put("/api/v1/sessions/" + id + "/title", R"({"title":"Between"})").status, 200);
  std::vector<std::string> statuses;
  events.until("session_updated", [&](const json::object& e) {
    const json::object& s = updated_session(e);
    if (text_of(s, "id") != id) return false;
    statuses.push_back(text_of(s, "status"));
    return text_of(s, "title") == "Between";
  });
  ASSERT_FALSE(statuses.empty());
  for (const auto& status : statuses) EXPECT_EQ(status, "running");
  write_file(tmp / "second", "");
  settled(id, "idle", false);
  const auto told = told_once_before_rename(events, id, "Done");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "body"), kFinished);
}

// A turn over before the watch looks (the answer drawn right after the
// message, no work seen) is still told once, as the prompt stands.
class FastTurnTest : public ScreenScriptTest, public ::testing::WithParamInterface<ScreenTurn> {
 protected:
  FastTurnTest() : ScreenScriptTest(GetParam().script) {}
};

TEST_P(FastTurnTest, ATurnNoLookSawAtWorkIsToldOnce) {
  EventStream events(*core);
  const std::string id = start(GetParam().agent);
  const auto at_start = attentions_until(events, id, "idle");
  EXPECT_TRUE(at_start.empty()) << kinds(at_start);
  ASSERT_EQ(input(id, "Say hi"), 204);
  auto told = next_attention(events, id);
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "kind"), "finished");
  EXPECT_EQ(text_of(*told, "body"), kFinished);
  settled(id, "idle", false);
  const auto more = told_before_rename(events, id, "Turn over");
  EXPECT_TRUE(more.empty()) << kinds(more);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FastTurnTest,
    // The turn's segments are printed at once: a look comes after them all.
    ::testing::Values(ScreenTurn{"gemini",
                                 "segment:gemini/answer/01;submit;segment:gemini/answer/02;segment:gemini/answer/03;"
                                 "segment:gemini/answer/04;submit"},
                      ScreenTurn{"opencode",
                                 "segment:opencode/answer/01;submit;segment:opencode/answer/02;"
                                 "segment:opencode/answer/03;submit"}),
    [](const ::testing::TestParamInfo<ScreenTurn>& info) { return std::string(info.param.agent); });

// A failure's banner is told once, whole, whichever program draws it: one
// redrawn cut short a moment later (the end of its row cleared) tells
// nothing more.
struct BannerCase {
  const char* agent;
  const char* script;
};

void PrintTo(const BannerCase& c, std::ostream* out) { *out << c.agent; }

class BannerRedrawnTest : public ScreenScriptTest, public ::testing::WithParamInterface<BannerCase> {
 protected:
  BannerRedrawnTest() : ScreenScriptTest(GetParam().script) {}
};

TEST_P(BannerRedrawnTest, TheFailureIsToldOnceWhole) {
  const std::string id = start(GetParam().agent);
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "Say hi"), 204);
  // After the cut, the program asks something: whatever the banner told
  // came before that question's notice.
  std::vector<json::object> told;
  const auto seen = events.until("session_attention", [&](const json::object& e) {
    if (text_of(e.at("data"), "session_id") != id) return false;
    told.push_back(e.at("data").as_object());
    return text_of(e.at("data"), "kind") == "needs_input";
  });
  ASSERT_FALSE(seen.empty()) << core->log();
  ASSERT_EQ(told.size(), 2u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "kind"), "error");
  EXPECT_NE(text_of(told[0], "body").find("Incorrect API key provided."), std::string::npos) << text_of(told[0], "body");
}

// (The question after the cut comes once the watch had time to read the cut
// screen, which the watch before this change told as a second failure.)
INSTANTIATE_TEST_SUITE_P(
    Programs, BannerRedrawnTest,
    ::testing::Values(BannerCase{"codex",
                                 "segment:codex/failed-401/01;segment:codex/failed-401/02;submit;"
                                 "segment:codex/failed-401/03;sleep:0.3;print:\\x1b[9\\x3b40H\\x1b[K;"
                                 "sleep:0.8;segment:codex/approval/03;submit"},
                      BannerCase{"claude-code",
                                 "segment:claude/failed-401/01;submit;segment:claude/failed-401/02;"
                                 "segment:claude/failed-401/03;sleep:0.3;print:\\x1b[12\\x3b30H\\x1b[K;"
                                 "sleep:0.8;segment:claude/permission-allow/02;submit"}),
    [](const ::testing::TestParamInfo<BannerCase>& info) {
      std::string name = info.param.agent;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// A Codex whose screens its reader does not know (another version): judged
// by quiet time instead of holding its status, a message is typed at once,
// and the core says once for that version that it does not know the screen.
class CodexUnknownScreenTest : public ScreenScriptTest {
 protected:
  CodexUnknownScreenTest() : ScreenScriptTest("print:Codex of another day\r\n\r\n  >> Ask away\r\n;keys") {}
};

TEST_F(CodexUnknownScreenTest, AnUnknownScreenIsJudgedByQuietTime) {
  const std::string first = start("codex");
  settled(first, "idle", false);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(input(first, "Say hi"), 204);
  // A message to a loading screen waits up to 5 s; this one waits for nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
  settled(first, "idle", false);

  const auto second = create_session(
      json::serialize(json::object{{"project_id", project_}, {"agent", "codex"}, {"mode", "terminal"}}));
  settled(text_of(second, "id"), "idle", false);
  const std::string log = core->log();
  const std::string line = "the agent's screen is not one its reader recognises";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// What an agent that exits with an error printed last is the reason told:
// the rest of its output, which follows its exit by a moment, included; what
// it printed before its last prompt, or long before its end, is its work.
struct ExitCase {
  const char* name;
  const char* prompt_regex;  // empty: none
  const char* cmd;
  const char* error;  // the session's last error
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExitErrorTest : public AgentProgramTest, public ::testing::WithParamInterface<ExitCase> {
 protected:
  ExitErrorTest() : AgentProgramTest("") {}
};

TEST_P(ExitErrorTest, TheErrorIsWhatTheAgentPrintedLast) {
  const ExitCase& c = GetParam();
  std::string toml = "[agents.custom]\ncmd = '" + std::string(c.cmd) + "'\n";
  if (*c.prompt_regex) toml += "prompt_regex = '" + std::string(c.prompt_regex) + "'\n";
  auto project = add_project("repo", {{"kelvo.toml", toml}});
  const std::string trust = "/api/v1/projects/" + text_of(project, "id") + "/config/trust";
  const std::string hash = text_of(api->get(trust).json(), "hash");
  ASSERT_EQ(api->post(trust, json::serialize(json::object{{"hash", hash}})).status, 200);
  EventStream events(*core);
  const std::string id = terminal_session(text_of(project, "id"), "custom");
  std::optional<json::object> told;
  while ((told = next_attention(events, id)) && text_of(*told, "kind") == "needs_input") {
  }
  ASSERT_TRUE(told) << core->log();
  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "last_error"), c.error);
  if (std::string(c.error).find("): ") != std::string::npos) {
    EXPECT_EQ(text_of(*told, "kind"), "error");
    EXPECT_EQ(text_of(*told, "body"), c.error);
  } else {
    EXPECT_EQ(text_of(*told, "kind"), "finished");
    EXPECT_EQ(text_of(*told, "body"), "The agent stopped.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitErrorTest,
    ::testing::Values(
        ExitCase{"late", "",
                 // The error comes once the agent is gone (a child it left
                 // prints it), not after a time a loaded machine may stretch.
                 "printf \"Starting\\n\"; (trap \"\" HUP; while kill -0 $$ 2>/dev/null; do sleep 0.02; done; "
                 "echo \"Error: cannot reach the model server\") & sleep 0.1; exit 3",
                 "The agent exited (code 3): Error: cannot reach the model server"},
        ExitCase{"after_prompt", "(?m)^> ?$",
                 "printf \"I fixed the error in the parser.\\n> \"; sleep 0.3; printf \"quit\\nfatal: model not "
                 "found\\n\"; exit 2",
                 "The agent exited (code 2): fatal: model not found"},
        ExitCase{"before_prompt", "(?m)^> ?$", "printf \"I fixed the error in the parser.\\n> \"; sleep 0.3; exit 1",
                 "The agent exited (code 1). Resume to continue."},
        ExitCase{"long_before", "",
                 "printf \"error: none left\\none\\ntwo\\nthree\\nfour\\nfive\\n\"; sleep 0.3; exit 4",
                 "The agent exited (code 4): five"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });
// ---- Claude Code's real turns, replayed with the hooks it called ---------------------

// Claude's "Do you want to proceed?" is a question from the moment it is
// drawn, told once: its own notification of it, seconds later, tells
// nothing new.
class ClaudePermissionTest : public ClaudeTurnTest {
 protected:
  ClaudePermissionTest()
      : ClaudeTurnTest("segment:claude/permission-allow/01;submit;hook:claude/permission-allow/2;"
                       "segment:claude/permission-allow/02;wait:notify;hook:claude/permission-allow/3;"
                       "segment:claude/permission-allow/03;hook:claude/permission-allow/4;submit") {}
};

TEST_F(ClaudePermissionTest, ThePermissionDialogIsToldOnceWhenDrawn) {
  EventStream events(*core);
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd:touch made.txt] go"), 204);
  // Before its notification hook: the screen alone says it asks.
  auto told = attentions_until(events, id, "waiting_for_input");
  go_on(id, "notify");
  hook_ran("Notification");
  const auto after = attentions_until(events, id, "idle");
  told.insert(told.end(), after.begin(), after.end());
  std::vector<std::string> asked;
  for (const auto& t : told) {
    if (text_of(t, "kind") == "needs_input") asked.push_back(text_of(t, "body"));
  }
  EXPECT_EQ(asked, std::vector<std::string>{"The agent is asking you something. Answer in the terminal."});
}

// The same notification, come after the user answered the dialog (it comes
// seconds after the dialog, the answer may come at once): the dialog it
// tells of is gone, and the session works on; nothing more is told than
// the turn's end.
class ClaudeLateNoticeTest : public ClaudeTurnTest {
 protected:
  ClaudeLateNoticeTest()
      : ClaudeTurnTest("segment:claude/permission-allow/01;submit;hook:claude/permission-allow/2;"
                       "segment:claude/permission-allow/02;key:enter;segment:claude/permission-allow/03;"
                       "wait:notify;hook:claude/permission-allow/3;wait:stop;hook:claude/permission-allow/4;submit") {}
};

TEST_F(ClaudeLateNoticeTest, ANoticeAfterTheDialogWasAnsweredAsksNothing) {
  EventStream events(*core);
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd:touch made.txt] go"), 204);
  auto told = attentions_until(events, id, "waiting_for_input");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  screen.send_text("\r");
  ASSERT_TRUE(eventually([&] { return text_of(session(id), "status") != "waiting_for_input"; })) << "answered";
  go_on(id, "notify");
  hook_ran("Notification");
  EXPECT_NE(text_of(session(id), "status"), "waiting_for_input") << "the notice made the session wait for a dialog gone";
  go_on(id, "stop");
  hook_ran("Stop");
  for (auto& more : told_before_rename(events, id, "after the stop")) told.push_back(std::move(more));
  ASSERT_EQ(told.size(), 2u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "kind"), "needs_input") << "the dialog, once";
  EXPECT_EQ(text_of(told[1], "kind"), "finished");
}

// One 529 failure, as each version shows it: the newer two draw a banner
// ("∷ API Error" or "● API Error", over a box whose hint says "Resend your
// message to try again"), the oldest an answer block the screen cannot
// tell from one quoting a failure; all of them call StopFailure. The
// failure is told once, whole, by whichever comes first, and neither the
// box's hint, the later hook nor the prompt after it changes the error.
// Its reminder a minute later asks nothing and keeps the failure.
struct FailureCase {
  const char* folder;
  bool screen_tells;  // the screen shows the failure before the hook
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.folder; }

class ClaudeFailureTest : public ClaudeTurnTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  ClaudeFailureTest() : ClaudeTurnTest(script(GetParam().folder)) {}

  static std::string script(const std::string& f) {
    const std::string c = f + "/failed-529/";
    return "segment:" + c + "01;submit;hook:" + c + "2;segment:" + c + "02;segment:" + c + "03;wait:failed;hook:" + c +
           "3;wait:remind;hook:claude/idle-reminder/4;submit";
  }
  // Up to the hook's report of the failure, which comes once the screen's
  // (if any) was acted on.
  void fail(const std::string& id) {
    ASSERT_EQ(input(id, "Say hi [fail:529]"), 204);
    if (GetParam().screen_tells) {
      EXPECT_EQ(text_of(settled(id, "idle", true), "last_error"), banner_);
    } else {
      status_is(id, "running");
    }
    go_on(id, "failed");
    hook_ran("StopFailure");
    EXPECT_EQ(text_of(settled(id, "idle", true), "last_error"), banner_);
  }

  const std::string banner_ =
      "API Error: Repeated 529 Overloaded errors. The API is at capacity \u2014 this is usually temporary. Try again "
      "in a moment. If it persists, check your inference gateway (127.0.0.1:40500).";
};

TEST_P(ClaudeFailureTest, OneFailureIsToldOnceWhole) {
  EventStream events(*core);
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  fail(id);
  // The reminder, once the failure was told by both.
  go_on(id, "remind");
  hook_ran("Notification");
  std::vector<std::string> errors;
  for (const auto& t : told_once_before_rename(events, id, "after the reminder")) {
    EXPECT_EQ(text_of(t, "kind"), "error") << text_of(t, "body");
    errors.push_back(text_of(t, "body"));
  }
  EXPECT_EQ(errors, std::vector<std::string>{banner_});
  EXPECT_EQ(text_of(session(id), "last_error"), banner_);
}

TEST_P(ClaudeFailureTest, TheIdleReminderChangesNothing) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  fail(id);
  EventStream events(*core);
  go_on(id, "remind");
  hook_ran("Notification");
  for (const auto& t : told_before_rename(events, id, "after the reminder")) {
    ADD_FAILURE() << text_of(t, "kind") << ": " << text_of(t, "body");
  }
  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "status"), "idle");
  EXPECT_EQ(text_of(after, "last_error"), banner_);
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeFailureTest,
                         ::testing::Values(FailureCase{"claude", true}, FailureCase{"claude@2.1.332", true},
                                           FailureCase{"claude@2.1.312", false}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           std::string name = info.param.folder;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A turn stopped before any answer: Claude puts the stopped message back
// in its box and calls no hook for that turn. The next message must reach
// it alone (the box cleared first), and each later turn, ended by its Stop
// hook, is told finished with its checkpoint.
class ClaudeStoppedTest : public ClaudeTurnTest, public ::testing::WithParamInterface<const char*> {
 protected:
  ClaudeStoppedTest() : ClaudeTurnTest(script(GetParam())) {}

  static std::string script(const std::string& f) {
    const std::string c = f + "/stopped-then-message/";
    const auto seg = [&](const char* n) { return "segment:" + c + n + ";"; };
    const auto hook = [&](const char* n) { return "hook:" + c + n + ";"; };
    return seg("01") + "submit;" + hook("2") + seg("02") + "key:esc;" + seg("03") + "key:ctrl-c;" + seg("04") +
           "submit;" + hook("3") + seg("05") + "wait:first;" + hook("4") + "submit;" + hook("5") + seg("06") +
           "wait:second;" + hook("6") + "submit";
  }

  // A message's turn, which changes a file before its Stop: told finished,
  // with one more checkpoint.
  void turn(EventStream& events, const std::string& id, const std::string& text, const std::string& file,
            std::size_t checkpoints) {
    ASSERT_EQ(input(id, text), 204);
    status_is(id, "running");
    go_on(id, file);
    auto told = next_attention(events, id);
    ASSERT_TRUE(told) << "nothing told of \"" << text << "\"\n" << core->log();
    EXPECT_EQ(text_of(*told, "kind"), "finished");
    EXPECT_EQ(text_of(*told, "body"), kFinished);
    ASSERT_TRUE(eventually([&] {
      return api->get("/api/v1/sessions/" + id + "/checkpoints").json().as_array().size() == checkpoints;
    })) << "no checkpoint for \"" << text << "\"";
    EXPECT_TRUE(session(id).at("last_error").is_null());
  }
};

TEST_P(ClaudeStoppedTest, TheNextMessageGoesAloneAndEveryLaterTurnIsFinished) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[hang] Say hi"), 204);
  status_is(id, "running");
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  settled(id, "idle", false);
  EventStream events(*core);
  turn(events, id, "Say hi", "first", 1);
  turn(events, id, "Say hi again", "second", 2);
  std::vector<std::string> sent;
  for (const auto& r : records("input")) sent.push_back(text_of(r, "text"));
  EXPECT_EQ(sent, (std::vector<std::string>{"[hang] Say hi", "Say hi", "Say hi again"}));
  std::vector<std::string> keys;
  for (const auto& r : records("key")) keys.push_back(text_of(r, "key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"esc", "ctrl-c"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeStoppedTest,
                         ::testing::Values("claude", "claude@2.1.332", "claude@2.1.312"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A message sent while Claude works waits in its box, then in its queue:
// the session keeps running throughout, and the two turns, which end
// together, end with one notice.
class ClaudeQueuedTest : public ClaudeTurnTest {
 protected:
  ClaudeQueuedTest()
      : ClaudeTurnTest("segment:claude/queued/01;submit;hook:claude/queued/2;segment:claude/queued/02;submit;"
                       "segment:claude/queued/03;segment:claude/queued/04;hook:claude/queued/3;wait:end;"
                       "hook:claude/queued/4;segment:claude/queued/05;hook:claude/queued/5;submit") {}
};

TEST_F(ClaudeQueuedTest, AQueuedMessageKeepsTheSessionRunningAndEndsOnce) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[slow:10] Say a lot"), 204);
  status_is(id, "running");
  ASSERT_EQ(input(id, "Say hi"), 204);
  hook_ran("UserPromptSubmit", 2);
  go_on(id, "end");
  hook_ran("Stop", 2);
  std::vector<std::string> statuses;
  int finished = 0;
  const auto seen = events.until("session_updated", [&](const json::object& e) {
    return text_of(updated_session(e), "id") == id && text_of(updated_session(e), "status") == "idle";
  });
  ASSERT_FALSE(seen.empty());
  for (const auto& e : seen) {
    if (text_of(e, "type") == "session_updated" && text_of(updated_session(e), "id") == id) {
      statuses.push_back(text_of(updated_session(e), "status"));
    }
  }
  // Up to its end, nothing but running.
  statuses.pop_back();
  for (const auto& st : statuses) EXPECT_EQ(st, "running");
  while (auto e = events.next(std::chrono::milliseconds(500))) {
    if (text_of(*e, "type") == "session_attention" && text_of(e->at("data"), "session_id") == id) {
      EXPECT_EQ(text_of(e->at("data"), "kind"), "finished");
      ++finished;
    }
  }
  for (const auto& e : seen) {
    if (text_of(e, "type") == "session_attention" && text_of(e.at("data"), "session_id") == id) ++finished;
  }
  EXPECT_EQ(finished, 1);
}

// ---- OpenCode's real turns, replayed ------------------------------------------------


// A terminal OpenCode playing captured screens.
class OpenCodeScreenTest : public ScreenScriptTest {
 protected:
  explicit OpenCodeScreenTest(std::string script) : ScreenScriptTest(std::move(script)) {}

  // Every event about the session so far: the session is renamed, and the
  // events are read up to that rename, which comes after all of them.
  std::vector<json::object> events_so_far(EventStream& events, const std::string& id) {
    const std::string title = "All told " + std::to_string(++renames_);
    EXPECT_EQ(api->put("/api/v1/sessions/" + id + "/title", json::serialize(json::object{{"title", title}})).status, 200);
    std::vector<json::object> about;
    const auto seen = events.until("session_updated", [&](const json::object& e) {
      const json::object& s = updated_session(e);
      return text_of(s, "id") == id && text_of(s, "title") == title;
    });
    EXPECT_FALSE(seen.empty()) << "the rename never came";
    for (const auto& e : seen) {
      if (is_about(e, id)) about.push_back(e);
    }
    return about;
  }
  // Every event about the session up to its next attention, and those that
  // came with it: a turn's end is told a moment after its status reads
  // idle, so a test that saw idle waits for the notice itself.
  std::vector<json::object> events_once_told(EventStream& events, const std::string& id) {
    std::vector<json::object> about;
    const auto seen = events.until("session_attention",
                                   [&](const json::object& e) { return text_of(e.at("data"), "session_id") == id; });
    EXPECT_FALSE(seen.empty()) << "nothing was told";
    for (const auto& e : seen) {
      if (is_about(e, id)) about.push_back(e);
    }
    for (auto& e : events_so_far(events, id)) about.push_back(std::move(e));
    return about;
  }
  static bool is_about(const json::object& e, const std::string& id) {
    const std::string type = text_of(e, "type");
    return (type == "session_attention" && text_of(e.at("data"), "session_id") == id) ||
           (type == "session_updated" && text_of(updated_session(e), "id") == id);
  }
  // Every attention the session got so far.
  std::vector<json::object> attentions_so_far(EventStream& events, const std::string& id) {
    std::vector<json::object> told;
    for (const auto& e : events_so_far(events, id)) {
      if (text_of(e, "type") == "session_attention") told.push_back(e.at("data").as_object());
    }
    return told;
  }

  int renames_ = 0;
};

// OpenCode asks before it runs a command: its permission dialog is told
// once as a question, and an interrupt rejects just the permission with
// its own key (one Esc), after which the turn ends at the prompt.
class OpenCodePermissionTest : public OpenCodeScreenTest {
 protected:
  OpenCodePermissionTest()
      : OpenCodeScreenTest("segment:opencode/permission-deny/01;submit;segment:opencode/permission-deny/02;key:esc;"
                         "segment:opencode/permission-deny/03;submit") {}
};

TEST_F(OpenCodePermissionTest, ThePermissionDialogIsToldOnce) {
  EventStream events(*core);
  const std::string id = start("opencode");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd] list the files"), 204);
  const json::object waiting = status_is(id, "waiting_for_input");
  // The question's notice comes a moment after the status.
  const auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input");
  EXPECT_EQ(text_of(*asked, "body"), kAsks);
  // Answered in the terminal: the turn ends at the prompt, with nothing
  // more told.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\x1b");
  settled(id, "idle", false);
  const auto more = attentions_so_far(events, id);
  EXPECT_TRUE(more.empty()) << kinds(more);
}

TEST_F(OpenCodePermissionTest, AnInterruptRejectsJustThePermission) {
  const std::string id = start("opencode");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[cmd] list the files"), 204);
  status_is(id, "waiting_for_input");
  // The question's notice comes a moment after the status.
  const auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input");
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  settled(id, "idle", false);
  // The turn the cancel ends is a stopped one: after the question's
  // notice, nothing is told.
  const auto told = told_before_rename(events, id, "Cancelled");
  EXPECT_TRUE(told.empty()) << kinds(told);
  // One Esc rejected the permission; a second would have reached the
  // prompt, which the next message finds.
  ASSERT_EQ(input(id, "after"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
}

// "Reject" chosen with the arrow keys, then Enter: the command is declined
// as with Esc, and the turn that asked ends stopped. OpenCode marks the
// option chosen by its colour alone.
class OpenCodeRejectChosenTest : public OpenCodeScreenTest, public ::testing::WithParamInterface<std::string> {
 protected:
  OpenCodeRejectChosenTest() : OpenCodeScreenTest(script(GetParam())) {}

  static std::string script(const std::string& program) {
    const std::string at = "segment:" + program + "/permission-reject/";
    return at + "01;submit;" + at + "02;key:right;key:right;" + at + "03;key:enter;" + at + "04;submit";
  }
};

TEST_P(OpenCodeRejectChosenTest, EndsTheTurnWithNothingMoreTold) {
  const std::string id = start("opencode");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[cmd] list the files"), 204);
  const json::object waiting = status_is(id, "waiting_for_input");
  const auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "kind"), "needs_input");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  const auto [told, declining_seen] = choose_then_enter(screen, events, id, "\x1b[C", 2, "Rejected");
  EXPECT_TRUE(told.empty()) << kinds(told);
  EXPECT_TRUE(declining_seen) << core->log();
  ASSERT_EQ(input(id, "after"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
}

INSTANTIATE_TEST_SUITE_P(Versions, OpenCodeRejectChosenTest, ::testing::Values("opencode", "opencode@1.18.33"), case_name);

// A turn stopped before the model said anything: for a moment the user's
// own message sits right above the turn's footer with no status row yet;
// that is no error. OpenCode asks for a second Esc before it stops.
class OpenCodeStoppedTurnTest : public OpenCodeScreenTest {
 protected:
  OpenCodeStoppedTurnTest()
      : OpenCodeScreenTest("segment:opencode/stopped-before-text/01;submit;segment:opencode/stopped-before-text/02;"
                         "sleep:1;segment:opencode/stopped-before-text/03;key:esc;"
                         "segment:opencode/stopped-before-text/04;key:esc;segment:opencode/stopped-before-text/05;"
                         "submit") {}
};

TEST_F(OpenCodeStoppedTurnTest, AStoppedTurnSetsNoError) {
  EventStream events(*core);
  const std::string id = start("opencode");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[hang] Say hi"), 204);
  const json::object running = settled(id, "running", false);
  // Stopped from the terminal, as the user does: Esc, and Esc again.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(running, "agent"), core->token());
  screen.send_text("\x1b");
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(session(id), "status"), "running") << "one Esc does not stop OpenCode";
  screen.send_text("\x1b");
  settled(id, "idle", false);
  for (const auto& a : attentions_so_far(events, id)) {
    EXPECT_NE(text_of(a, "kind"), "error") << text_of(a, "body");
  }
}

// One interrupt stops OpenCode's turn: it sends Esc, and Esc again once
// OpenCode asked for it.
TEST_F(OpenCodeStoppedTurnTest, OneInterruptStopsTheTurn) {
  const std::string id = start("opencode");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[hang] Say hi"), 204);
  settled(id, "running", false);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  settled(id, "idle", false);
  EXPECT_EQ(records("key").size(), 2u) << read_file(tmp / "agents.log");
  for (const auto& key : records("key")) EXPECT_EQ(text_of(key, "key"), "esc");
}

// Each OpenCode turn that ends at its prompt is told once as finished.
class OpenCodeFinishedTest : public OpenCodeScreenTest {
 protected:
  OpenCodeFinishedTest()
      : OpenCodeScreenTest("segment:opencode/answer/01;submit;segment:opencode/answer/02;sleep:1;"
                           "segment:opencode/answer/03;submit;segment:opencode/answer/04;sleep:1;"
                           "segment:opencode/answer/05;submit") {}
};

TEST_F(OpenCodeFinishedTest, EachTurnEndingAtThePromptIsToldOnce) {
  EventStream events(*core);
  const std::string id = start("opencode");
  settled(id, "idle", false);
  attentions_so_far(events, id);
  for (const char* message : {"[slow:3] Say hi", "[slow:3] Say hi again"}) {
    SCOPED_TRACE(message);
    ASSERT_EQ(input(id, message), 204);
    attentions_until(events, id, "running");
    settled(id, "idle", false);
    std::vector<json::object> told;
    for (const auto& e : events_once_told(events, id)) {
      if (text_of(e, "type") == "session_attention") told.push_back(e.at("data").as_object());
    }
    ASSERT_EQ(told.size(), 1u) << (told.empty() ? "none" : text_of(told.back(), "kind") + ": " + text_of(told.back(), "body"));
    EXPECT_EQ(text_of(told[0], "kind"), "finished") << text_of(told[0], "body");
  }
}

// A session started with a prompt: OpenCode's first screen shows the
// prompt in its box, and once it sent it, for a moment, the empty box with
// its placeholder, before its turn shows. Neither is a turn's end: the
// session runs until the turn it starts ends, told once.
class OpenCodePromptedTest : public OpenCodeScreenTest {
 protected:
  OpenCodePromptedTest()
      : OpenCodeScreenTest("segment:opencode/started-with-prompt/01;sleep:1;segment:opencode/started-with-prompt/02;"
                           "sleep:1;segment:opencode/started-with-prompt/03;sleep:1;"
                           "segment:opencode/started-with-prompt/04;submit") {}
};

TEST_F(OpenCodePromptedTest, TheFirstScreenWithThePromptIsNoTurnsEnd) {
  EventStream events(*core);
  auto created = create_session(json::serialize(json::object{
      {"project_id", text_of(add_project("repo"), "id")}, {"prompt", "Say hi"}, {"agent", "opencode"}, {"mode", "terminal"}}));
  const std::string id = text_of(created, "id");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); })) << read_file(tmp / "agents.log");
  const std::string agent = listed_agent(id);
  ASSERT_FALSE(agent.empty());
  // Its answer's last word is on screen: the turn has ended.
  Ws screen(core->port(), "/api/v1/ws/pty/" + agent, core->token());
  std::string shown;
  ASSERT_TRUE(screen_shows(screen, shown, "How can I help?")) << shown;
  settled(id, "idle", false);
  std::vector<std::string> statuses;
  std::vector<std::string> told;
  for (const auto& e : events_once_told(events, id)) {
    if (text_of(e, "type") == "session_attention") {
      told.push_back(text_of(e.at("data"), "kind"));
      continue;
    }
    const std::string status = text_of(updated_session(e), "status");
    if (status != "setting_up" && (statuses.empty() || statuses.back() != status)) statuses.push_back(status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "idle"}));
  EXPECT_EQ(told, std::vector<std::string>{"finished"});
}

// A message sent right after a prompted start, while OpenCode 1.18.25 shows
// its emptied box and then a blank screen before the prompt's turn (cut from
// a drive of the core, prompt-then-message): what is typed then is lost, so
// the message is either refused or goes in once the turn shows, never
// answered as sent and dropped.
class OpenCodePromptThenMessageTest : public OpenCodeScreenTest {
 protected:
  OpenCodePromptThenMessageTest()
      : OpenCodeScreenTest("segment:opencode@1.18.25/prompt-then-message/01;sleep:1;"
                           "segment:opencode@1.18.25/prompt-then-message/02;lose-keys;sleep:2;"
                           "segment:opencode@1.18.25/prompt-then-message/03;sleep:1;"
                           "segment:opencode@1.18.25/prompt-then-message/04;submit") {}
};

TEST_F(OpenCodePromptThenMessageTest, TheMessageIsNotAnsweredAsSentAndLost) {
  auto created = create_session(json::serialize(json::object{
      {"project_id", text_of(add_project("repo"), "id")}, {"prompt", "Say hi"}, {"agent", "opencode"}, {"mode", "terminal"}}));
  const std::string id = text_of(created, "id");
  const std::string agent = listed_agent(id);
  ASSERT_FALSE(agent.empty());
  Ws screen(core->port(), "/api/v1/ws/pty/" + agent, core->token());
  std::string shown;
  ASSERT_TRUE(screen_shows(screen, shown, "Ask anything")) << shown;
  const int sent = input(id, "Say hi again");
  if (sent != 204) {
    EXPECT_EQ(sent, 409);
    return;
  }
  ASSERT_TRUE(eventually([&] { return !records("input").empty(); })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi again");
}

// ---- Text Codex keeps in its box under a dialog ----

// A message typed while Codex runs a command, as its next approval comes
// up: the submit keys would answer the dialog, so the message is refused
// and no key reaches the dialog. Codex keeps the text in its box under the
// dialog and shows it again once the user answered: it is taken out then,
// before any message, and the next message goes out alone. The same for
// text found in the box (what a stopped turn put back) that the core was
// emptying as the dialog came up.
struct LeftUnderDialog {
  std::string folder;
  bool found;  // the text was in the box before the message, not the message's
};

class CodexLeftUnderDialogTest : public ScreenScriptTest, public ::testing::WithParamInterface<LeftUnderDialog> {
 protected:
  CodexLeftUnderDialogTest()
      : ScreenScriptTest(captured_script(
            GetParam().folder,
            GetParam().found
                ? "01;02;submit;03;key:enter;04;box:Say hi after the commands;05;stamp:typed;key:backspace;06;key:enter;07;"
                  "clear-box;08;submit;09"
                : "01;02;submit;03;key:enter;04;key:paste;06;key:enter;07;clear-box;08;submit;09")) {}
};

TEST_P(CodexLeftUnderDialogTest, TheTextIsTakenOutOnceTheDialogIsAnswered) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd] [cmd2:echo kelvo-cmd2] [slow:4] Run both"), 204);
  auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "kind"), "needs_input");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(status_is(id, "waiting_for_input"), "agent"),
            core->token());
  screen.send_text("\r");
  status_is(id, "running");
  // (The box drawn holding the text first, where it was found.)
  if (GetParam().found) {
    ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  }
  // The second approval comes up as the message's text goes in, or as the
  // box is emptied for it.
  auto refused = api->post("/api/v1/sessions/" + id + "/input",
                           json::serialize(json::object{{"text", GetParam().found ? "Say hello" : "Say hi after the commands"}}));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.title(), kAsking);
  auto second = next_attention(events, id);
  ASSERT_TRUE(second) << core->log();
  EXPECT_EQ(text_of(*second, "kind"), "needs_input");
  screen.send_text("\r");
  ASSERT_TRUE(eventually([&] { return !records("cleared").empty(); })) << read_file(tmp / "agents.log");
  // Nothing reached either dialog but the user's answers.
  EXPECT_TRUE(records("typed").empty()) << read_file(tmp / "agents.log");
  std::size_t answers = 0;
  for (const auto& key : records("key")) answers += text_of(key, "key") == "enter";
  EXPECT_EQ(answers, 2u) << read_file(tmp / "agents.log");
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Say hi");
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexLeftUnderDialogTest, ::testing::ValuesIn([] {
                           std::vector<LeftUnderDialog> cases;
                           for (const auto& folder : codex_versions("left-under-dialog")) {
                             cases.push_back({folder, false});
                             cases.push_back({folder, true});
                           }
                           return cases;
                         }()),
                         [](const ::testing::TestParamInfo<LeftUnderDialog>& info) {
                           std::string name = info.param.folder + (info.param.found ? "_found" : "_typed");
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });
// ---- A failure Claude draws without words the reader knows ------------------------

// A failed turn drawn in a form the reader does not know (a new mark before
// the banner's words; only the box's hint says the turn failed), made from
// the captured `failed-529`: told with the words of the StopFailure hook,
// which Claude calls as it draws the failure, or with plain words when no
// hook gives any; never with none.
struct WordlessCase {
  const char* name;
  bool hook;  // Claude calls StopFailure
  const char* told;
};

void PrintTo(const WordlessCase& c, std::ostream* out) { *out << c.name; }

class ClaudeWordlessFailureTest : public ClaudeTurnTest, public ::testing::WithParamInterface<WordlessCase> {
 protected:
  ClaudeWordlessFailureTest() : ClaudeTurnTest(script(GetParam().hook)) {}

  static std::string script(bool hook) {
    const std::string c = "claude/failed-unmarked/";
    return "segment:" + c + "01;submit;hook:" + c + "2;segment:" + c + "02;segment:" + c + "03;wait:failed;" +
           (hook ? "hook:" + c + "3;" : std::string()) + "wait:end";
  }
};

TEST_P(ClaudeWordlessFailureTest, TheFailureIsToldWithWords) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  // From here: the start's own running and idle are no sign of the turn's.
  EventStream events(*core);
  ASSERT_EQ(input(id, "Say hi [fail:529]"), 204);
  attentions_until(events, id, "running");
  // The screen's failure was read: the session stands at its prompt, with
  // nothing told yet while the words may still come.
  for (const auto& t : attentions_until(events, id, "idle")) {
    ADD_FAILURE() << "told before the words came: " << text_of(t, "kind") << ": " << text_of(t, "body");
  }
  go_on(id, "failed");
  if (GetParam().hook) hook_ran("StopFailure");
  std::vector<std::string> errors;
  for (const auto& t : told_once_before_rename(events, id, "after the failure")) {
    EXPECT_EQ(text_of(t, "kind"), "error");
    errors.push_back(text_of(t, "body"));
  }
  EXPECT_EQ(errors, std::vector<std::string>{GetParam().told});
  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "status"), "idle");
  EXPECT_EQ(text_of(after, "last_error"), GetParam().told);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeWordlessFailureTest,
    ::testing::Values(WordlessCase{"hook", true,
                                   "API Error: Repeated 529 Overloaded errors. The API is at capacity \u2014 this is "
                                   "usually temporary. Try again in a moment. If it persists, check your inference "
                                   "gateway (127.0.0.1:40500)."},
                      WordlessCase{"no_hook", false, "The agent's turn failed."}),
    [](const ::testing::TestParamInfo<WordlessCase>& info) { return std::string(info.param.name); });

// ---- Gemini: a message queued behind a turn the user stops ---------------------------

// Gemini runs the message queued behind a turn the user stops as a turn of
// its own, at once. Its screens after the Esc are printed together, as a
// turn over before the core looks: the session works on through it, and
// that turn's end is told once. The second message may go in as the
// first is taken, before Gemini draws its work (`before_work`: it stands at
// its prompt for half a second then): it is queued all the same.
struct GeminiQueuedStop {
  const char* folder;
  bool before_work = false;
};

void PrintTo(const GeminiQueuedStop& c, std::ostream* out) {
  *out << c.folder << (c.before_work ? " (second before the work)" : "");
}

class GeminiQueuedStopTest : public ScreenScriptTest, public ::testing::WithParamInterface<GeminiQueuedStop> {
 protected:
  GeminiQueuedStopTest() : ScreenScriptTest(script(GetParam().folder, GetParam().before_work)) {}

  // Before the work: held on the first message's turn as its first two
  // reads drew it (the message taken, the prompt empty), the rest drawn
  // once the second message went in; and the prompt Gemini draws between
  // the stopped turn and the queued one stands a while, as a loaded Gemini
  // leaves it (for a fifth of a second in the capture, which a look may
  // miss), so that a look reads it.
  static std::string script(const std::string& f, bool before_work) {
    const std::string streaming = before_work ? "part:" + f + "/02/0-2;submit;part:" + f + "/02/2-"
                                              : "segment:" + f + "/02;submit";
    std::string s = "segment:" + f + "/01;submit;" + streaming + ";segment:" + f + "/03;key:esc";
    for (const char* n : {"04", "05", "06", "07", "08", "09", "10"}) {
      s += ";segment:" + f + "/" + n;
      if (before_work && std::string_view(n) == "04") s += ";sleep:2";
    }
    return s + ";submit";
  }
};

TEST_P(GeminiQueuedStopTest, TheQueuedMessagesTurnIsToldAtItsEnd) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "First [slow:20]"), 204);
  if (GetParam().before_work) {
    ASSERT_TRUE(eventually([&] { return records("input").size() == 1; })) << read_file(tmp / "agents.log");
  } else {
    settled(id, "running", false);
  }
  ASSERT_EQ(input(id, "Second [slow:3]"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  std::string shown;
  ASSERT_TRUE(screen_shows(screen, shown, "Queued (press")) << shown;
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  // Up to the notice the session works: idle only as its turn ends.
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, kFinished));
  const auto more = told_before_rename(events, id, "After the queued turn");
  EXPECT_TRUE(more.empty()) << kinds(more);
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiQueuedStopTest,
                         ::testing::Values(GeminiQueuedStop{"gemini/queued-then-stop"},
                                           GeminiQueuedStop{"gemini@0.59.0/queued-then-stop"},
                                           GeminiQueuedStop{"gemini@0.53.0/queued-then-stop"},
                                           GeminiQueuedStop{"gemini@0.72.0/queued-then-stop"},
                                           GeminiQueuedStop{"gemini@0.56.0/queued-then-stop"},
                                           GeminiQueuedStop{"gemini@0.72.0/queued-then-stop", true},
                                           GeminiQueuedStop{"gemini@0.56.0/queued-then-stop", true}),
                         [](const ::testing::TestParamInfo<GeminiQueuedStop>& info) {
                           std::string name = info.param.folder;
                           name = name.substr(0, name.find('/'));
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return info.param.before_work ? name + "_SecondBeforeTheWork" : name;
                         });

// Gemini runs the message queued behind a turn right after that turn's
// end, with no prompt between (a drive of 0.72.0 showed it so): the work
// drawn under that message is its turn. The user stopping it stops the
// last turn there is, and nothing is told; no turn of a queued message is
// awaited. (The queued turn's frames are those of the capture, drawn there
// after a stop of the first turn; the reader weighs the work under the
// queued message alike either way.)
// Gemini 0.56.0 was seen drawing its prompt between the two turns, for a
// moment a look may catch (`prompt_between`: it stands a second here).
class GeminiQueuedTurnStoppedTest : public ScreenScriptTest, public ::testing::WithParamInterface<bool> {
 protected:
  GeminiQueuedTurnStoppedTest()
      : ScreenScriptTest(captured_script("gemini@0.72.0/queued-then-stop",
                                         std::string("01;submit;02;submit;03;") + (GetParam() ? "04;sleep:1;" : "") +
                                             "05;06;07;08;09;key:esc;04;submit")) {}
};

TEST_P(GeminiQueuedTurnStoppedTest, TheStopEndsItWithNothingTold) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "First [slow:20]"), 204);
  const json::object working = settled(id, "running", false);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(working, "agent"), core->token());
  std::string shown;
  // Sent once the first turn's work shows (the typing looks afresh): queued.
  ASSERT_TRUE(screen_shows(screen, shown, "Thinking")) << shown;
  ASSERT_EQ(input(id, "Second [slow:3]"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  // The queued message's answer streams (the interrupt looks afresh).
  ASSERT_TRUE(screen_shows(screen, shown, "word19")) << shown;
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  settled(id, "idle", false);
  const auto told = told_before_rename(events, id, "After the stop");
  EXPECT_TRUE(told.empty()) << kinds(told);
}

INSTANTIATE_TEST_SUITE_P(Between, GeminiQueuedTurnStoppedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "APromptBetween" : "StraightOn");
                         });

// The queued message's turn quick: Gemini draws the stop's note, that
// message's turn and its answer within a moment of the Esc, its prompt
// back before a look saw the prompt between the two turns. Its end is told
// as any turn's is, once its prompt stood, not a quiet time later.
class GeminiQueuedStopQuickTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiQueuedStopQuickTest()
      : ScreenScriptTest(captured_script(GetParam(),
                                         "01;submit;02;stamp:streaming;submit;03;key:esc;04;05;stamp:answered;submit")) {}

  // When the fake logged the stamp `name`, on the steady clock.
  std::optional<std::chrono::duration<double>> stamped(const std::string& name) {
    for (const auto& r : records("stamp")) {
      if (text_of(r, "name") == name) return std::chrono::duration<double>(r.at("monotonic").to_number<double>());
    }
    return std::nullopt;
  }
};

TEST_P(GeminiQueuedStopQuickTest, FinishedComesOnceTheAnswerIsDrawn) {
  // A turn's end is told once its prompt stood 1.5 s; a turn no look saw
  // at work, once the quiet time (4 s) passed. As much again as the first
  // is room for a loaded machine, short of the second.
  constexpr auto kToldWithin = std::chrono::seconds(3);
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "First [slow:20]"), 204);
  // The next message once the answer streams, as it was captured.
  ASSERT_TRUE(eventually([&] { return stamped("streaming").has_value(); })) << read_file(tmp / "agents.log");
  ASSERT_EQ(input(id, "Second"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  const auto told = next_attention(events, id);
  const auto told_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(told) << core->log();
  EXPECT_EQ(text_of(*told, "body"), kFinished);
  const auto answered = stamped("answered");
  ASSERT_TRUE(answered) << read_file(tmp / "agents.log");
  EXPECT_LT(told_at.time_since_epoch() - *answered, kToldWithin) << core->log();
  const auto more = told_before_rename(events, id, "After the queued turn");
  EXPECT_TRUE(more.empty()) << kinds(more);
}

INSTANTIATE_TEST_SUITE_P(Captured, GeminiQueuedStopQuickTest,
                         ::testing::Values("gemini@0.72.0/queued-then-stop-quick",
                                           "gemini@0.56.0/queued-then-stop-quick"),
                         case_name);

// Gemini 0.53.0 sends a failed message again with the next one, which then
// fails at once with the same words: that banner stands under the new
// message, and is that turn's failure, told as the first was.
class GeminiSameFailureTest : public ScreenScriptTest {
 protected:
  GeminiSameFailureTest()
      : ScreenScriptTest(
            "segment:gemini@0.53.0/failed-then-left/01;submit;segment:gemini@0.53.0/failed-then-left/02;submit;"
            "segment:gemini@0.53.0/failed-then-left/03;segment:gemini@0.53.0/failed-then-left/04;keys") {}
};

TEST_F(GeminiSameFailureTest, ANewTurnFailingWithTheLastBannersWordsIsTold) {
  EventStream events(*core);
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi [fail:400]"), 204);
  const auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "kind"), "error");
  ASSERT_EQ(input(id, "Again"), 204);
  const auto second = next_attention(events, id);
  ASSERT_TRUE(second) << "the new turn's failure was not told\n" << core->log();
  EXPECT_EQ(text_of(*second, "kind"), "error");
  EXPECT_EQ(text_of(*second, "body"), text_of(*first, "body"));
  const auto more = told_before_rename(events, id, "After the failures");
  EXPECT_TRUE(more.empty()) << kinds(more);
}

// A turn fails (a stream broken after some text), then "/exit" is sent as a
// message: Codex draws the command's menu between its banner and its box
// (read as the prompt, the command in the box), then the banner above
// "Shutting down..." until it quits. That banner is the failure told
// already: the exit is told, not the old failure a second time. (The fake
// draws the menu as the paste comes, and keeps the times Codex kept in the
// captures: "Shutting down..." stands a tenth to a quarter of a second, the
// program ends about half a second after its last screen.)
class CodexExitAfterFailureTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexExitAfterFailureTest()
      : ScreenScriptTest(captured_script(GetParam(), "01;02;submit;03;key:paste;04;submit;05;sleep:0.3;06;sleep:0.5;exit:" +
                                                      GetParam())) {}
};

TEST_P(CodexExitAfterFailureTest, TheOldFailureIsNotToldAgain) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[break:500] [slow:4] Tell me a story"), 204);
  const auto failed = next_attention(events, id);
  ASSERT_TRUE(failed) << core->log();
  EXPECT_EQ(text_of(*failed, "kind"), "error");
  EXPECT_TRUE(text_of(*failed, "body").starts_with("stream disconnected before completion")) << text_of(*failed, "body");
  settled(id, "idle", true);
  ASSERT_EQ(input(id, "/exit"), 204);
  const auto told = told_once_before_rename(events, id, "After the exit");
  ASSERT_EQ(told.size(), 1u) << kinds(told);
  EXPECT_EQ(text_of(told[0], "kind"), "finished");
  EXPECT_EQ(text_of(told[0], "body"), "The agent stopped.");
  ASSERT_EQ(records("input").size(), 2u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "/exit");
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexExitAfterFailureTest, ::testing::ValuesIn(codex_versions("failed-exit")),
                         case_name);

// A message typed while Codex streams an answer: the box holds it until
// its Enter (the newest version then shows its work only in the footer's
// hints). The session works on through it: idle only once the turn it was
// taken into ends, with one "Finished". (Codex draws the box holding the
// message again with each word it streams: the fake draws that screen over
// and over for most of a second, as a stream, before it reads the Enter.)
class CodexTypedWhileStreamingTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexTypedWhileStreamingTest() : ScreenScriptTest(captured_script(GetParam(), steps())) {}

  static std::string steps() {
    std::string s = "01;02;submit;03;key:paste;04";
    for (int i = 0; i < 30; ++i) s += ";sleep:0.02;04";
    return s + ";submit;05;notify:How can I help?;submit";
  }
};

TEST_P(CodexTypedWhileStreamingTest, TheSessionWorksOnUntilTheTurnEnds) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[slow:10] Tell me a long story"), 204);
  settled(id, "running", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "Say hi"), 204);
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, kFinished));
  ASSERT_EQ(records("input").size(), 2u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Say hi");
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexTypedWhileStreamingTest,
                         ::testing::ValuesIn(codex_versions("typed-while-streaming")), case_name);

// Codex runs its notify program a moment before it takes its working row
// off the screen: that work, still drawn, is the ended turn's. After the
// turn's "Finished" the session stays idle. (The fake draws the work once
// more after the notify and holds it, as Codex does, a few tenths of a
// second.)
class CodexWorkAfterNotifyTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexWorkAfterNotifyTest()
      : ScreenScriptTest(captured_script(
            GetParam(), "01;02;submit;03;notify:Hi;submit;04;notify:More;04;sleep:0.3;05;stamp:answered;submit")) {}
};

TEST_P(CodexWorkAfterNotifyTest, TheSessionStaysIdleAfterFinished) {
  EventStream events(*core);
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Say hi"), 204);
  const auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "body"), kFinished);
  ASSERT_EQ(input(id, "[slow:4] Tell me more"), 204);
  const auto second = next_attention(events, id);
  ASSERT_TRUE(second) << core->log();
  EXPECT_EQ(text_of(*second, "body"), kFinished);
  // The work drawn again after the notify is on screen, then the prompt.
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  const auto [statuses, told] = until_rename(events, id, "After the turn");
  for (const auto& again : told) ADD_FAILURE() << "told again: " << text_of(again, "body");
  for (const auto& status : statuses) EXPECT_EQ(status, "idle") << "read running after its turn was told finished";
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexWorkAfterNotifyTest, ::testing::ValuesIn(codex_versions("answer")), case_name);

// The terminal made narrower than Codex's approval while it stands: the
// rows already drawn are cut at the new width, then Codex draws the dialog
// again, wrapped. The question stands all along: the session waits for its
// answer, and the question is told once. The user's Enter answers it and
// the turn goes on to its end.
class CodexResizeAtDialogTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexResizeAtDialogTest()
      : CodexResizeAtDialogTest("01;02;submit;03;size:70x36;04;stamp:redrawn;key:enter;05;notify:Done;submit") {}
  explicit CodexResizeAtDialogTest(const std::string& steps) : ScreenScriptTest(captured_script(GetParam(), steps)) {}

  // The terminal made `cols` by `rows` while the question stands.
  void question_stands_through_the_redraw(int cols = 70, int rows = 36) {
    const std::string id = start("codex");
    settled(id, "idle", false);
    EventStream events(*core);
    ASSERT_EQ(input(id, "[cmd] Run it"), 204);
    const auto asked = next_attention(events, id);
    ASSERT_TRUE(asked) << core->log();
    EXPECT_EQ(text_of(*asked, "body"), kAsked);
    Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(status_is(id, "waiting_for_input"), "agent"), core->token());
    screen.send_text(json::serialize(json::object{{"type", "resize"}, {"cols", cols}, {"rows", rows}}));
    ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
    const auto [statuses, told] = until_rename(events, id, "Redrawn");
    for (const auto& again : told) ADD_FAILURE() << "told again: " << text_of(again, "body");
    for (const auto& status : statuses) EXPECT_EQ(status, "waiting_for_input") << "while the question stood";
    screen.send_text("\r");
    const auto done = next_attention(events, id);
    ASSERT_TRUE(done) << core->log();
    EXPECT_EQ(text_of(*done, "body"), kFinished);
  }
};

TEST_P(CodexResizeAtDialogTest, TheQuestionStandsThroughTheRedraw) { question_stands_through_the_redraw(); }

INSTANTIATE_TEST_SUITE_P(Captured, CodexResizeAtDialogTest, ::testing::Values("codex/approval-resize"), case_name);

// Codex 0.169.1 redraws in two writes: one that clears its screen, then the
// dialog again, both inside one synchronized update (which a terminal shows
// only once it is over). On a loaded machine the cleared screen stands a
// moment before the rest comes; the fake holds it 2 s, far longer than the
// core takes to look at a screen that changed, so that a look sees it
// (held 0.3 s, the fault showed in one run of three). The question still stands
// through it, and is told once.
class CodexClearedAtDialogTest : public CodexResizeAtDialogTest {
 protected:
  CodexClearedAtDialogTest()
      : CodexResizeAtDialogTest("01;02;submit;03;size:70x36;04;sleep:2;05;stamp:redrawn;key:enter;06;notify:Done;"
                                "submit") {}
};

TEST_P(CodexClearedAtDialogTest, TheQuestionStandsWhileTheScreenIsCleared) {
  question_stands_through_the_redraw();
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexClearedAtDialogTest, ::testing::Values("codex@0.169.1/approval-resize"),
                         case_name);

// Made shorter as well (100 by 30), the terminal cuts the dialog's last
// rows, its options and footer, until Codex draws it again. Codex asks the
// terminal where its cursor is before it draws again (the capture's
// terminal answered at once; the core leaves the answer to the user's
// terminal), and the fake holds the redraw 2 s, as long as the session read
// running when this was seen. The question stands all the same.
class CodexShorterAtDialogTest : public CodexResizeAtDialogTest {
 protected:
  CodexShorterAtDialogTest()
      : CodexResizeAtDialogTest("01;02;submit;03;size:100x30;04;sleep:2;05;stamp:redrawn;key:enter;06;notify:Done;"
                                "submit") {}
};

TEST_P(CodexShorterAtDialogTest, TheQuestionStandsWhileItsRowsAreCut) {
  question_stands_through_the_redraw(100, 30);
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexShorterAtDialogTest, ::testing::Values("codex/approval-resize-rows"),
                         case_name);

// An idle Codex whose terminal a client that answers none of its queries
// (as the core's terminal socket leaves them to the client) makes narrower
// and shorter, 70 by 30: the terminal cuts Codex's last frame, its box
// below the new bottom edge, and Codex, asking where its cursor is, waits
// 2 s for the answer before it draws again (captured so). No work is under
// way: the session stays idle all along, and nothing is told.
class CodexNarrowedIdleTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexNarrowedIdleTest()
      : ScreenScriptTest(captured_script(GetParam(), "01;02;03;size:70x30;04;05;stamp:redrawn;submit")) {}
};

TEST_P(CodexNarrowedIdleTest, StaysIdleWhileItsFrameIsCut) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream events(*core);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  screen.send_text(json::serialize(json::object{{"type", "resize"}, {"cols", 70}, {"rows", 30}}));
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  const auto [statuses, told] = until_rename(events, id, "Redrawn");
  for (const auto& t : told) ADD_FAILURE() << "told: " << text_of(t, "body");
  for (const auto& status : statuses) EXPECT_EQ(status, "idle") << "read as work while its frame was cut";
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexNarrowedIdleTest,
                         ::testing::Values("codex/narrowed-idle", "codex@0.167.2/narrowed-idle"), case_name);

// ---- Claude: a message sent right after a stop ------------------------------------

// The API's stop, and the next message at once, typed while the program
// has not drawn the stop yet (a loaded machine): the stopped turn calls no
// hook, so the message's own Stop hook ends the session's turn, which is
// told finished. (The screens and hooks are the captured stop-then-message
// case's, the stop's own screen drawn only once the message went in.)
class ClaudeStopThenMessageTest : public ClaudeTurnTest, public ::testing::WithParamInterface<std::string> {
 protected:
  ClaudeStopThenMessageTest() : ClaudeTurnTest(script(GetParam())) {}

  static std::string script(const std::string& f) {
    const std::string c = f + "/stopped-then-message/";
    return "segment:" + c + "01;submit;hook:" + c + "2;segment:" + c + "02;key:esc;submit;hook:" + c +
           "3;segment:" + c + "05;wait:first;hook:" + c + "4;wait:end";
  }
};

TEST_P(ClaudeStopThenMessageTest, TheMessagesTurnIsFinished) {
  const std::string id = start("claude-code");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[hang] Say hi"), 204);
  status_is(id, "running");
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_EQ(input(id, "Say hi"), 204);
  hook_ran("UserPromptSubmit", 2);
  go_on(id, "first");
  std::vector<std::string> told;
  for (const auto& t : told_once_before_rename(events, id, "after the turn")) {
    told.push_back(text_of(t, "kind") + ": " + text_of(t, "body"));
  }
  EXPECT_EQ(told, std::vector<std::string>{"finished: " + std::string(kFinished)});
  EXPECT_EQ(text_of(session(id), "status"), "idle");
  std::vector<std::string> sent;
  for (const auto& r : records("input")) sent.push_back(text_of(r, "text"));
  EXPECT_EQ(sent, (std::vector<std::string>{"[hang] Say hi", "Say hi"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ClaudeStopThenMessageTest,
                         ::testing::Values("claude", "claude@2.1.332", "claude@2.1.312"),
                         case_name);

// A message sent while Gemini works whose Enter it took as a new line (it
// handled the paste and the Enter together, as it does when busy) stands
// in its box under the working frame. The core takes the new line back out
// and submits it again at work, where Gemini queues it; or, when the turn
// was stopped first, at the prompt as a turn of its own. It is never left
// in the box untold.
class GeminiLeftAtWorkTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiLeftAtWorkTest() : ScreenScriptTest(script(GetParam())) {}

  // Gemini reads nothing until `go`: the paste and the Enter come to it in
  // one read, and the Enter is a new line.
  static std::string script(const std::string& f) {
    const std::string at = f + "/newline-at-work";
    return captured_script(at, "01;submit;02;newline-shows:" + at + "/03;wait:{tmp}/go;submit;04;wait:{tmp}/answer;05;submit");
  }
};

TEST_P(GeminiLeftAtWorkTest, TheMessageIsSubmittedAgainAtWork) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "First [slow:8]"), 204);
  settled(id, "running", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "Second"), 204);
  write_file(tmp / "go", "");
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; }))
      << "the message left in the box was never sent\n"
      << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Second");
  ASSERT_EQ(records("newline").size(), 1u) << "the Enter was no new line: nothing tested\n"
                                           << read_file(tmp / "agents.log");
  write_file(tmp / "answer", "");
  const auto told = told_once_before_rename(events, id, "answered");
  ASSERT_EQ(told.size(), 1u) << kinds(told) << core->log();
  EXPECT_EQ(text_of(told[0], "body"), kFinished);
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiLeftAtWorkTest,
                         ::testing::Values("gemini", "gemini@0.59.0",
                                           "gemini@0.53.0"),
                         case_name);

// The same message left in the box at work, and the turn stopped before
// Gemini took it: the stopped screen still shows it in the box. (The keys
// typed again at work are lost here, as Gemini loses an Enter while it
// redraws.)
class GeminiLeftThenStopTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiLeftThenStopTest() : ScreenScriptTest(script(GetParam())) {}

  static std::string script(const std::string& f) {
    return captured_script(f + "/newline-then-stop",
                           "01;submit;02;key:paste;key:enter;03;key:esc;04;box:Second\\n;submit;06;wait:{tmp}/answer;07;submit");
  }
};

TEST_P(GeminiLeftThenStopTest, TheMessageGoesAtThePromptAsATurnOfItsOwn) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "First [slow:8]"), 204);
  settled(id, "running", false);
  ASSERT_EQ(input(id, "Second"), 204);
  ASSERT_TRUE(eventually([&] { return !records("key").empty(); })) << read_file(tmp / "agents.log");
  EventStream events(*core);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; }))
      << "the message left in the box was never sent\n"
      << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Second");
  write_file(tmp / "answer", "");
  const auto told = told_once_before_rename(events, id, "answered");
  ASSERT_EQ(told.size(), 1u) << kinds(told) << core->log();
  EXPECT_EQ(text_of(told[0], "body"), kFinished);
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiLeftThenStopTest,
                         ::testing::Values("gemini", "gemini@0.59.0",
                                           "gemini@0.53.0"),
                         case_name);

// A second message sent while the first still stands in the box at work
// (its Enter a new line): the first goes first, as the user sent them,
// instead of being cleared out of the box for the second.
class GeminiTwoAtWorkTest : public ScreenScriptTest {
 protected:
  GeminiTwoAtWorkTest()
      : ScreenScriptTest(captured_script("gemini@0.53.0/newline-at-work",
                                         "01;submit;02;newline-shows:gemini@0.53.0/newline-at-work/03;wait:{tmp}/go;"
                                         "submit;04;submit;wait:{tmp}/answer;05;submit")) {}
};

TEST_F(GeminiTwoAtWorkTest, TheFirstGoesFirst) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "First [slow:8]"), 204);
  settled(id, "running", false);
  ASSERT_EQ(input(id, "Second"), 204);
  write_file(tmp / "go", "");
  ASSERT_EQ(input(id, "Third"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 3; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[1], "text"), "Second");
  EXPECT_EQ(text_of(records("input")[2], "text"), "Third");
  ASSERT_EQ(records("newline").size(), 1u) << "the Enter was no new line: nothing tested\n"
                                           << read_file(tmp / "agents.log");
}

// ---- Codex: work it announces under a frame that shows the prompt ----------------

// Keys typed in the terminal while an answer streams: Codex draws each key
// with the hints row empty for a moment (the newest version shows no other
// sign of its work then), and the message held for the turn under way over
// the prompt's hints. The session reads running through both, then idle with
// one "Finished". (The fake holds each of those frames still, so that a look
// at the quiet screen sees it.)
class CodexTypedKeysTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexTypedKeysTest()
      : ScreenScriptTest(captured_script(GetParam(), "01;02;submit;03;wait:{tmp}/go;04;sleep:1;05;sleep:0.3;06;sleep:1;"
                                                  "notify:How can I help?;07;submit")) {}
};

TEST_P(CodexTypedKeysTest, TheSessionWorksOnUntilTheTurnEnds) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[slow:10] Tell me a long story"), 204);
  settled(id, "running", false);
  EventStream events(*core);
  write_file(tmp / "go", "");
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, kFinished));
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexTypedKeysTest, ::testing::ValuesIn(codex_versions("typed-keys")), case_name);

// The first message, sent while Codex's first requests still run: Codex
// holds it (0.171.0: "Queued follow-up inputs", read as work), then draws it
// above the box with the prompt's hints before its working row. The session
// reads running from the message to its turn's "Finished". (The fake holds
// each frame still for a look to see it.)
class CodexQueuedFirstTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexQueuedFirstTest()
      : ScreenScriptTest(captured_script(GetParam(), "01;02;submit;03;sleep:0.6;04;sleep:1;05;sleep:0.3;notify:Once upon;06;submit")) {}
};

TEST_P(CodexQueuedFirstTest, TheSessionWorksFromTheMessageToItsTurnsEnd) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[slow:4] Tell me a story"), 204);
  // (Idle as it was before the message went in.)
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, kFinished, true));
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexQueuedFirstTest, ::testing::ValuesIn(codex_versions("queued-first")),
                         case_name);

// The first message, sent while Codex still loads: the core types it once
// its wait for the loading screen is over, and Codex holds it in the box
// over "Waiting for startup · esc cancel" until it has started (here for
// longer than the quiet time: a screen judged by it read idle, then the
// message as one left in the box), then takes it as its first turn. The
// session reads running from the message to its turn's "Finished".
class CodexFirstWhileStartingTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexFirstWhileStartingTest()
      : ScreenScriptTest(captured_script(
            GetParam(), "01;submit;02;03;sleep:0.5;04;sleep:5;05;sleep:0.3;06;sleep:0.3;notify:word1;07;submit")) {}
};

TEST_P(CodexFirstWhileStartingTest, TheSessionWorksFromTheMessageToItsTurnsEnd) {
  const std::string id = start("codex");
  settled(id, "running", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "[slow:3] Say hi first"), 204);
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, kFinished));
  ASSERT_EQ(records("input").size(), 1u);
  EXPECT_EQ(text_of(records("input")[0], "text"), "[slow:3] Say hi first");
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexFirstWhileStartingTest,
                         ::testing::ValuesIn(codex_versions("first-while-starting")), case_name);

// A first message posted while Codex still shows its loading screen waits
// in the core until Codex's prompt shows, then goes in. The session reads
// running from its start to that turn's "Finished": never idle at the
// prompt it came to before the message was typed.
class CodexHeldWhileLoadingTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexHeldWhileLoadingTest()
      : ScreenScriptTest(captured_script(GetParam(), "01;wait:{tmp}/go;02;submit;03;sleep:1;notify:word1;submit")) {}
};

TEST_P(CodexHeldWhileLoadingTest, TheSessionNeverReadsIdleBeforeItGoesIn) {
  const std::string id = start("codex");
  settled(id, "running", false);
  EventStream events(*core);
  int answered = 0;
  std::thread sending([&] { answered = input(id, "Say hi"); });
  const bool held =
      eventually([&] { return core->log().find("the message waits for the agent to load") != std::string::npos; });
  write_file(tmp / "go", "");
  sending.join();
  ASSERT_TRUE(held) << core->log();
  EXPECT_EQ(answered, 204);
  ASSERT_NO_FATAL_FAILURE(worked_to_one_notice(events, id, kFinished));
  ASSERT_EQ(records("input").size(), 1u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(records("input")[0], "text"), "Say hi");
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexHeldWhileLoadingTest, ::testing::ValuesIn(codex_versions("interrupt")),
                         case_name);

// Older versions announce work a moment after they start, before any
// message, with their idle prompt and start picture unchanged on the
// screen: no turn, and the session stays idle through it. (The fake holds
// that frame still for a look to see it; the rename after it marks the end
// of what the core made of it.)
class CodexStartAnnouncedTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  CodexStartAnnouncedTest()
      : ScreenScriptTest(captured_script(GetParam(), "01;02;wait:{tmp}/go;03;sleep:1;04;sleep:0.3;stamp:shown;submit")) {}
};

TEST_P(CodexStartAnnouncedTest, TheSessionStaysIdle) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  EventStream events(*core);
  write_file(tmp / "go", "");
  ASSERT_TRUE(eventually([&] { return !records("stamp").empty(); })) << read_file(tmp / "agents.log");
  for (const auto& status : until_rename(events, id, "shown").statuses) EXPECT_EQ(status, "idle") << core->log();
}

INSTANTIATE_TEST_SUITE_P(Captured, CodexStartAnnouncedTest,
                         ::testing::Values("codex@0.171.0/start-announced", "codex@0.165.0/start-announced"), case_name);

// 0.53.0 stopped while it waits to send a broken stream again: a message
// typed right after the stop is taken and answered, but the stopped turn's
// retry, cancelled late, draws "User cancelled the request." under it and
// the answer streams on under the prompt, with no working row. The message
// is a turn all the same: the session works while its answer comes, and
// is told once it stopped coming.
// (0.61.0 draws the same note, its short answer under it; so does 0.59.0,
// whose capture was cut at the stop's cleared frame, before the prompt
// came back: the fake would stand there.)
class GeminiStopInRetryTest : public ScreenScriptTest, public ::testing::WithParamInterface<std::string> {
 protected:
  GeminiStopInRetryTest() : ScreenScriptTest(script(GetParam())) {}

  static std::string script(const std::string& f) {
    return captured_script(f + "/stop-in-retry", "01;submit;02;key:esc;03;submit;04;05;wait:{tmp}/answer;06;submit");
  }
};

TEST_P(GeminiStopInRetryTest, TheMessageAfterTheStopIsToldOnce) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Wait [slow:2] [break:400]"), 204);
  settled(id, "running", false);
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == 1; })) << read_file(tmp / "agents.log");
  settled(id, "idle", false);
  EventStream events(*core);
  ASSERT_EQ(input(id, "Right after"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  write_file(tmp / "answer", "");
  const auto until = until_told(events, id);
  EXPECT_NE(std::find(until.statuses.begin(), until.statuses.end(), "running"), until.statuses.end())
      << "the session read idle while the answer came";
  ASSERT_EQ(until.told.size(), 1u);
  EXPECT_EQ(text_of(until.told[0], "body"), kFinished);
  EXPECT_TRUE(told_before_rename(events, id, "answered").empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, GeminiStopInRetryTest,
                         ::testing::Values("gemini", "gemini@0.53.0"),
                         case_name);

// A message sent while a turn works that Gemini takes at once, its box never
// drawn holding it, then, after that turn, a message typed at the prompt
// into a busy Gemini (its Enter a new line) and the next one right after:
// the one standing in the box goes first, never cleared out for the next.
class GeminiTakenUnseenTest : public ScreenScriptTest {
 protected:
  GeminiTakenUnseenTest()
      : ScreenScriptTest(captured_script("gemini/newline-retyped",
                                         "01;submit;03;submit;wait:{tmp}/answer;04;newline-shows:gemini/newline-retyped/"
                                         "02;wait:{tmp}/go;submit;03;submit;wait:{tmp}/answer2;04;submit")) {}
};

TEST_F(GeminiTakenUnseenTest, TheMessageLeftInTheBoxGoesBeforeTheNext) {
  const std::string id = start("gemini");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "Work"), 204);
  settled(id, "running", false);
  ASSERT_EQ(input(id, "Queued"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  write_file(tmp / "answer", "");
  settled(id, "idle", false);
  // Gemini reads nothing until `go`: the paste and the Enter come to it in
  // one read.
  ASSERT_EQ(input(id, "Say hi"), 204);
  write_file(tmp / "go", "");
  ASSERT_EQ(input(id, "Next"), 204);
  ASSERT_TRUE(eventually([&] {
    const auto taken = records("input");
    return !taken.empty() && text_of(taken.back(), "text") == "Next";
  })) << read_file(tmp / "agents.log");
  ASSERT_EQ(records("newline").size(), 1u) << "the Enter was no new line: nothing tested\n"
                                           << read_file(tmp / "agents.log");
  const auto taken = records("input");
  ASSERT_EQ(taken.size(), 4u) << "the message in the box was cleared out\n" << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(taken[2], "text"), "Say hi");
  write_file(tmp / "answer2", "");
}

}  // namespace
}  // namespace kelvo::e2e
