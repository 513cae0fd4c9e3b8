// What the user sees when a terminal agent asks before it works (sign-in,
// trusting the folder), is answered, or is interrupted. The fake programs
// replay screens captured from the real ones and react to keys as they do.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const std::string kSignIn = "The agent wants you to sign in. Answer in the terminal.";
const std::string kTrust = "The agent is asking to trust this repository (once per repo). Answer in the terminal.";

// A core whose fake agents play one script and are found on the PATH, as
// the real programs are.
class AgentProgramTest : public CoreTest {
 protected:
  explicit AgentProgramTest(std::string script) : script_(std::move(script)) {}

  CoreOptions core_options() override {
    const char* path = std::getenv("PATH");
    const fs::path fakes = fs::path(KELVO_TEST_FIXTURES) / "fake-agents";
    CoreOptions options;
    options.env = {{"PATH", fakes.string() + ":" + (path ? path : "/usr/bin:/bin")},
                   {"FAKE_AGENT_LOG", (tmp / "agents.log").string()}};
    if (!script_.empty()) options.env.emplace_back("FAKE_AGENT_SCRIPT", script_);
    return options;
  }

  // A terminal session of `agent` on the project; gives its id.
  std::string terminal_session(const std::string& project_id, const std::string& agent) {
    auto s = create_session(json::serialize(
        json::object{{"project_id", project_id}, {"prompt", "Look around"}, {"agent", agent}, {"mode", "terminal"}}));
    return text_of(s, "id");
  }

  // The next attention of the session, once it came; null when none did.
  std::optional<json::object> next_attention(EventStream& events, const std::string& id) {
    auto seen = events.until("session_attention",
                             [&](const json::object& e) { return text_of(e.at("data"), "session_id") == id; });
    if (seen.empty()) return std::nullopt;
    return seen.back().at("data").as_object();
  }

  std::vector<json::object> records(const std::string& event) {
    return agent_log_records(tmp / "agents.log", event);
  }

  // The terminal shows `text` (looked for in everything it showed so far).
  bool screen_shows(Ws& screen, std::string& shown, const std::string& text) {
    return eventually([&] {
      while (auto f = screen.next(std::chrono::milliseconds(50))) shown += f->data;
      return shown.find(text) != std::string::npos;
    });
  }

  json::object status_is(const std::string& id, const std::string& status) {
    return wait_session(id, [&](const json::object& x) { return text_of(x, "status") == status; }, status);
  }

 private:
  std::string script_;
};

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

class GeminiTest : public AgentProgramTest {
 protected:
  GeminiTest() : AgentProgramTest("") {}
};

// Interrupts stop Gemini's turn and never end the program, however many
// come.
TEST_F(GeminiTest, InterruptsStopTheTurnAndLeaveTheProgramRunning) {
  auto project = add_project("repo");
  const std::string id = terminal_session(text_of(project, "id"), "gemini");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); })) << core->log();
  const std::string agent = process_of(session(id), "agent");
  Ws screen(core->port(), "/api/v1/ws/pty/" + agent, core->token());
  std::string shown;

  for (int i = 0; i < 3; ++i) ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] { return records("key").size() == 3; }));
  for (const auto& key : records("key")) EXPECT_EQ(text_of(key, "key"), "esc");

  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":"hang"})").status, 204);
  ASSERT_TRUE(screen_shows(screen, shown, "esc to cancel")) << shown;
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  ASSERT_TRUE(screen_shows(screen, shown, "Request cancelled.")) << shown;
  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":"still here"})").status, 204);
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
// while a question waits for its answer sends nothing.
TEST_F(GeminiTrustTest, InterruptsLeaveAQuestionAlone) {
  auto project = add_project("repo");
  EventStream events(*core);
  const std::string id = terminal_session(text_of(project, "id"), "gemini");
  auto asked = next_attention(events, id);
  ASSERT_TRUE(asked) << core->log();
  EXPECT_EQ(text_of(*asked, "body"), kTrust);
  auto waiting = status_is(id, "waiting_for_input");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); }));

  for (int i = 0; i < 2; ++i) ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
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
      : AgentProgramTest(R"(screen:codex-trust;read;print:\x1b[5\x3b1H Working (0s - esc to interrupt);read)") {}
};

