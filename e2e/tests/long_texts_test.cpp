// Texts longer than one command-line argument may hold (Linux starts no
// program with an argument of 128 KiB or more) through the built core: the
// user's standing instructions, a first prompt, a chat or team message. Each
// reaches its agent whole by another way than the command line, or, where
// the agent has none, is refused before anything is made; a start that
// still fails for this is the caller's to fix (400), never the core's (500).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// 140,000 bytes in lines, ending with `end`: longer than one argument holds.
std::string long_text(const std::string& end) {
  std::string text;
  while (text.size() < 140'000) text += "a line of the text, one of many\n";
  return text + end;
}

class LongTextsTest : public CoreTest {
 protected:
  CoreOptions core_options() override { return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}}}; }

  // The fake `program`'s log records of `event`, in order.
  std::vector<json::object> records(const std::string& program, const std::string& event) {
    std::vector<json::object> out;
    for (auto& r : agent_log_records(tmp / "agents.log", event)) {
      if (text_of(r, "program") == program) out.push_back(std::move(r));
    }
    return out;
  }

  // The texts of the user messages Claude Code chats took, in order.
  std::vector<std::string> claude_messages() {
    std::vector<std::string> out;
    for (const auto& r : records("claude", "input")) {
      const json::value line = json::parse(text_of(r, "text"));
      if (text_of(line, "type") == "user") out.push_back(text_of(line.at("message").at("content").at(0), "text"));
    }
    return out;
  }

  std::string chat_session(const std::string& agent, const std::string& prompt) {
    return text_of(create_session(json::serialize(json::object{
                       {"project_id", project_id()}, {"agent", agent}, {"mode", "chat"}, {"prompt", prompt}})),
                   "id");
  }

  Reply input(const std::string& id, const std::string& text) {
    return api->post("/api/v1/sessions/" + id + "/input", json::serialize(json::object{{"text", text}}));
  }

  // Waits for `n` turn ends in the session's transcript and the session
  // idle after them (a Codex turn's process ends after its turn_end); gives
  // the transcript.
  json::array wait_turns(const std::string& id, std::size_t n) {
    json::array items;
    const bool ended = eventually([&] {
      items = api->get("/api/v1/sessions/" + id + "/chat").json().as_array();
      std::size_t ends = 0;
      for (const auto& i : items) ends += text_of(i, "kind") == "turn_end";
      return ends >= n;
    });
    EXPECT_TRUE(ended) << "never " << n << " turn ends: " << json::serialize(items);
    wait_session(id, [](const json::object& s) { return text_of(s, "status") == "idle"; }, "idle");
    return items;
  }

  json::object idle_without_error(const std::string& id) {
    return wait_session(
        id,
        [](const json::object& s) {
          return text_of(s, "status") == "idle" && (!s.contains("last_error") || s.at("last_error").is_null());
        },
        "idle without an error");
  }

  const std::string& project_id() {
    if (project_.empty()) project_ = text_of(add_project("repo"), "id");
    return project_;
  }

  std::string project_;
};

// Instructions of any length are taken, and every Claude Code chat after
// them starts and works: its context, instructions and all, comes from a
// private file; input and a resume are answered as for any other session.
TEST_F(LongTextsTest, InstructionsOfAnyLengthKeepAClaudeChatWorking) {
  const std::string instructions = long_text("Always write tests first.");
  auto saved = api->put("/api/v1/settings", json::serialize(json::object{{"instructions", instructions}}));
  ASSERT_EQ(saved.status, 200) << saved.body;

  const std::string id = chat_session("claude-code", "Add a health check");
  wait_turns(id, 1);
  idle_without_error(id);
  const auto starts = records("claude", "start");
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> argv = argv_of(starts[0]);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--append-system-prompt-file"), 1);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--append-system-prompt"), 0);
  const auto contexts = records("claude", "context");
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_TRUE(text_of(contexts[0], "text").ends_with(instructions + "\n"));

  ASSERT_EQ(input(id, "And a readiness check").status, 204);
  wait_turns(id, 2);
  auto resumed = api->post("/api/v1/sessions/" + id + "/resume", "{}");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(claude_messages(), (std::vector<std::string>{"Add a health check", "And a readiness check"}));
  EXPECT_EQ(records("claude", "start").size(), 1u);
}

