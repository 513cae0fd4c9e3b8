// Agents calling back: the hook endpoint moves a session's status.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <sstream>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A Claude Code terminal session whose fake agent only waits, so that the
// test alone reports hook events; the fake logs its environment, which
// holds the session's hook address.
class HttpHooksTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_SCRIPT", "read"}, {"FAKE_AGENT_LOG", (tmp / "agents.log").string()}}};
  }

  // A Claude Code terminal session on a new project, once its agent runs;
  // gives its id.
  std::string running_agent_session() {
    auto project = add_project("repo");
    auto s = create_session(json::serialize(json::object{
        {"project_id", text_of(project, "id")}, {"prompt", "Wait"}, {"agent", "claude-code"}, {"mode", "terminal"}}));
    const std::string id = text_of(s, "id");
    wait_session(id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");
    return id;
  }

  // The hook path of the session the fake was started for.
  std::string hook_path(const std::string& session_id) {
    std::string url;
    eventually([&] {
      std::istringstream lines(read_file(tmp / "agents.log"));
      for (std::string line; std::getline(lines, line);) {
        auto record = json::parse(line).as_object();
        if (text_of(record, "event") != "start") continue;
        const auto& env = record.at("env");
        if (text_of(env, "KELVO_SESSION_ID") == session_id) url = text_of(env, "KELVO_HOOK_URL");
      }
      return !url.empty();
    });
    const std::string prefix = "http://127.0.0.1:" + std::to_string(core->port());
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    return url.substr(std::min(prefix.size(), url.size()));
  }

  Reply post_hook(const std::string& path, const std::string& body) {
    return core->anonymous().send("POST", path, body, {{"Content-Type", "application/json"}});
  }
};

