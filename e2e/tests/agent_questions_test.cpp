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

// The sign-in screen is announced as one, and while it stays on screen a
// key that changes nothing on it leaves the session waiting: Gemini draws
// its whole screen again, question and all, and the session asks again.
TEST_F(GeminiSignInTest, ASignInScreenStillShownAfterAKeyAsksAgain) {
  auto project = add_project("repo");
  EventStream events(*core);
  const std::string id = terminal_session(text_of(project, "id"), "gemini");
  auto first = next_attention(events, id);
  ASSERT_TRUE(first) << core->log();
  EXPECT_EQ(text_of(*first, "kind"), "needs_input");
  EXPECT_EQ(text_of(*first, "body"), kSignIn);
  auto waiting = status_is(id, "waiting_for_input");
  ASSERT_TRUE(eventually([&] { return !records("keys").empty(); }));

  // One Ctrl-C typed into the terminal: Gemini only tells how to quit.
  Ws screen(core->port(), "/api/v1/ws/pty/" + process_of(waiting, "agent"), core->token());
  screen.send_text("\x03");
  auto again = next_attention(events, id);
  ASSERT_TRUE(again) << "the question still on screen was not raised again";
  EXPECT_EQ(text_of(*again, "body"), kSignIn);
  status_is(id, "waiting_for_input");
  ASSERT_EQ(records("key").size(), 1u);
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
// then asks the user to sign in: the trust question is told again, and
// the sign-in that follows while the session still waits is told too.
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
  auto again = next_attention(events, id);
  ASSERT_TRUE(again) << "the lingering trust question was not told again\n" << core->log();
  EXPECT_EQ(text_of(*again, "body"), kTrust);
  status_is(id, "waiting_for_input");

  write_file(sign_in(), "");
  auto sign_in_told = next_attention(events, id);
  ASSERT_TRUE(sign_in_told) << "the sign-in was not told\n" << core->log();
  EXPECT_EQ(text_of(*sign_in_told, "body"), kSignIn);
  status_is(id, "waiting_for_input");
}

}  // namespace
}  // namespace kelvo::e2e