// Codex reports no start of its work: answering its question, through the
// API or by keys in its terminal, is what sets the session running again,
// while the answered question still lingers in the output.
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

  ASSERT_EQ(api->post("/api/v1/sessions/" + by_api + "/input", R"({"text":"1"})").status, 204);
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\r");
  std::string shown;
  ASSERT_TRUE(screen_shows(screen, shown, "Working")) << shown;
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; }));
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

  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":""})").status, 204);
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

// A terminal agent that plays a captured sequence of its program's screens
// (`segment:` steps) and reads keys as that program does (`submit`, `key:`).
class ScreenScriptTest : public AgentProgramTest {
 protected:
  explicit ScreenScriptTest(std::string script) : AgentProgramTest(std::move(script)) {}

  // A terminal session of `agent` with no first prompt: what it does is the
  // script's.
  std::string start(const std::string& agent) {
    project_ = text_of(add_project("repo"), "id");
    auto s = create_session(json::serialize(
        json::object{{"project_id", project_}, {"agent", agent}, {"mode", "terminal"}}));
    return text_of(s, "id");
  }
  int input(const std::string& id, const std::string& text) {
    return api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", text}})).status;
  }
  // The session's status once it is `status` and its last error is set or
  // not as `error_set` says.
  json::object settled(const std::string& id, const std::string& status, bool error_set) {
    return wait_session(
        id,
        [&](const json::object& x) {
          return text_of(x, "status") == status && (x.contains("last_error") && !x.at("last_error").is_null()) == error_set;
        },
        status);
  }
  // Every attention the session got until it was seen `status`.
  std::vector<json::object> attentions_until(EventStream& events, const std::string& id, const std::string& status) {
    std::vector<json::object> told;
    const auto seen = events.until("session_updated", [&](const json::object& e) {
      const json::object& s = updated_session(e);
      return text_of(s, "id") == id && text_of(s, "status") == status;
    });
    EXPECT_FALSE(seen.empty()) << "never " << status;
    for (const auto& e : seen) {
      if (text_of(e, "type") == "session_attention" && text_of(e.at("data"), "session_id") == id) {
        told.push_back(e.at("data").as_object());
      }
    }
    return told;
  }

  std::string project_;
};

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

// ---- OpenCode's real turns, replayed ------------------------------------------------

const std::string kAsking = "The agent is asking you something. Answer in the terminal.";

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
      const std::string type = text_of(e, "type");
      if ((type == "session_attention" && text_of(e.at("data"), "session_id") == id) ||
          (type == "session_updated" && text_of(updated_session(e), "id") == id)) {
        about.push_back(e);
      }
    }
    return about;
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
  // Answered in the terminal: the turn ends at the prompt.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\x1b");
  settled(id, "idle", false);
  const auto told = attentions_so_far(events, id);
  ASSERT_EQ(told.size(), 1u) << core->log();
  EXPECT_EQ(text_of(told[0], "kind"), "needs_input");
  EXPECT_EQ(text_of(told[0], "body"), kAsking);
}

TEST_F(OpenCodePermissionTest, AnInterruptRejectsJustThePermission) {
  const std::string id = start("opencode");
  settled(id, "idle", false);
  ASSERT_EQ(input(id, "[cmd] list the files"), 204);
  status_is(id, "waiting_for_input");
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + id + "/interrupt").status, 204);
  settled(id, "idle", false);
  // One Esc rejected the permission; a second would have reached the
  // prompt, which the next message finds.
  ASSERT_EQ(input(id, "after"), 204);
  ASSERT_TRUE(eventually([&] { return records("input").size() == 2; })) << read_file(tmp / "agents.log");
  EXPECT_EQ(records("key").size(), 1u) << read_file(tmp / "agents.log");
}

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
    const auto told = attentions_so_far(events, id);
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
  // Its answer's last word is on screen: the turn has ended.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(session(id), "agent"), core->token());
  std::string shown;
  ASSERT_TRUE(screen_shows(screen, shown, "How can I help?")) << shown;
  settled(id, "idle", false);
  std::vector<std::string> statuses;
  std::vector<std::string> told;
  for (const auto& e : events_so_far(events, id)) {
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

}  // namespace
}  // namespace kelvo::e2e
