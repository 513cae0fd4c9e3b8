/*
 * Pins down what each agent adapter produces for a launch: program, arguments, environment, files,
 * and any text to be typed or piped in. Most tests share one pattern: a helper builds a base
 * context, a table of cases changes it, and the result is compared word for word, so the order of
 * arguments is part of the contract. The tests only inspect the returned commands and never start
 * an agent from them. Environment variables are the shared state: the fixture sets them for a
 * whole test, and inner scopes override them. The version tests do run programs, and because probe
 * answers are kept per program file, they need fresh paths.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "core/adapters/claude.h"
#include "core/adapters/clis.h"
#include "core/adapters/generic.h"
#include "core/adapters/registry.h"
#include "core/adapters/tests/scoped_env.h"
#include "core/adapters/version.h"
#include "core/process/arg_limit.h"
#include "testing/support/temp_dir.h"

namespace kelvo::adapters {
namespace {

using testing::ScopedEnv;
using Words = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The folder serves as the whole PATH in the fixture and as the prefix of the expected program
// paths, so a lookup has to return the full path, such as kFakes + "/claude", and not the bare
// name.
const std::string kFakes = std::string(KELVO_TEST_FIXTURES) + "/fake-agents";
// Lowercase version 4 UUIDs only: the third group starts with the version digit 4 and the fourth
// with one of the variant digits 8, 9, a or b. For example 11111111-2222-4333-8444-555555555555
// matches.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Builds one agent entry as the configuration would hold it. Leaving `cmd` out and passing "" are
// different inputs: for an id that is not built in, no command means no agent, while an empty
// command still makes one.
config::AgentConfig entry(std::optional<std::string> model, Words args = {},
                          std::map<std::string, std::string> env = {},
                          std::optional<std::string> cmd = std::nullopt) {
  config::AgentConfig c;
  c.model = std::move(model);
  c.args = std::move(args);
  c.env = std::move(env);
  c.cmd = std::move(cmd);
  return c;
}

// A fresh, non-resuming launch with no model and no entry of its own, so whatever a case adds is
// the only source of the extra arguments. The state directory is where Claude's settings file is
// expected.
LaunchContext context(std::string prompt = "") {
  LaunchContext c;
  c.session_id = "01SESSION";
  c.worktree = "/work/tree";
  c.prompt = std::move(prompt);
  c.state_dir = "/data/logs/01SESSION";
  // The program path is quoted, with the argument outside the quotes, because this is one command
  // line and not a list of words. Codex needs it split, as kNotify shows.
  c.hook_command = "\"/opt/kelvo/kelvo-core\" hook";
  return c;
}

// The hook command of context() in the form Codex gets it: the quotes are removed and each word
// becomes one JSON string in an array.
const std::string kNotify = R"(notify=["/opt/kelvo/kelvo-core","hook"])";

// The fake agents found on PATH, and no Claude override. Gemini trusts
// the folders it starts in here: where it would ask first, it takes its
// prompt typed (gemini_trust_test.cpp).
class AdaptersTest : public ::testing::Test {
 protected:
  // The fakes replace PATH instead of being put in front of it, so an agent really installed on
  // the machine can't be found and change a result.
  ScopedEnv path_{"PATH", kFakes};
  // A value here would be used as Claude's program without any lookup, so one left in the
  // developer's environment would break each test that expects the fake's path.
  ScopedEnv claude_bin_{"KELVO_CLAUDE_BIN", std::nullopt};
  // Without this the Gemini cases that expect "--prompt-interactive=" in the arguments would
  // depend on the environment of whoever runs the tests.
  ScopedEnv gemini_trusts_{"GEMINI_CLI_TRUST_WORKSPACE", "true"};
};

// Built-in adapters come first in a fixed order, and custom ones follow sorted by id, whatever the
// order of the entries here. An entry under a built-in id adds no second adapter, and "other" is
// dropped because it has a model but no command.
TEST_F(AdaptersTest, RegistryOrderAndOverrides) {
  std::map<std::string, config::AgentConfig> agents = {
      {"codex", entry("o3", {}, {}, "my-codex")},  // a built-in id: an override, never custom
      {"mine", entry(std::nullopt, {}, {}, "")},    // an empty command counts
      {"other", entry("x")},                        // no command: nothing
      {"b", entry(std::nullopt, {}, {}, "run-b")},
      {"a", entry(std::nullopt, {}, {}, "run-a")},
      {"claude-code", entry("opus")},
  };
  auto list = registry(agents);
  Words ids;
  for (const auto& a : list) ids.push_back(a->id());
  EXPECT_EQ(ids, (Words{"claude-code", "codex", "gemini", "opencode", "aider", "shell", "a", "b",
                        "mine"}));
  // With no entries, just the six built-in adapters remain.
  EXPECT_EQ(registry({}).size(), 6u);

  // Claude Code holds its entry for launches whose context brings none.
  auto spec = find_adapter(list, "claude-code")->launch(context());
  // A missing spec ends the test here, before the indexing below. The arguments start with
  // "--settings", its path, "--session-id" and the id, which puts "--model" at index 4 and its
  // value at 5.
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->args[4], "--model");
  EXPECT_EQ(spec->args[5], "opus");
  // An unknown id gives a null pointer, so callers have to check before they use the result.
  EXPECT_EQ(find_adapter(list, "nope"), nullptr);
}

// A live session's screen holds its registry: a project with agents of its
// own gets them, and one without shares the plain registry rather than
// holding a copy per session.
TEST_F(AdaptersTest, HeldRegistryIsSharedOnlyWithoutEntries) {
  // The comparisons below are between pointers and not contents: equal means that both callers
  // hold the same registry object.
  const auto plain = held_registry({});
  EXPECT_EQ(held_registry({}), plain);
  EXPECT_EQ(plain->size(), 6u);
  // The plain registry hands out the very adapter that built_in() returns, not another one of the
  // same kind.
  EXPECT_EQ(find_adapter(*plain, "claude-code"), built_in("claude-code"));

  const std::map<std::string, config::AgentConfig> agents = {{"mine", entry(std::nullopt, {}, {}, "run-mine")},
                                                              {"claude-code", entry("opus")}};
  // Entries give a separate registry, with both the custom agent and the override of the built-in
  // one. The plain registry must stay as it was, since the sessions without entries share it.
  const auto own = held_registry(agents);
  EXPECT_NE(own, plain);
  ASSERT_NE(find_adapter(*own, "mine"), nullptr);
  EXPECT_EQ(find_adapter(*plain, "mine"), nullptr);
  auto spec = find_adapter(*own, "claude-code")->launch(context());
  ASSERT_TRUE(spec);
  // Index 5 is the value after "--model", as in a fresh launch without a prompt. It shows that the
  // override reached the adapter.
  EXPECT_EQ(spec->args[5], "opus");
}

// Two custom agents take part: "mine" sets its own prompt pattern and idle time, "plain" sets
// neither and so shows the defaults, no pattern and 4 seconds.
TEST_F(AdaptersTest, ConstantsOfEveryAdapter) {
  auto custom_entry = entry(std::nullopt, {}, {}, "x");
  custom_entry.prompt_regex = "\\$ $";
  // An explicit zero has to survive as zero. If it were treated as unset, the expected value would
  // be the default 4.
  custom_entry.idle_seconds = 0;
  auto list = registry({{"mine", custom_entry}, {"plain", entry(std::nullopt, {}, {}, "y")}});
  // The rows are matched to the registry by position, so they must stand in registry order:
  // built-in adapters first, then "mine" and "plain". A new built-in adapter needs a row at its
  // own place.
  struct Case {
    std::string id, name;
    // False just for Claude Code and Codex, the two whose launches pass on the hook command.
    // InfoOfEveryAdapter expects the opposite value in `exact_status` for each adapter.
    bool heuristics;
    // The bytes to send to the terminal: "\x1b" is Esc and "\x03" is Ctrl-C.
    std::string interrupt;
    std::optional<std::string> pattern;
    std::uint64_t idle;
    Words attention;  // trust questions
    Words sign_in = {};
  };
  const Case cases[] = {
      {"claude-code", "Claude Code", false, "\x1b", std::nullopt, 4,
       {"trust this folder", "Do you trust the files in this folder",
        "Is this a project you created or one you trust?"}},
      {"codex", "Codex CLI", false, "\x1b", std::nullopt, 4, {"Trust this folder?"}, {"Sign in with ChatGPT"}},
      // Gemini and OpenCode quit on Ctrl-C; Esc stops their turn.
      {"gemini", "Gemini CLI", true, "\x1b", std::nullopt, 5, {"Do you trust the files in this folder?"},
       {"How would you like to authenticate"}},
      {"opencode", "OpenCode", true, "\x1b", std::nullopt, 5, {}},
      {"aider", "Aider", true, "\x03", R"((?m)^[\w -]*> ?$)", 3, {}},
      {"shell", "Terminal only", true, "\x03", std::nullopt, 4, {}},
      {"mine", "mine", true, "\x03", "\\$ $", 0, {}},  // 0 stays 0 here; the watcher makes it 1 s
      {"plain", "plain", true, "\x03", std::nullopt, 4, {}},
  };
  // Must stop the test on a mismatch, because the loop uses one index for both the list and the
  // table.
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = *list[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(a.id(), c.id);
    EXPECT_EQ(a.name(), c.name);
    EXPECT_EQ(a.uses_heuristics(), c.heuristics);
    EXPECT_EQ(a.interrupt_keys(), c.interrupt);
    // Carriage return is what a terminal sends for the Enter key; a line feed would not be the
    // same key to a full-screen program.
    EXPECT_EQ(a.submit_keys(), "\r");
    EXPECT_EQ(a.heuristics().prompt_regex, c.pattern);
    EXPECT_EQ(a.heuristics().idle_seconds, c.idle);
    EXPECT_EQ(a.attention_patterns(), c.attention);
    EXPECT_EQ(a.sign_in_patterns(), c.sign_in);
  }
}

// The order under test is settings file, conversation, model, the entry's arguments, and last the
// prompt after "--". A resumed launch leaves the prompt out, even if it has no id to resume and
// has to start a new conversation.
TEST_F(AdaptersTest, ClaudeCommandLines) {
  claude::ClaudeCode adapter;
  // The state directory of context() plus a fixed file name. The same path must appear after
  // "--settings" and in the list of files to write, or Claude would be pointed at a file that
  // isn't there.
  const std::string settings = "/data/logs/01SESSION/claude-settings.json";
  const std::string uuid = "<uuid>";
  struct Case {
    std::string what;
    LaunchContext ctx;
    Words args;  // "<uuid>" stands for a fresh id
    std::optional<std::string> session;
  };
  // Takes the context by value, changes that copy and returns it, so a case can be written as one
  // expression inside the table.
  auto with = [](LaunchContext c, auto f) {
    f(c);
    return c;
  };
  const Case cases[] = {
      {"new, model and one config argument",
       with(context("fix the bug"),
            [](auto& c) {
              // The model comes from the session here and the extra flag from the entry, which
              // shows that the two sources combine in one command line.
              c.model = "sonnet";
              c.agent_config = entry(std::nullopt, {"--verbose"});
            }),
       {"--settings", settings, "--session-id", uuid, "--model", "sonnet", "--verbose", "--",
        "fix the bug"},
       uuid},
      {"resume with a recorded id",
       with(context("fix the bug"),
            [](auto& c) {
              c.resume = true;
              // With an id to resume, "--resume" and that id take the place of "--session-id", and
              // the same id is reported back as the session's conversation.
              c.resume_id = "abc-123";
              c.agent_config = entry("haiku", {"--verbose"});
            }),
       {"--settings", settings, "--resume", "abc-123", "--model", "haiku", "--verbose"},
       "abc-123"},
      {"resume without an id starts fresh without the prompt",
       with(context("fix the bug"), [](auto& c) { c.resume = true; }),
       {"--settings", settings, "--session-id", uuid},
       uuid},
      {"a blank prompt is not passed", context(" \n\t\r\n "),
       {"--settings", settings, "--session-id", uuid}, uuid},
      {"the prompt is passed untrimmed", context("  spaced \n"),
       {"--settings", settings, "--session-id", uuid, "--", "  spaced \n"}, uuid},
      {"the session's model beats the config's",
       with(context(), [](auto& c) {
         // With "opus" on the session and "haiku" in the entry, exactly one "--model" is expected.
         // Passing both would leave the choice to the program.
         c.model = "opus";
         c.agent_config = entry("haiku");
       }),
       {"--settings", settings, "--session-id", uuid, "--model", "opus"}, uuid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = adapter.launch(c.ctx);
    ASSERT_TRUE(spec) << spec.error().message();
    // Holds only while the override variable is unset and PATH is the fakes' folder, both of which
    // the fixture sees to.
    EXPECT_EQ(spec->program, kFakes + "/claude");
    Words args = spec->args;
    std::optional<std::string> session = spec->agent_session_id;
    // A fresh id can't be known in advance. It is checked for its form, then for being the same in
    // the arguments and in the spec, and only then replaced by the placeholder in both, so that
    // the comparisons below can be exact.
    if (c.session == uuid) {
      ASSERT_TRUE(session && std::regex_match(*session, kUuid));
      // The bounds-checked at() makes a command line that is too short fail with an exception
      // instead of reading past the end. Index 3 is the value after "--session-id".
      ASSERT_EQ(args.at(3), *session);
      args[3] = uuid;
      session = uuid;
    }
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(session, c.session);
    // These prompts are short enough for the command line, so none may be typed as well; the agent
    // would get it twice.
    EXPECT_FALSE(spec->prompt_to_type);
    ASSERT_EQ(spec->files.size(), 1u);
    EXPECT_EQ(spec->files[0].first, settings);
    // Only the hook command decides the content. The text itself is spelled out in
    // ClaudeHookSettingsTest, so a change of format shows up there.
    EXPECT_EQ(spec->files[0].second, claude::hook_settings_text(c.ctx.hook_command));
  }
  // Fresh ids differ between launches.
  EXPECT_NE(adapter.launch(context())->agent_session_id, adapter.launch(context())->agent_session_id);
}

TEST_F(AdaptersTest, ClaudeProgramAndEnvironment) {
  {
    // The path doesn't exist and the launch still succeeds, so an incorrect override shows only
    // when the program is started.
    ScopedEnv bin("KELVO_CLAUDE_BIN", "/nonexistent/claude");  // used without a check
    auto spec = claude::ClaudeCode().launch(context());
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->program, "/nonexistent/claude");
  }
  auto ctx = context();
  ctx.agent_config = entry(std::nullopt, {}, {{"ZED", "1"}, {"ALPHA", "2"}});
  // The entry's variables are kept in a std::map, which makes the resulting list sorted by name
  // and the same for each launch.
  EXPECT_EQ(claude::ClaudeCode().launch(ctx)->env, (Pairs{{"ALPHA", "2"}, {"ZED", "1"}}));
  // The context's entry replaces the held one as a whole.
  claude::ClaudeCode held(entry("opus", {"--held"}));
  ctx.agent_config = entry(std::nullopt, {"--ctx"});
  // Five arguments are "--settings", its path, "--session-id", the id and "--ctx". Had the two
  // entries been merged, "--model", "opus" or "--held" would raise the count.
  EXPECT_EQ(held.launch(ctx)->args.back(), "--ctx");
  EXPECT_EQ(held.launch(ctx)->args.size(), 5u);

  // An empty folder as PATH makes the lookup fail. The fixture leaves the override unset, so there
  // is nothing to fall back on and the launch returns an error with a message for the user.
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto missing = claude::ClaudeCode().launch(context("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Claude Code (`claude`) is not installed or not on PATH");
}

// These follow "exec", or "exec resume <thread>", and come before the sandbox setting.
const Words kCodexFlags = {"--json", "--skip-git-repo-check"};

// A new conversation with everything the Claude command line needs and no model, effort or
// permission mode, so the cases show the defaults. The two denied reads are there to show how a
// list is joined: with a comma, into one argument.
ChatLaunchContext chat_context() {
  ChatLaunchContext c;
  c.context = "You are running inside Kelvo.\n";
  c.mcp_config = "/data/logs/01SESSION/mcp.json";
  c.denied_reads = {"Read(//data/core.token)", "Read(~/.ssh/**)"};
  c.uploads_dir = "/data/uploads/01PROJECT";
  // The conversation has its id from the start. `resume` alone decides whether it is passed with
  // "--session-id" or with "--resume".
  c.conversation = {.id = "11111111-2222-4333-8444-555555555555", .resume = false};
  return c;
}

// Unlike a terminal launch, a chat has a long common head and puts the conversation last, after
// the model and the entry's arguments.
TEST_F(AdaptersTest, ClaudeChatCommandLines) {
  // One single argument: the adjacent literals are joined by the compiler, so each piece but the
  // last has to end with its own comma.
  const std::string tools =
      "mcp__kelvo__session_info,mcp__kelvo__service_stop,mcp__kelvo__service_logs,mcp__kelvo__checkpoint,"
      "mcp__kelvo__team_roster,mcp__kelvo__team_assign,mcp__kelvo__team_add,mcp__kelvo__team_report,"
      "mcp__kelvo__card_submit,mcp__kelvo__card_ask,mcp__kelvo__card_comment,mcp__kelvo__card_create,"
      "mcp__kelvo__board_list,mcp__kelvo__board_update,mcp__kelvo__remember,mcp__kelvo__set_title,Read,Grep,Glob,"
      "LS,TodoWrite,Bash(git status:*),Bash(git rev-parse:*),Bash(ls:*),Bash(pwd),Bash(wc:*)";
  // The arguments every chat process gets, with the permission mode given.
  const auto head = [&](const std::string& mode) {
    // Only the permission mode varies. The remaining values come from chat_context(), so a change
    // there has to be made here too.
    return Words{"-p",
                 "--input-format",
                 "stream-json",
                 "--output-format",
                 "stream-json",
                 "--verbose",
                 "--include-partial-messages",
                 "--replay-user-messages",
                 "--permission-prompt-tool",
                 "stdio",
                 "--permission-mode",
                 mode,
                 "--append-system-prompt",
                 "You are running inside Kelvo.\n",
                 "--mcp-config",
                 "/data/logs/01SESSION/mcp.json",
                 "--allowedTools",
                 tools,
                 "--disallowedTools",
                 "Read(//data/core.token),Read(~/.ssh/**)",
                 "--add-dir",
                 "/data/uploads/01PROJECT"};
  };
  const std::string id = "11111111-2222-4333-8444-555555555555";
  // Each case edits a new chat_context(), so no change carries over to the next. Note the two ways
  // of handling odd values: the permission mode is passed on as it is, while an effort outside
  // low, medium, high, xhigh and max is left out without an error. The match is exact, so "High"
  // is left out too.
  struct Case {
    std::string what;
    std::function<void(ChatLaunchContext&)> change;
    std::string mode;
    Words tail;  // after the common head
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, "acceptEdits", {"--session-id", id}},
      {"the session's permission mode, unchecked", [](auto& c) { c.permission_mode = "plan"; }, "plan",
       {"--session-id", id}},
      {"resume", [](auto& c) { c.conversation.resume = true; }, "acceptEdits", {"--resume", id}},
      {"effort low", [](auto& c) { c.effort = "low"; }, "acceptEdits", {"--effort", "low", "--session-id", id}},
      {"effort medium", [](auto& c) { c.effort = "medium"; }, "acceptEdits",
       {"--effort", "medium", "--session-id", id}},
      {"effort high", [](auto& c) { c.effort = "high"; }, "acceptEdits", {"--effort", "high", "--session-id", id}},
      {"effort xhigh", [](auto& c) { c.effort = "xhigh"; }, "acceptEdits",
       {"--effort", "xhigh", "--session-id", id}},
      {"effort max", [](auto& c) { c.effort = "max"; }, "acceptEdits", {"--effort", "max", "--session-id", id}},
      {"effort with a capital", [](auto& c) { c.effort = "High"; }, "acceptEdits", {"--session-id", id}},
      {"unknown effort", [](auto& c) { c.effort = "extreme"; }, "acceptEdits", {"--session-id", id}},
      {"blank effort", [](auto& c) { c.effort = ""; }, "acceptEdits", {"--session-id", id}},
      {"the session's model beats the entry's",
       [](auto& c) {
         c.model = "opus";
         c.agent_model = "haiku";
       },
       "acceptEdits", {"--model", "opus", "--session-id", id}},
      {"the entry's model", [](auto& c) { c.agent_model = "haiku"; }, "acceptEdits",
       {"--model", "haiku", "--session-id", id}},
      {"everything, in order",
       [](auto& c) {
         c.effort = "max";
         c.model = "sonnet";
         // "--model=x" is passed on although the session has set a model already. The entry's
         // arguments are not searched or filtered, they only come after the options the adapter
         // adds itself.
         c.agent_args = {"--verbose", "--model=x"};
         c.conversation.resume = true;
       },
       "acceptEdits", {"--effort", "max", "--model", "sonnet", "--verbose", "--model=x", "--resume", id}},
  };
  // Fixes the program without a lookup, so this test is about the arguments alone.
  ScopedEnv bin("KELVO_CLAUDE_BIN", "/opt/claude");
  const claude::ClaudeCode adapter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChatLaunchContext ctx = chat_context();
    c.change(ctx);
    auto cmd = adapter.chat_command(ctx);
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->program, "/opt/claude");
    Words expected = head(c.mode);
    // For the "resume" case this appends "--resume" and the id to the head, with nothing between
    // them and the uploads folder.
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(cmd->args, expected);
  }
}

// Covers the two ways to get an error instead of a chat command: a chat agent whose program can't
// be found, and an agent that has no chat command at all.
TEST_F(AdaptersTest, OnlyAChatAgentHasAChatCommand) {
  {
    testing::TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    // The fixture clears only Claude's override. Codex has one of its own, and if it were set the
    // lookup under test would be skipped.
    ScopedEnv codex_bin("KELVO_CODEX_BIN", std::nullopt);
    auto missing = claude::ClaudeCode().chat_command(chat_context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Claude Code (`claude`) is not installed or not on PATH");
    auto no_codex = clis::Codex().chat_command(chat_context());
    ASSERT_FALSE(no_codex);
    // The wording differs from the terminal launch, which says "Codex CLI" where a chat says
    // "Codex".
    EXPECT_EQ(no_codex.error().message(), "Codex (`codex`) is not installed or not on PATH");
  }
  // Stands outside the block with the empty PATH, so the error comes from Gemini having no chat
  // command and not from a missing program.
  EXPECT_FALSE(clis::Gemini().chat_command(chat_context()));
}

// A Codex chat starts one "exec" per turn, with that turn's prompt on the command line. The
// conversation therefore stands right after "exec" as a subcommand, where Claude has it as the
// last option.
TEST_F(AdaptersTest, CodexTurnCommandLines) {
  // Three settings describe the tool server: its program, its arguments and one environment
  // variable. The variable names the file that holds the hook URL, so the URL itself doesn't show
  // up on the command line.
  const Words tools = {"-c", R"(mcp_servers.kelvo.command="/opt/kelvo/kelvo-core")",
                       "-c", R"(mcp_servers.kelvo.args=["mcp"])",
                       "-c", R"(mcp_servers.kelvo.env.KELVO_HOOK_URL_FILE="/data/logs/01SESSION/hook-url")"};
  // The sandbox for new and resumed threads when no mode is set, and also for the mode "default".
  // Only "plan" narrows it to reading, and only "bypassPermissions" replaces the setting by a
  // flag.
  const Words workspace = {"-c", R"(sandbox_mode="workspace-write")"};
  struct Case {
    std::string what;
    std::function<void(ChatLaunchContext&)> change;
    // Holds "resume" and the thread id for a resumed thread and is empty for a new one.
    Words head;     // after "exec"
    Words sandbox;  // the sandbox arguments
    Words between;  // after the sandbox, before the tool server
    // The entry's own arguments. They come after the settings of the adapter but still before
    // "--", since they would be read as the prompt behind it.
    Words tail;     // after the tool server, before "--" and the prompt
  };
  const Case cases[] = {
      {"a new thread", [](auto&) {}, {}, workspace, {}, {}},
      {"resumed", [](auto& c) { c.conversation = {"th1", true}; }, {"resume", "th1"}, workspace, {}, {}},
      {"plan", [](auto& c) { c.permission_mode = "plan"; }, {}, {"-c", R"(sandbox_mode="read-only")"}, {}, {}},
      {"bypass", [](auto& c) { c.permission_mode = "bypassPermissions"; }, {},
       {"--dangerously-bypass-approvals-and-sandbox"}, {}, {}},
      {"default", [](auto& c) { c.permission_mode = "default"; }, {}, workspace, {}, {}},
      {"the session's model beats the entry's",
       [](auto& c) {
         c.model = "gpt-5";
         c.agent_model = "o3";
       },
       {}, workspace, {"-m", "gpt-5"}, {}},
      {"the entry's model and flags",
       [](auto& c) {
         // Gives in full: exec, the two common flags, the sandbox setting, -m o3, the three tool
         // server settings, --search, "--" and the prompt.
         c.agent_model = "o3";
         c.agent_args = {"--search"};
       },
       {}, workspace, {"-m", "o3"}, {"--search"}},
      {"no effort for Codex", [](auto& c) { c.effort = "high"; }, {}, workspace, {}, {}},
  };
  ScopedEnv bin("KELVO_CODEX_BIN", "/opt/codex");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The base context also carries the standing text, the denied reads, the uploads folder and
    // Claude's tool configuration. The exact comparison below shows that none of them is put into
    // a Codex command line.
    ChatLaunchContext ctx = chat_context();
    ctx.tool_bridge = "/opt/kelvo/kelvo-core";
    ctx.hook_url_file = "/data/logs/01SESSION/hook-url";
    // Begins with a dash on purpose: without the "--" before it, Codex would take it for an
    // option.
    ctx.prompt = "- item";
    c.change(ctx);
    auto cmd = clis::Codex().chat_command(ctx);
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->program, "/opt/codex");
    Words expected = {"exec"};
    // The order of this list is the order of the command line. It holds pointers, so the shared
    // parts are used in place and only the words are copied.
    for (const Words* part : {&c.head, &kCodexFlags, &c.sandbox, &c.between, &tools, &c.tail}) {
      expected.insert(expected.end(), part->begin(), part->end());
    }
    expected.insert(expected.end(), {"--", "- item"});
    EXPECT_EQ(cmd->args, expected);
  }
}

// Paths go into the settings as quoted strings, so characters that would end or break the string
// have to be escaped. The first value has quotes and a backslash, the second has control
// characters.
TEST_F(AdaptersTest, CodexToolServerValuesAreJsonStrings) {
  ScopedEnv bin("KELVO_CODEX_BIN", "/opt/codex");
  ChatLaunchContext ctx = chat_context();
  ctx.tool_bridge = "/opt/my \"kelvo\"\\core";
  ctx.hook_url_file = "/data/a\nb\x01/hook-url";
  auto cmd = clis::Codex().chat_command(ctx);
  ASSERT_TRUE(cmd);
  const Words& a = cmd->args;
  // Raw strings show the argument exactly as the program gets it, with each backslash written
  // once.
  EXPECT_NE(std::find(a.begin(), a.end(), R"(mcp_servers.kelvo.command="/opt/my \"kelvo\"\\core")"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), R"(mcp_servers.kelvo.env.KELVO_HOOK_URL_FILE="/data/a\nb\u0001/hook-url")"),
            a.end());
}

// Compares the whole text, so indentation, the alphabetical order of keys and the missing line end
// after the last brace all count. Each of the six events gets the same command.
TEST(ClaudeHookSettingsTest, FileIsExact) {
  // In a raw string the backslashes are real characters of the file: they are the JSON escapes for
  // the quotes around a program path with a space in it.
  const std::string want = R"({
  "hooks": {
    "Notification": [
      {
        "hooks": [
          {
            "command": "\"/opt/my tools/kelvo-core\" hook",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ],
    "SessionEnd": [
      {
        "hooks": [
          {
            "command": "\"/opt/my tools/kelvo-core\" hook",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "command": "\"/opt/my tools/kelvo-core\" hook",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "\"/opt/my tools/kelvo-core\" hook",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ],
    "StopFailure": [
      {
        "hooks": [
          {
            "command": "\"/opt/my tools/kelvo-core\" hook",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ],
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "command": "\"/opt/my tools/kelvo-core\" hook",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ]
  }
})";
  EXPECT_EQ(claude::hook_settings_text("\"/opt/my tools/kelvo-core\" hook"), want);
}

// One table for the four agents that write no files. It shows how differently they resume: with a
// subcommand, an option with an id, or a plain flag. In each resumed case the prompt is left out.
TEST_F(AdaptersTest, CommandLineAgents) {
  clis::Codex codex;
  clis::Gemini gemini;
  clis::OpenCode opencode;
  clis::Aider aider;
  struct Case {
    std::string what;
    // Points at the adapters declared above, which must therefore outlive the table. The address
    // also tells the loop which program to expect.
    const AgentAdapter* adapter;
    LaunchContext ctx;
    Words args;
    // Set only for Aider here. Each carriage return and line feed becomes a space of its own, so
    // "one\r\nline" gets two spaces and "two\nthree" one, and no line end can submit the prompt
    // halfway.
    std::optional<std::string> typed = std::nullopt;
    std::optional<std::string> recorded = std::nullopt;  // the conversation recorded on the session
  };
  auto with = [](LaunchContext c, auto f) {
    f(c);
    return c;
  };
  auto resumed = [](std::optional<std::string> id) {
    // Captures the id by copy, since the parameter is gone by the time `with` calls the returned
    // function.
    return [id](LaunchContext& c) {
      c.resume = true;
      c.resume_id = id;
    };
  };
  // Sets both a session model and an entry model, so each case that uses it also checks that "m1"
  // wins and "ignored" appears nowhere.
  auto full = [](LaunchContext& c) {
    c.model = "m1";
    c.agent_config = entry("ignored", {"--x", "y"});
  };
  const Case cases[] = {
      {"codex fresh", &codex, context("do it"), {"-c", kNotify, "--", "do it"}},
      // Its own conversation, never the latest of any folder ("--last").
      {"codex resume without thread", &codex, with(context("do it"), resumed(std::nullopt)), {"-c", kNotify}},
      {"codex resume", &codex, with(with(context("do it"), resumed("t-1")), full),
       {"resume", "t-1", "-c", kNotify, "-m", "m1", "--x", "y"}, std::nullopt, "t-1"},
      {"codex config model", &codex,
       with(context(), [](auto& c) { c.agent_config = entry("gpt-5.5"); }),
       {"-c", kNotify, "-m", "gpt-5.5"}},
      {"gemini fresh", &gemini, with(context("do it"), full), {"-m", "m1", "--x", "y", "--prompt-interactive=do it"}},
      {"gemini resume without id", &gemini, with(context("do it"), resumed(std::nullopt)),
       {"--resume", "latest"}},
      {"gemini resume", &gemini, with(with(context(), resumed("g-1")), full),
       {"-m", "m1", "--resume", "g-1", "--x", "y"}},
      {"opencode fresh", &opencode, with(context("do it"), full),
       {"-m", "m1", "--x", "y", "--prompt=do it"}},
      // Its own conversation, never the repository's latest ("--continue").
      {"opencode resume", &opencode, with(with(context("do it"), resumed("o-1")), full),
       {"-m", "m1", "-s", "o-1", "--x", "y"}, std::nullopt, "o-1"},
      {"opencode resume without a conversation", &opencode, with(context("do it"), resumed(std::nullopt)), {}},
      {"opencode blank prompt", &opencode, context("   "), {}},
      {"aider fresh", &aider, with(context("line one\r\nline two\nthree"), full),
       {"--no-auto-commits", "--model", "m1", "--x", "y"}, "line one  line two three"},
      {"aider resume", &aider, with(context("do it"), resumed("a-1")),
       {"--no-auto-commits", "--restore-chat-history"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = c.adapter->launch(c.ctx);
    ASSERT_TRUE(spec) << spec.error().message();
    // The if-chain compares addresses, and what matches none of the first three is Aider.
    EXPECT_EQ(spec->program, kFakes + "/" + std::string(c.adapter == &codex      ? "codex"
                                                         : c.adapter == &gemini  ? "gemini"
                                                         : c.adapter == &opencode ? "opencode"
                                                                                  : "aider"));
    EXPECT_EQ(spec->args, c.args);
    EXPECT_EQ(spec->prompt_to_type, c.typed);
    // Codex and OpenCode report the id they resume. Gemini does not, although it passes "g-1" on,
    // and Aider uses its id neither in the arguments nor here.
    EXPECT_EQ(spec->agent_session_id, c.recorded);
    EXPECT_TRUE(spec->files.empty());
  }
  auto ctx = context();
  ctx.agent_config = entry(std::nullopt, {}, {{"B", "2"}, {"A", "1"}});
  EXPECT_EQ(gemini.launch(ctx)->env, (Pairs{{"A", "1"}, {"B", "2"}}));

  // The same adapter objects launched without trouble above. That they fail now shows that PATH is
  // read at each launch and not remembered from an earlier one.
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  const std::pair<const AgentAdapter*, std::string> missing[] = {
      {&codex, "Codex CLI (`codex`) is not installed or not on PATH"},
      {&gemini, "Gemini CLI (`gemini`) is not installed or not on PATH"},
      {&opencode, "OpenCode (`opencode`) is not installed or not on PATH"},
      {&aider, "Aider (`aider`) is not installed or not on PATH"},
  };
  for (const auto& [adapter, message] : missing) {
    auto r = adapter->launch(context("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
}

// A prompt that looks like an option still reaches the agent as its prompt:
// after "--" where the program takes it as a positional argument, joined to
// its option where it takes it as an option's value; Aider gets it typed.
TEST_F(AdaptersTest, APromptBeginningWithADashIsNeverAnOption) {
  claude::ClaudeCode claude;
  clis::Codex codex;
  clis::Gemini gemini;
  clis::OpenCode opencode;
  clis::Aider aider;
  struct Case {
    const AgentAdapter* adapter;
    // Returns a list because the number of words differs: two where "--" comes before the prompt,
    // one where the prompt is joined to its option.
    std::function<Words(const std::string&)> tail;  // the last arguments for a prompt
  };
  const Case cases[] = {
      {&claude, [](const std::string& p) { return Words{"--", p}; }},
      {&codex, [](const std::string& p) { return Words{"--", p}; }},
      {&gemini, [](const std::string& p) { return Words{"--prompt-interactive=" + p}; }},
      {&opencode, [](const std::string& p) { return Words{"--prompt=" + p}; }},
  };
  // Three shapes that could be misread: a list item, a long option and a short one. Gemini, for
  // instance, must get "--prompt-interactive=-i" as one argument.
  for (const std::string prompt : {"- a list item", "--fix the flaky test", "-i"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.adapter->id() + " with " + prompt);
      auto spec = c.adapter->launch(context(prompt));
      ASSERT_TRUE(spec) << spec.error().message();
      const Words want = c.tail(prompt);
      // Guards the iterator arithmetic in the next check, which would reach before the start of a
      // shorter list.
      ASSERT_GE(spec->args.size(), want.size());
      EXPECT_EQ(Words(spec->args.end() - static_cast<std::ptrdiff_t>(want.size()), spec->args.end()), want);
      // Nothing before the tail is the prompt.
      for (std::size_t i = 0; i + want.size() < spec->args.size(); ++i) EXPECT_NE(spec->args[i], prompt);
    }
    auto typed = aider.launch(context(prompt));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->prompt_to_type, prompt);
    // The prompt must be typed only. If it were an argument as well, Aider could read it as an
    // option.
    EXPECT_EQ(std::count(typed->args.begin(), typed->args.end(), prompt), 0);
  }
}

// A text of `bytes` bytes with line ends in it, which must reach the
// program as they are.
std::string long_text(std::size_t bytes) {
  std::string text(bytes, 'x');
  // Line feeds replace characters and are not inserted, so the size stays exactly `bytes`, which
  // the tests at the limit rely on. They fall at 80, 161, 242 and so on, making lines of 80
  // characters.
  for (std::size_t i = 80; i < bytes; i += 81) text[i] = '\n';
  return text;
}

// Whether no argument is longer than the kernel starts a program with.
bool every_argument_fits(const Words& args) {
  // Looks at each argument by itself: the limit is per argument and not for their sum. An empty
  // list passes.
  return std::all_of(args.begin(), args.end(), [](const std::string& a) { return process::fits_in_argument(a); });
}

// A first prompt too long for one argument (Linux starts no program with
// an argument of 128 KiB or more) is typed into the agent's terminal, whole,
// line ends and all; one that fits stays on the command line.
TEST_F(AdaptersTest, AFirstPromptTooLongForOneArgumentIsTyped) {
  claude::ClaudeCode claude;
  clis::Codex codex;
  clis::Gemini gemini;
  clis::OpenCode opencode;
  struct Case {
    const AgentAdapter* adapter;
    // The option's text counts towards the same argument, so it shortens the longest prompt: by 21
    // bytes for Gemini and by 9 for OpenCode. It is empty where the prompt is an argument of its
    // own.
    std::string joined_to;  // the option the prompt is joined to in its argument
    std::function<Words(const std::string&)> tail;
  };
  const Case cases[] = {
      {&claude, "", [](const std::string& p) { return Words{"--", p}; }},
      {&codex, "", [](const std::string& p) { return Words{"--", p}; }},
      {&gemini, "--prompt-interactive=", [](const std::string& p) { return Words{"--prompt-interactive=" + p}; }},
      {&opencode, "--prompt=", [](const std::string& p) { return Words{"--prompt=" + p}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter->id());
    const std::string longest = long_text(process::kMaxArgText - c.joined_to.size());
    auto passed = c.adapter->launch(context(longest));
    ASSERT_TRUE(passed) << passed.error().message();
    const Words want = c.tail(longest);
    ASSERT_GE(passed->args.size(), want.size());
    EXPECT_EQ(Words(passed->args.end() - static_cast<std::ptrdiff_t>(want.size()), passed->args.end()), want);
    EXPECT_FALSE(passed->prompt_to_type);

    // One more byte is enough to change the way the prompt goes, and the text to type has to be
    // the whole prompt, not the part that didn't fit.
    const std::string over = longest + "y";
    auto typed = c.adapter->launch(context(over));
    ASSERT_TRUE(typed) << typed.error().message();
    EXPECT_EQ(typed->prompt_to_type, over);
    EXPECT_TRUE(every_argument_fits(typed->args));
    // Only the prompt's arguments are left out.
    EXPECT_EQ(typed->args.size() + want.size(), passed->args.size());
  }
}

// A chat's context (it holds the user's standing instructions, of any
// length) too long for one argument is given to Claude Code in a private
// file instead; a Codex turn's prompt, and a one-shot prompt, on the
// program's standard input.
TEST_F(AdaptersTest, ChatTextsTooLongForOneArgumentGoAnotherWay) {
  const std::string longest = long_text(process::kMaxArgText);
  const std::string over = longest + "y";
  // The caller names the file in the context. The command returns the path together with the text,
  // in the same form as the files of a terminal launch.
  const std::filesystem::path file = "/data/logs/01SESSION/context.md";
  {
    ScopedEnv bin("KELVO_CLAUDE_BIN", "/opt/claude");
    ChatLaunchContext ctx = chat_context();
    ctx.context_file = file;
    ctx.context = longest;
    auto passed = claude::ClaudeCode().chat_command(ctx);
    ASSERT_TRUE(passed);
    // Found by name and not by index, so the check doesn't depend on how many options come before
    // it.
    auto at = std::find(passed->args.begin(), passed->args.end(), "--append-system-prompt");
    ASSERT_NE(at, passed->args.end());
    EXPECT_EQ(*(at + 1), longest);
    EXPECT_TRUE(passed->files.empty());

    ctx.context = over;
    auto filed = claude::ClaudeCode().chat_command(ctx);
    ASSERT_TRUE(filed);
    EXPECT_TRUE(every_argument_fits(filed->args));
    // The expected list is made from the one that fitted, with the option and its value exchanged
    // in place. This shows that the position and all the other arguments stay the same.
    Words want = passed->args;
    auto option = std::find(want.begin(), want.end(), "--append-system-prompt");
    *option = "--append-system-prompt-file";
    *(option + 1) = file.string();
    EXPECT_EQ(filed->args, want) << "the file takes the text's place, nothing else changes";
    EXPECT_EQ(filed->files, (std::vector<std::pair<std::filesystem::path, std::string>>{{file, over}}));
    // Only the context was too long, and it goes by file. Standard input stays unused here.
    EXPECT_FALSE(filed->input);
  }
  {
    ScopedEnv bin("KELVO_CODEX_BIN", "/opt/codex");
    ChatLaunchContext ctx = chat_context();
    ctx.prompt = longest;
    auto passed = clis::Codex().chat_command(ctx);
    ASSERT_TRUE(passed);
    EXPECT_EQ(Words(passed->args.end() - 2, passed->args.end()), (Words{"--", longest}));
    EXPECT_FALSE(passed->input);

    ctx.prompt = over;
    auto piped = clis::Codex().chat_command(ctx);
    ASSERT_TRUE(piped);
    // Drops only the prompt and keeps the "--" before it, so the list ends in "--" and "-". The
    // lone dash tells Codex to read the prompt from its standard input.
    Words want(passed->args.begin(), passed->args.end() - 1);
    want.push_back("-");
    EXPECT_EQ(piped->args, want);
    EXPECT_EQ(piped->input, over);
  }
  {
    ScopedEnv bin("KELVO_CLAUDE_BIN", "/opt/claude");
    auto passed = claude::ClaudeCode().ask_command(longest, {"Read(~/.ssh/**)"});
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->args.back(), longest);
    EXPECT_FALSE(passed->input);

    auto piped = claude::ClaudeCode().ask_command(over, {"Read(~/.ssh/**)"});
    ASSERT_TRUE(piped);
    // Here the prompt's argument is simply gone. Claude gets no dash in its place, unlike Codex.
    EXPECT_EQ(piped->args, Words(passed->args.begin(), passed->args.end() - 1));
    EXPECT_EQ(piped->input, over);
  }
}

// The hook command is split like a shell would do it: quotes keep a path with spaces together, and
// \" inside them is a plain quote. Each word is then written as a JSON string, which escapes that
// quote again. An empty command gives an empty array, not an array with one empty word.
TEST(CodexNotifyTest, HookCommandWordsAsJson) {
  struct Case {
    std::string hook, want;
  };
  const Case cases[] = {
      {"\"/opt/my tools/kelvo-core\" hook", R"(notify=["/opt/my tools/kelvo-core","hook"])"},
      {R"("/a \"b\"/core" hook)", R"(notify=["/a \"b\"/core","hook"])"},
      {"kelvo-core hook", R"(notify=["kelvo-core","hook"])"},
      {"", "notify=[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clis::codex_notify_setting(c.hook), c.want) << c.hook;
}

// A custom agent's one way to its prompt is KELVO_PROMPT: its limit is the
// longest prompt whose variable the kernel still passes on. Every other
// agent takes a prompt of any length.
TEST_F(AdaptersTest, OnlyACustomAgentLimitsItsPrompt) {
  generic::Custom custom("mine", entry(std::nullopt, {}, {}, "run-agent"));
  const auto limit = custom.prompt_limit();
  ASSERT_TRUE(limit);
  // A prompt of exactly the allowed length, so that the two checks below sit right at the border.
  auto spec = custom.launch(context(std::string(*limit, 'x')));
  ASSERT_TRUE(spec);
  const auto var = std::find_if(spec->env.begin(), spec->env.end(), [](const auto& p) { return p.first == "KELVO_PROMPT"; });
  ASSERT_NE(var, spec->env.end());
  // The kernel gets the variable as one string, name and all, so "KELVO_PROMPT=" takes 13 bytes
  // from the prompt. One more byte must no longer fit, or the limit would be lower than needed.
  EXPECT_TRUE(process::fits_in_argument(var->first + "=" + var->second));
  EXPECT_FALSE(process::fits_in_argument(var->first + "=" + var->second + "x"));

  const Registry all = registry({{"mine", entry(std::nullopt, {}, {}, "run-agent")}});
  for (const auto& adapter : all) {
    if (adapter->id() != "mine") EXPECT_FALSE(adapter->prompt_limit()) << adapter->id();
  }
}

TEST_F(AdaptersTest, ShellAndCustom) {
  {
    // With no SHELL set, /bin/sh is the fallback. The terminal has no agent in it, so the prompt
    // is dropped and not typed or passed.
    ScopedEnv shell("SHELL", std::nullopt);
    auto spec = generic::Shell().launch(context("ignored"));
    EXPECT_EQ(spec->program, "/bin/sh");
    EXPECT_TRUE(spec->args.empty() && spec->env.empty() && spec->files.empty());
  }
  {
    ScopedEnv shell("SHELL", "/usr/bin/zsh");
    EXPECT_EQ(generic::Shell().launch(context())->program, "/usr/bin/zsh");
  }

  // The entry has a value for each part, so the cases can show where it ends up: the command and
  // arguments in the text for the shell, the model and variables in the environment.
  generic::Custom custom("mine", entry("fast", {"--name", "two words"}, {{"Z", "z"}, {"A", "a"}},
                                       "run-agent --quick"));
  struct Case {
    std::string what;
    LaunchContext ctx;
    Pairs env;
  };
  auto with_model = [](LaunchContext c, std::string m) {
    c.model = std::move(m);
    return c;
  };
  auto resumed = [](LaunchContext c) {
    c.resume = true;
    return c;
  };
  // The entry's variables come first, sorted by name, and the adapter's own two are added after
  // them, so "Z" stands before "KELVO_PROMPT". A resumed launch gets its prompt again, because a
  // custom agent has no conversation to go back to.
  const Case cases[] = {
      {"entry model", context("the task"),
       {{"A", "a"}, {"Z", "z"}, {"KELVO_PROMPT", "the task"}, {"KELVO_MODEL", "fast"}}},
      {"session model wins", with_model(context(), "slow"),
       {{"A", "a"}, {"Z", "z"}, {"KELVO_PROMPT", ""}, {"KELVO_MODEL", "slow"}}},
      {"resume starts alike", resumed(context("the task")),
       {{"A", "a"}, {"Z", "z"}, {"KELVO_PROMPT", "the task"}, {"KELVO_MODEL", "fast"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = custom.launch(c.ctx);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->program, "/bin/sh");
    // The command and the entry's arguments are joined with spaces into the single text that
    // follows "-c".
    EXPECT_EQ(spec->args, (Words{"-c", "run-agent --quick --name two words"}));
    EXPECT_EQ(spec->env, c.env);
    EXPECT_TRUE(spec->files.empty());
    EXPECT_FALSE(spec->agent_session_id || spec->prompt_to_type);
  }
  generic::Custom bare("bare", entry(std::nullopt, {}, {}, ""));
  EXPECT_EQ(bare.launch(context())->args, (Words{"-c", ""}));
  // KELVO_PROMPT is set even when there is no prompt, while KELVO_MODEL is left out when neither
  // the session nor the entry names a model.
  EXPECT_EQ(bare.launch(context())->env, (Pairs{{"KELVO_PROMPT", ""}}));
}

// As in ConstantsOfEveryAdapter, the rows follow the registry's order. Versions come from the
// fakes' answers, and a custom agent offers just the model of its entry, if it has one.
TEST_F(AdaptersTest, InfoOfEveryAdapter) {
  auto list = registry({{"mine", entry("m", {}, {}, "x")}, {"plain", entry(std::nullopt, {}, {}, "y")}});
  struct Case {
    std::string id;
    bool installed;
    std::optional<std::string> version;
    Words models;
    bool exact, custom;
  };
  const Case cases[] = {
      {"claude-code", true, "2.0.14", {"opus", "sonnet", "haiku", "fable"}, true, false},
      {"codex", true, "0.46.0", {"gpt-5.5-codex", "gpt-5.5"}, true, false},
      {"gemini", true, "0.9.0", {"pro", "flash", "flash-lite"}, false, false},
      {"opencode", true, "0.15.2", {}, false, false},
      {"aider", true, "0.86.1", {"sonnet", "gpt-5.5", "deepseek"}, false, false},
      {"shell", true, std::nullopt, {}, false, false},
      {"mine", true, std::nullopt, {"m"}, false, true},
      {"plain", true, std::nullopt, {}, false, true},
  };
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto info = list[i]->info();
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(info.id, c.id);
    EXPECT_EQ(info.name, list[i]->name());
    EXPECT_EQ(info.installed, c.installed);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.models, c.models);
    EXPECT_EQ(info.exact_status, c.exact);
    EXPECT_EQ(info.custom, c.custom);
  }

  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  // Uses the list built before PATH changed, so the adapters have to look for their programs at
  // each call of info().
  for (const auto& a : list) {
    auto info = a->info();
    // The terminal and custom agents have no program of their own to look for and count as
    // installed even with an empty PATH.
    bool built_in_program = info.id != "shell" && !info.custom;
    EXPECT_EQ(info.installed, !built_in_program) << info.id;
    if (built_in_program) {
      EXPECT_EQ(info.version, std::nullopt) << info.id;
    }
  }
}

// Links named after the agent programs to the fake, in a folder of their
// own: a probe's answer is kept per program path and file, so a test that
// needs the program run again gives it a path never probed before.
struct FreshFakes {
  testing::TempDir dir;
  FreshFakes() {
    for (const char* name : {"claude", "codex", "gemini", "opencode", "aider"}) {
      // The links have the agents' names but lead to one program. A new temporary folder gives
      // each of them a path that has no kept answer yet.
      std::filesystem::create_symlink(kFakes + "/fake-agent", dir.path() / name);
    }
  }
};

// The same output is read in two ways. Aider's version is the first word that looks like a version
// number, Claude's is the first word whatever it is, so "aider version 1.2.3" gives "1.2.3" and
// "aider". For empty output Aider has no version, while Claude has an empty one.
TEST_F(AdaptersTest, VersionProbeReadings) {
  struct Case {
    std::string output;
    std::optional<std::string> cli, claude;
  };
  const Case cases[] = {
      {"aider version 1.2.3", "1.2.3", "aider"},
      {"only words here", std::nullopt, "only"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case: with the same paths, the second case would get the kept answer of
    // the first.
    FreshFakes fakes;
    ScopedEnv fresh("PATH", fakes.dir.path().string());
    ScopedEnv version("FAKE_AGENT_VERSION", c.output);
    EXPECT_EQ(clis::Aider().info().version, c.cli) << c.output;
    EXPECT_EQ(claude::ClaudeCode().info().version, c.claude) << c.output;
  }
  // A regular file that cannot be run is installed, without a version.
  testing::TempDir dir;
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the probe looks at it. A file made this way has no execute permission.
  std::ofstream(dir.path() / "gemini") << "not a program";
  ScopedEnv path("PATH", dir.path().string());
  auto info = clis::Gemini().info();
  EXPECT_TRUE(info.installed);
  EXPECT_EQ(info.version, std::nullopt);
}

TEST_F(AdaptersTest, AHungVersionProbeIsAbandoned) {
  // The links are needed here too. A kept answer for the usual fake would return at once and the
  // time limit would never be reached.
  FreshFakes fakes;
  ScopedEnv fresh("PATH", fakes.dir.path().string());
  // Far longer than the probe is meant to wait, so the test finishes early only if the probe gives
  // up on the program.
  ScopedEnv slow("FAKE_AGENT_VERSION_SLEEP", "60");
  auto info = clis::Codex().info();  // returns after the probe's time limit
  EXPECT_TRUE(info.installed);
  EXPECT_EQ(info.version, std::nullopt);
}

// The agents list probes every program at each look; each program file
// answers once, until it is replaced or rewritten.
TEST(VersionOutput, KeptForTheProgramFileUntilItChanges) {
  testing::TempDir dir;
  const std::filesystem::path program = dir.path() / "tool";
  // The script adds a line here each time it runs, so the file's content shows how often the
  // program was really started, which the returned text alone can't tell.
  const std::filesystem::path runs = dir.path() / "runs";
  auto script = [&](const std::string& version) {
    return "#!/bin/sh\necho run >> '" + runs.string() + "'\necho 'tool " + version + "'\n";
  };
  auto install = [&](const std::string& version) {
    // As installers do: a new file renamed over the old one.
    const std::filesystem::path next = dir.path() / "tool.new";
    testing::write_file(next, script(version));
    // Done before the rename, so the program is never at its final path without execute
    // permission. The lambda returns nothing because ASSERT_EQ needs a void function, and a
    // failure leaves only the lambda.
    ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
    std::filesystem::rename(next, program);
  };

  install("1.2.3");
  EXPECT_EQ(version_output(program), "tool 1.2.3\n");
  EXPECT_EQ(version_output(program), "tool 1.2.3\n");
  // Two calls and one line: the second answer was the kept one.
  EXPECT_EQ(testing::read_file(runs), "run\n");

  // The path is the same, but the file behind it is new, and so the kept answer no longer counts.
  install("1.2.40");
  EXPECT_EQ(version_output(program), "tool 1.2.40\n");
  EXPECT_EQ(testing::read_file(runs), "run\nrun\n");

  // Rewritten in place to the same size: its modification time tells.
  testing::write_file(program, script("1.2.41"));
  // "1.2.41" is as long as "1.2.40", so the size gives nothing away. The modification time is set
  // to a fixed moment in 2001, because two writes in quick succession could otherwise carry the
  // same time. UTIME_OMIT leaves the access time alone.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  EXPECT_EQ(version_output(program), "tool 1.2.41\n");
  EXPECT_EQ(version_output(program), "tool 1.2.41\n");
  // One more run for the rewritten file, and none for the repeated call after it.
  EXPECT_EQ(testing::read_file(runs), "run\nrun\nrun\n");
}

}  // namespace
}  // namespace kelvo::adapters
