// The user settings and the agent list over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kDefaults =
    R"({"default_agent":"claude-code","models":{},"permission_mode":"acceptEdits","instructions":"",)"
    R"("ai_titles":true,"auto_start_services":false,"branch_prefix":"kelvo/","delete_branch_on_archive":false,)"
    R"("draft_prs":false,"editor":"auto","notify_needs_you":true,"notify_finished":true,"team_auto_extend":true,)"
    R"("effort":""})";

class HttpSettingsTest : public CoreTest {};

TEST_F(HttpSettingsTest, APutReplacesTheWholeRecordWithDefaultsForWhatItLeavesOut) {
  EXPECT_EQ(api->get("/api/v1/settings").body, kDefaults);

  auto empty = api->put("/api/v1/settings", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, kDefaults);
  EXPECT_EQ(api->get("/api/v1/settings").body, kDefaults);

  ASSERT_EQ(api->put("/api/v1/settings", R"({"draft_prs":true,"effort":"max","colour":"blue"})").status, 200);
  EXPECT_EQ(api->get("/api/v1/settings").json().at("draft_prs"), true);
  auto zed = api->put("/api/v1/settings", R"({"editor":"zed"})");
  ASSERT_EQ(zed.status, 200);
  auto stored = api->get("/api/v1/settings");
  EXPECT_EQ(stored.body, zed.body);
  EXPECT_EQ(stored.json().at("draft_prs"), false);
  EXPECT_EQ(text_of(stored.json(), "editor"), "zed");
  EXPECT_EQ(text_of(stored.json(), "effort"), "");

  // Pretty-printed, every key, private.
  auto text = read_file(core->data_dir() / "settings.json");
  EXPECT_NE(text.find("\n  \"editor\": \"zed\""), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(core->data_dir() / "settings.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(HttpSettingsTest, ValuesAreCheckedInOrderAndARefusalWritesNothing) {
  ASSERT_EQ(api->put("/api/v1/settings", R"({"draft_prs":true})").status, 200);
  const auto before = read_file(core->data_dir() / "settings.json");
  EventStream events(*core);

  struct Case {
    const char* body;
    const char* title;
  };
  const Case refused[] = {
      {R"({"permission_mode":"plan","editor":"vim"})", "unknown editor vim"},
      {R"({"permission_mode":"ask","editor":"vim"})", "unknown permission mode ask"},
      {R"({"branch_prefix":"my work/"})", "the branch prefix can't contain spaces"},
      {R"({"branch_prefix":"a\tb"})", "the branch prefix can't contain spaces"},
      {R"({"branch_prefix":"a\u00a0b"})", "the branch prefix can't contain spaces"},
      {R"({"models":{"claude-code":"gpt-5"}})", "gpt-5 isn't a model claude-code knows"},
      {R"({"models":{"codex":"GPT 5","claude-code":"nope"}})", "nope isn't a model claude-code knows"},
      {R"({"effort":"MAX"})", "unknown effort MAX"},
      {R"({"default_agent":"nope"})", "unknown agent nope"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = api->put("/api/v1/settings", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(R"({"type":"https://kelvo.invalid/problems/invalid","title":")") + c.title +
                          R"(","status":400,"detail":null})");
  }
  EXPECT_EQ(read_file(core->data_dir() / "settings.json"), before);
  // None of them published settings_changed: up to a later marker event
  // there is exactly the one of this accepted save.
  ASSERT_EQ(api->put("/api/v1/settings", R"({"models":{"claude-code":"  "},"branch_prefix":""})").status, 200);
  add_project("marker");
  auto seen = events.until("projects_changed");
  ASSERT_FALSE(seen.empty());
  int saves = 0;
  for (const auto& e : seen) saves += text_of(e, "type") == "settings_changed";
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(api->get("/api/v1/settings").json().at("models"), (json::object{{"claude-code", "  "}}));
}

// A default agent is one some adapter offers: a built-in one, or a custom
// agent of a project whose commands the user approved.
TEST_F(HttpSettingsTest, TheDefaultAgentIsOneAnAdapterOffers) {
  auto p = add_project("repo", {{"kelvo.toml", "[agents.zeta]\ncmd = \"zeta-agent\"\n"}});
  const std::string trust = "/api/v1/projects/" + text_of(p, "id") + "/config/trust";
  const std::string zeta = R"({"default_agent":"zeta"})";
  auto before = api->put("/api/v1/settings", zeta);
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.title(), "unknown agent zeta");
  const std::string hash = text_of(api->get(trust).json(), "hash");
  ASSERT_EQ(api->post(trust, json::serialize(json::object{{"hash", hash}})).status, 200);
  auto after = api->put("/api/v1/settings", zeta);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(text_of(after.json(), "default_agent"), "zeta");
  for (const char* id : {"codex", "shell"}) {
    EXPECT_EQ(api->put("/api/v1/settings", std::string(R"({"default_agent":")") + id + "\"}").status, 200) << id;
  }
}

class HttpAgentsTest : public CoreTest {};

TEST_F(HttpAgentsTest, ListsTheBuiltInAgentsWithProbedVersions) {
  auto r = api->get("/api/v1/agents");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.json().as_array();
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(text_of(a, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "gemini", "opencode", "aider", "shell"}));
  EXPECT_EQ(json::serialize(list[5]),
            R"({"id":"shell","name":"Terminal only","installed":true,"version":null,"models":[],)"
            R"("exact_status":false,"custom":false})");
  // The fake Claude Code program answers "2.0.14 (Claude Code)".
  EXPECT_EQ(list[0].at("installed"), true);
  EXPECT_EQ(text_of(list[0], "version"), "2.0.14");
  EXPECT_EQ(list[0].at("models"), (json::array{"opus", "sonnet", "haiku", "fable"}));
  EXPECT_EQ(list[0].at("exact_status"), true);
}

TEST_F(HttpAgentsTest, CustomAgentsOfAProjectWaitForItsCommandsToBeApproved) {
  auto p = add_project("repo", {{"kelvo.toml",
                                 "[agents.zeta]\ncmd = \"zeta-agent\"\n"
                                 "[agents.alpha]\ncmd = \"alpha-agent\"\nmodel = \"m1\"\n"}});
  EXPECT_EQ(text_of(p, "trust"), "needs_approval");
  std::vector<std::string> ids;
  for (const auto& a : api->get("/api/v1/agents?project_id=" + text_of(p, "id")).array()) {
    ids.push_back(text_of(a, "id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "gemini", "opencode", "aider", "shell"}));
}

// Without its program variable (even an empty one counts as a program) the
// core looks for `claude` on the PATH, and finds none here.
class HttpAgentsWithoutClaudeTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {.env = {{"PATH", "/usr/bin:/bin"}}, .unset = {"KELVO_CLAUDE_BIN"}};
  }
};

TEST_F(HttpAgentsWithoutClaudeTest, ClaudeCodeIsNotInstalled) {
  auto r = api->get("/api/v1/agents");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.json().as_array();
  EXPECT_EQ(text_of(list[0], "id"), "claude-code");
  EXPECT_EQ(list[0].at("installed"), false);
  EXPECT_TRUE(list[0].at("version").is_null());
}

// How many "--version" runs the fake agents logged.
std::size_t version_probes(const fs::path& log) {
  std::size_t n = 0;
  for (const auto& start : agent_log_records(log, "start")) n += start.at("argv") == json::array{"--version"};
  return n;
}

// Every program's --version never answers.
class HttpHungProbeTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_VERSION_SLEEP", "600"}, {"FAKE_AGENT_LOG", (tmp / "agents.log").string()}}};
  }

  std::size_t probes() { return version_probes(tmp / "agents.log"); }
};