TEST_F(HttpHooksTest, HookEventsMoveTheSessionThroughItsStatuses) {
  const std::string id = running_agent_session();
  const std::string path = hook_path(id);
  ASSERT_EQ(path.rfind("/hooks/", 0), 0u) << path;
  ASSERT_EQ(path.size(), 7u + 64u);
  EventStream events(*core);

  auto waiting = post_hook(path, R"({"hook_event_name":"Notification","message":"Need a hand"})");
  EXPECT_EQ(waiting.status, 204);
  EXPECT_TRUE(waiting.body.empty());
  EXPECT_FALSE(waiting.header("content-type"));
  auto now = session(id);
  EXPECT_EQ(text_of(now, "status"), "waiting_for_input");
  EXPECT_EQ(now.at("unread"), true);
  auto attention = events.until("session_attention");
  ASSERT_FALSE(attention.empty());
  const auto& data = attention.back().at("data");
  EXPECT_EQ(text_of(data, "session_id"), id);
  EXPECT_EQ(text_of(data, "body"), "Need a hand");
  EXPECT_EQ(text_of(data, "kind"), "needs_input");

  EXPECT_EQ(post_hook(path, R"({"hook_event_name":"UserPromptSubmit"})").status, 204);
  EXPECT_EQ(text_of(session(id), "status"), "running");
  EXPECT_EQ(post_hook(path, R"({"hook_event_name":"Stop"})").status, 204);
  EXPECT_EQ(text_of(session(id), "status"), "idle");
  // Anything else is only recorded, whatever its shape.
  EXPECT_EQ(post_hook(path, "{}").status, 204);
  EXPECT_EQ(post_hook(path, "[1,2]").status, 204);
  EXPECT_EQ(text_of(session(id), "status"), "idle");

  // Once archived, the token opens nothing.
  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/archive", R"({"discard_changes":true})").status, 204);
  auto gone = post_hook(path, R"({"hook_event_name":"UserPromptSubmit"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(text_of(session(id), "status"), "archived");
}

// A hook the program ran in its last moments can come after its exit was
// told: the turn it ended is over with the program, and nothing more is
// told of it.
TEST_F(HttpHooksTest, AHookAfterTheAgentExitedTellsNothing) {
  const std::string id = running_agent_session();
  const std::string path = hook_path(id);
  ASSERT_EQ(post_hook(path, R"({"hook_event_name":"UserPromptSubmit","prompt":"Wait"})").status, 204);
  EventStream events(*core);
  // The fake reads one line and ends.
  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/input", R"({"text":"bye"})").status, 204);
  auto exit = events.until("session_attention", [&](const json::object& e) {
    return text_of(e.at("data"), "session_id") == id;
  });
  ASSERT_FALSE(exit.empty());
  EXPECT_EQ(text_of(exit.back().at("data"), "body"), "The agent stopped.");
  EXPECT_EQ(text_of(session(id), "status"), "idle");

  ASSERT_EQ(post_hook(path, R"({"hook_event_name":"Stop"})").status, 204);
  // Whatever the late hook led to was published before its answer: a
  // rename published after it is the mark up to which nothing was told.
  ASSERT_EQ(api->put("/api/v1/sessions/" + id + "/title", R"({"title":"After the hook"})").status, 200);
  auto after = events.until("session_updated", [](const json::object& e) {
    return text_of(updated_session(e), "title") == "After the hook";
  });
  ASSERT_FALSE(after.empty());
  for (const auto& e : after) EXPECT_NE(text_of(e, "type"), "session_attention") << json::serialize(e);
  EXPECT_EQ(text_of(session(id), "status"), "idle");
}

TEST_F(HttpHooksTest, ToolCallsAnswerTheAgentAndUnknownCallersGetNothing) {
  const std::string id = running_agent_session();
  const std::string tools = hook_path(id) + "/tools/";

  struct Case {
    std::string tool, body, answer;
  };
  const Case cases[] = {
      // The session has no services: nothing to stop is no success.
      {"service_stop", R"({"name":"web"})", R"({"is_error":true,"text":"no service named web"})"},
      // A name that is not text reads as empty: no name given.
      {"service_stop", R"({"name":7})", R"({"is_error":true,"text":"name is required"})"},
      {"nope", "{}", R"({"is_error":true,"text":"unknown tool nope"})"},
      // Team and board tools need a team or a card first.
      {"team_x", "{}", R"({"is_error":true,"text":"this session is not part of a team"})"},
      {"card_submit", R"({"summary":"done"})",
       R"({"is_error":true,"text":"this session isn't working on a board card"})"},
  };
  for (const auto& c : cases) {
    auto r = post_hook(tools + c.tool, c.body);
    EXPECT_EQ(r.status, 200) << c.tool;
    EXPECT_EQ(r.body, c.answer) << c.tool;
  }

  // The caller is checked before the tool name.
  auto stranger = post_hook("/hooks/" + std::string(64, 'b') + "/tools/nope", "{}");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_TRUE(stranger.body.empty());
  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/archive", R"({"discard_changes":true})").status, 204);
  EXPECT_EQ(post_hook(tools + "service_stop", R"({"name":"web"})").status, 404);
}

TEST_F(HttpHooksTest, UnknownTokensAndUnreadableBodiesAreRefused) {
  auto unknown = post_hook("/hooks/" + std::string(64, 'a'), R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.empty());
  EXPECT_FALSE(unknown.header("content-type"));
  EXPECT_EQ(core->log().find("hook failed"), std::string::npos);

  // An unknown token is refused before its body is looked at.
  EXPECT_EQ(post_hook("/hooks/abc", "{").status, 404);
  EXPECT_EQ(core->anonymous().send("POST", "/hooks/abc", "{}", {{"Content-Type", "text/plain"}}).status, 404);

  // A live token's body meets the JSON rejections.
  const std::string path = hook_path(running_agent_session());
  auto not_json = post_hook(path, "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << not_json.body;
  auto not_typed = core->anonymous().send("POST", path, "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(not_typed.status, 415);
  EXPECT_EQ(not_typed.body, "Expected request with `Content-Type: application/json`");
  // Hook routes take POST only, and need no credentials.
  EXPECT_EQ(core->anonymous().get("/hooks/abc").status, 405);
}

// A Claude Code terminal agent that reports its start, then waits for one
// line and ends.
class HttpAgentStartTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_SCRIPT", "hook:SessionStart;read"}, {"FAKE_AGENT_LOG", (tmp / "agents.log").string()}}};
  }

  // Waits until the agent started for the session as its `run`-th (from 1)
  // has reported its start and the core has answered.
  void wait_start_report(const std::string& session_id, std::size_t run) {
    const fs::path log = tmp / "agents.log";
    ASSERT_TRUE(eventually([&] {
      std::vector<std::int64_t> pids;
      for (const auto& start : agent_log_records(log, "start")) {
        if (text_of(start.at("env"), "KELVO_SESSION_ID") == session_id) pids.push_back(start.at("pid").as_int64());
      }
      if (pids.size() < run) return false;
      for (const auto& hook : agent_log_records(log, "hook")) {
        if (hook.at("pid").as_int64() == pids[run - 1] && text_of(hook, "name") == "SessionStart") return true;
      }
      return false;
    })) << core->log();
  }

  std::string status(const std::string& id) { return text_of(session(id), "status"); }
};

// An agent started without a prompt (a resume, or a session without one)
// waits for the user once it is up; with a prompt it works on it.
TEST_F(HttpAgentStartTest, AnAgentStartedWithoutAPromptWaitsForTheUser) {
  auto project = add_project("repo");
  auto terminal = [&](const std::string& prompt) {
    return text_of(create_session(json::serialize(json::object{{"project_id", text_of(project, "id")},
                                                               {"prompt", prompt},
                                                               {"agent", "claude-code"},
                                                               {"mode", "terminal"}})),
                   "id");
  };
  const std::string working = terminal("Work");
  const std::string blank = terminal("");
  wait_start_report(working, 1);
  wait_start_report(blank, 1);
  EXPECT_EQ(status(working), "running");
  EXPECT_EQ(status(blank), "idle");

  // Its agent ends; the resumed one continues the conversation without a prompt.
  ASSERT_EQ(api->post("/api/v1/sessions/" + working + "/input", R"({"text":"bye"})").status, 204);
  const std::string agent = process_of(session(working), "agent");
  wait_session(working, [&](const json::object& x) {
    for (const auto& p : x.at("processes").as_array()) {
      if (text_of(p, "id") == agent) return text_of(p, "status") == "exited";
    }
    return false;
  }, "its agent exited");
  auto resumed = api->post_empty("/api/v1/sessions/" + working + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  wait_start_report(working, 2);
  EXPECT_EQ(status(working), "idle");
}

}  // namespace
}  // namespace kelvo::e2e