// A team whose goal, and the user's message to its lead, are longer than
// one argument works as any other: the lead's chat takes both whole.
TEST_F(LongTextsTest, ATeamTakesAGoalAndMessagesOfAnyLength) {
  const std::string goal = long_text("Ship the export.");
  auto made = api->post("/api/v1/teams", json::serialize(json::object{
                                             {"project_id", project_id()}, {"goal", goal}, {"template", "feature-squad"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const json::value team = made.json();
  const std::string team_id = text_of(team, "id");
  const std::string lead = text_of(team.at("members").at(0), "session_id");
  wait_turns(lead, 1);
  idle_without_error(lead);
  ASSERT_FALSE(claude_messages().empty());
  EXPECT_TRUE(claude_messages().front().starts_with("Team goal: " + goal + "\n\n"))
      << claude_messages().front().substr(0, 200);
  // The lead's context names the goal too: it came from its file.
  const auto contexts = records("claude", "context");
  EXPECT_FALSE(contexts.empty());
  for (const auto& context : contexts) EXPECT_NE(text_of(context, "text").find("Team goal: " + goal + "\n"), std::string::npos);

  const std::string message = long_text("Start with the CSV writer.");
  auto sent = api->post("/api/v1/teams/" + team_id + "/messages", json::serialize(json::object{{"text", message}}));
  ASSERT_EQ(sent.status, 204) << sent.body;
  ASSERT_TRUE(eventually([&] {
    const auto got = claude_messages();
    return std::find(got.begin(), got.end(), message) != got.end();
  })) << "the message never reached the lead";
  wait_turns(lead, 2);
  idle_without_error(lead);
}

// A Codex chat takes a first prompt and messages of any length on the
// program's input: each turn works to its end.
TEST_F(LongTextsTest, ACodexChatTakesMessagesOfAnyLength) {
  const std::string first = long_text("First, look around.");
  const std::string id = chat_session("codex", first);
  wait_turns(id, 1);
  const std::string next = long_text("Now fix it.");
  ASSERT_EQ(input(id, next).status, 204);
  const json::array items = wait_turns(id, 2);
  idle_without_error(id);

  const auto prompts = records("codex", "prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(text_of(prompts[0], "text").ends_with("\n---\n\n" + first));
  EXPECT_EQ(text_of(prompts[1], "text"), next);
  for (const auto& start : records("codex", "start")) {
    const std::vector<std::string> argv = argv_of(start);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--", "-"}));
  }
  for (const auto& item : items) {
    if (text_of(item, "kind") == "turn_end") {
      EXPECT_FALSE(item.at("is_error").as_bool()) << json::serialize(item);
    }
  }
}

// A custom agent's command finds its prompt only in KELVO_PROMPT, which
// cannot hold one this long: the session is refused, naming the limit,
// before any of it is made.
TEST_F(LongTextsTest, ACustomAgentsPromptTooLongIsRefusedBeforeAnythingIsMade) {
  const std::string pid =
      text_of(add_project("custom", {{"kelvo.toml", "[agents.mine]\ncmd = \"cat\"\n"}}), "id");
  const std::string url = "/api/v1/projects/" + pid + "/config/trust";
  auto review = api->get(url);
  ASSERT_EQ(review.status, 200) << review.body;
  ASSERT_EQ(api->post(url, json::serialize(json::object{{"hash", text_of(review.json(), "hash")}})).status, 200);

  auto refused = api->post("/api/v1/sessions", json::serialize(json::object{
                                                    {"project_id", pid}, {"agent", "mine"}, {"prompt", long_text("")}}));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.title(), "the prompt is too long for mine: at most 131058 bytes");
  EXPECT_EQ(api->get("/api/v1/sessions").body, "[]");
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM session"), "0");
  EXPECT_FALSE(fs::exists(core->data_dir() / "worktrees"));
}

// An argument too long that still reaches a start (here one the project's
// own configuration gives the agent) fails it as the caller's to fix,
// naming what is too long: the session tells it, and what would start the
// agent again (a resume, a chat's message) is answered 400 with it, never
// 500, as often as it is asked.
struct ConfiguredCase {
  std::string mode;
  std::string action;  // "resume" or "input"
  friend void PrintTo(const ConfiguredCase& c, std::ostream* os) { *os << c.mode << " " << c.action; }
};

class ConfiguredTooLongTest : public LongTextsTest, public ::testing::WithParamInterface<ConfiguredCase> {};

TEST_P(ConfiguredTooLongTest, TheSessionTellsItAndWhatWouldStartItIsRefused) {
  const std::string toml = "[agents.claude-code]\nargs = [\"--name\", \"" + std::string(140'000, 'n') + "\"]\n";
  const std::string pid = text_of(add_project("configured", {{"kelvo.toml", toml}}), "id");
  const std::string url = "/api/v1/projects/" + pid + "/config/trust";
  auto review = api->get(url);
  ASSERT_EQ(review.status, 200) << review.body;
  ASSERT_EQ(api->post(url, json::serialize(json::object{{"hash", text_of(review.json(), "hash")}})).status, 200);

  const std::string id = text_of(create_session(json::serialize(json::object{
                                     {"project_id", pid}, {"agent", "claude-code"}, {"mode", GetParam().mode}})),
                                 "id");
  const json::object failed = wait_session(
      id, [](const json::object& s) { return s.contains("last_error") && !s.at("last_error").is_null(); },
      "the failed start");
  const std::string why = "one argument is too long: 140000 bytes, where at most 131071 fit";
  EXPECT_NE(text_of(failed, "last_error").find(why), std::string::npos) << text_of(failed, "last_error");
  for (int i = 0; i < 2; ++i) {
    const Reply refused = GetParam().action == "resume" ? api->post("/api/v1/sessions/" + id + "/resume", "{}")
                                                        : input(id, "Say hi");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.title().find(why), std::string::npos) << refused.body;
  }
  EXPECT_TRUE(records("claude", "start").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfiguredTooLongTest,
                         ::testing::Values(ConfiguredCase{"terminal", "resume"}, ConfiguredCase{"chat", "resume"},
                                           ConfiguredCase{"chat", "input"}),
                         [](const auto& info) { return info.param.mode + "_" + info.param.action; });

// A terminal agent whose first prompt is too long for its command line gets
// it typed into its terminal once it is ready, whole, line ends and all, as
// the real programs take a paste.
struct TypedCase {
  std::string agent;
  std::string script;  // the program's start screens, then its input box
  friend void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.agent; }
};

class LongPromptTypedTest : public ScreenScriptTest, public ::testing::WithParamInterface<TypedCase> {
 protected:
  LongPromptTypedTest() : ScreenScriptTest(GetParam().script) {}
};

TEST_P(LongPromptTypedTest, TheFirstPromptIsTypedWhole) {
  const std::string prompt = long_text("Then say done.");
  const std::string id = start(GetParam().agent, prompt);
  // Typed, or the start failed (then there is nothing to wait for).
  ASSERT_TRUE(eventually([&] {
    const json::object s = session(id);
    return !records("input").empty() || (s.contains("last_error") && !s.at("last_error").is_null());
  }));
  ASSERT_FALSE(records("input").empty()) << text_of(session(id), "last_error") << "\n" << core->log();
  EXPECT_EQ(text_of(records("input")[0], "text"), prompt);
  const auto starts = records("start");
  ASSERT_EQ(starts.size(), 1u);
  for (const std::string& arg : argv_of(starts[0])) EXPECT_LT(arg.size(), 131'072u);
  EXPECT_NE(text_of(session(id), "status"), "error");
}

INSTANTIATE_TEST_SUITE_P(
    Agents, LongPromptTypedTest,
    ::testing::Values(TypedCase{"claude-code", "segment:claude/start/01;submit"},
                      TypedCase{"codex", "segment:codex/start/01;segment:codex/start/02;submit"},
                      TypedCase{"gemini", "segment:gemini/start/01;segment:gemini/start/02;submit"},
                      TypedCase{"opencode", "segment:opencode/start/01;submit"}),
    [](const ::testing::TestParamInfo<TypedCase>& info) {
      std::string name = info.param.agent;
      std::erase(name, '-');
      return name;
    });

// Codex hands its notify program a turn's end as one argument: every
// message of the conversation so far, the answer, ids and folder. Past
// 128 KiB the system starts no program, and Codex draws the turn's end all
// the same: after a long answer to a short message, after a message a few
// hundred bytes short of that alone, and after any message once the
// conversation holds one over it. Each end is told once, from the screen
// where the program never ran, from the program where it did.
struct CodexTurn {
  const char* name;    // the file its end waits for
  const char* notify;  // the fake's step that reports it
  bool notified;       // its notify program ran
};
constexpr CodexTurn kCodexTurns[] = {
    {"short", "notify-taken:Hi", true},   {"answer", "notify-long:5000", false}, {"again", "notify-taken:Hi", true},
    {"under", "notify-taken:Hi", false},  {"long", "notify-taken:Hi", false},    {"after", "notify-taken:Hi", false},
};

std::string codex_turns_script() {
  std::string script = "segment:codex/answer/01;segment:codex/answer/02;";
  for (const auto& turn : kCodexTurns) {
    script += "submit;segment:codex/answer/04;wait:{tmp}/" + std::string(turn.name) + ";" + turn.notify +
              ";segment:codex/answer/05;";
  }
  return script + "submit";
}

class CodexLongMessageTest : public ScreenScriptTest {
 protected:
  CodexLongMessageTest() : ScreenScriptTest(codex_turns_script()) {}

  static std::string message_of(std::string_view name) {
    // The most one argument holds, less a few hundred bytes: the message
    // alone fits, not with what the notify program is handed beside it.
    if (name == "under") return std::string(131'071 - 300, 'u');
    if (name == "long") return long_text("Then say done.");
    return "Say hi, " + std::string(name);
  }
};

TEST_F(CodexLongMessageTest, EachTurnsEndIsToldOnceWhetherItsNotifyProgramRanOrNot) {
  const std::string id = start("codex");
  settled(id, "idle", false);
  for (const auto& turn : kCodexTurns) {
    SCOPED_TRACE(turn.name);
    const std::string message = message_of(turn.name);
    const std::size_t calls = records("notify").size();
    EventStream events(*core);
    ASSERT_EQ(input(id, message), 204);
    settled(id, "running", false);
    write_file(tmp / turn.name, "");
    ASSERT_TRUE(eventually([&] { return records("notify").size() == calls + 1; })) << read_file(tmp / "agents.log");
    EXPECT_EQ(records("notify").back().contains("exit"), turn.notified);
    EXPECT_EQ(text_of(records("input").back(), "text"), message);
    const auto told = told_once_before_rename(events, id, "Turn over " + std::string(turn.name));
    ASSERT_EQ(told.size(), 1u) << kinds(told);
    EXPECT_EQ(text_of(told[0], "body"), "Finished \u2014 ready for review.");
    EXPECT_EQ(text_of(session(id), "status"), "idle");
  }
}

}  // namespace
}  // namespace kelvo::e2e