// A probe that never ends costs its time limit once per program file: two
// lists at once share it, and a later list, the files unchanged, runs
// nothing. The limit is long enough for a slow program: the real Gemini
// took 6 seconds to print its version on a busy machine.
TEST_F(HttpHungProbeTest, AProbeThatNeverEndsLeavesTheVersionUnknownAndIsNotRunAgain) {
  const auto started = std::chrono::steady_clock::now();
  Reply beside;
  std::thread other([&] { beside = core->http().get("/api/v1/agents"); });
  auto r = api->get("/api/v1/agents");
  const auto took = std::chrono::steady_clock::now() - started;
  other.join();
  for (const Reply* reply : {&r, &beside}) {
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto list = reply->json().as_array();
    EXPECT_EQ(list[0].at("installed"), true);
    EXPECT_TRUE(list[0].at("version").is_null());
  }
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_EQ(probes(), 1u);  // Claude Code's program, the one found here

  auto again = api->get("/api/v1/agents");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(probes(), 1u);
}

// Every program answers as the real Gemini did, once the test lets it: as
// late as the test needs.
class HttpSlowProbeTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    const fs::path fixtures(KELVO_TEST_FIXTURES);
    std::string version = read_file(fixtures / "agent-output" / "gemini-version.txt");
    while (!version.empty() && version.back() == '\n') version.pop_back();
    return {{{"PATH", (fixtures / "fake-agents").string() + ":/usr/bin:/bin"},
             {"FAKE_AGENT_VERSION", version},
             {"FAKE_AGENT_VERSION_WAIT", answer().string()},
             {"FAKE_AGENT_LOG", (tmp / "agents.log").string()}}};
  }

  // Made by the test: the probes answer from then on.
  fs::path answer() const { return tmp / "answer"; }

  std::size_t probes() { return version_probes(tmp / "agents.log"); }
};

TEST_F(HttpSlowProbeTest, ASlowProgramShowsItsVersionAndIsAskedOnce) {
  auto asked_first = std::async(std::launch::async, [&] { return api->get("/api/v1/agents"); });
  // Every program runs and the list waits for their answers.
  ASSERT_TRUE(eventually([&] { return probes() == 5; })) << core->log();
  EXPECT_EQ(asked_first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  write_file(answer(), "");
  auto first = asked_first.get();
  ASSERT_EQ(first.status, 200) << first.body;
  auto list = first.json().as_array();
  ASSERT_EQ(text_of(list[2], "id"), "gemini");
  EXPECT_EQ(text_of(list[2], "version"), "0.61.0");
  const std::size_t asked = probes();
  EXPECT_EQ(asked, 5u);  // claude, codex, gemini, opencode and aider

  // The programs' files are as they were: nothing is run again.
  auto second = api->get("/api/v1/agents");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(probes(), asked);
}

}  // namespace
}  // namespace kelvo::e2e
