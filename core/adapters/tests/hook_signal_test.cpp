/*
 * Checks how the payload an agent's hook posts becomes a HookSignal, what each adapter says it can
 * do, and how title runs and the Codex program are found and read. Payloads are parsed as JSON and
 * handed to parse_hook_payload or to the parse_hook of adapters built by registry, whose readings
 * must agree. Title runs go the other way: title_command turns a task into a program with
 * arguments, and title_from_reply turns the printed reply into a title. Program lookups depend on
 * the process environment, so the tests hold the variables in ScopedEnv guards for just the block
 * that needs them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/adapters/claude.h"
#include "core/adapters/clis.h"
#include "core/adapters/registry.h"
#include "core/adapters/tests/scoped_env.h"

namespace kelvo::adapters {
namespace {

using Kind = HookSignal::Kind;
using testing::ScopedEnv;

// Gives a failed comparison a readable name in place of a number. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a kind added later; the question
// mark is reached only by a value outside the list.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::none: return "none";
    case Kind::session_started: return "session_started";
    case Kind::prompt_submitted: return "prompt_submitted";
    case Kind::needs_input: return "needs_input";
    case Kind::turn_finished: return "turn_finished";
    case Kind::turn_failed: return "turn_failed";
    case Kind::ended: return "ended";
  }
  return "?";
}

// Every session reads both agents' shapes alike, whichever agent it runs:
// each payload is read by every built-in adapter and by the shared parser
// (which a custom agent's session uses).
TEST(HookSignalTest, PayloadsOfEveryAgentGiveTheSameSignal) {
  // The event is what gets recorded, also for payloads that signal nothing: an unknown name such
  // as PreToolUse is kept with Kind::none, and a Codex turn end is recorded as Stop. An agent_id
  // of nullopt means that no id was taken, either because none was there or because it was
  // refused.
  struct Case {
    const char* what;
    std::string payload;
    Kind kind;
    std::string event;
    std::optional<std::string> text;
    std::optional<std::string> agent_id;
  };
  // The payload literals below spell these two ids out again, so a change here has to be made
  // there too.
  const std::string claude_id = "0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10";
  const std::string thread = "019a2f4e-7c1b-7d20-8e3a-5f6b7c8d9e0f";
  // Pastes the id in without escaping, which suits ids that need none. It serves the length limit:
  // 128 characters are accepted and 129 refused, while the signal itself stays turn_finished
  // either way.
  const auto stop_with_id = [](const std::string& id) {
    return R"({"hook_event_name":"Stop","session_id":")" + id + "\"}";
  };
  // Rows that differ in one field fix an order of preference. For a StopFailure an empty string
  // counts as missing: the empty message gives way to the error object's "Overloaded", and an
  // empty error alone ends at the fixed sentence. A Notification differs, since its empty message
  // is kept as empty text and the fixed sentence appears only when the message is not text at all.
  // A refused id is dropped without touching kind or event, so a turn's end is not lost over it.
  const Case cases[] = {
      // Claude Code's hooks, as it posts them.
      {"SessionStart",
       R"({"session_id":"0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10","transcript_path":"/home/u/.claude/projects/x/0b7d.jsonl",)"
       R"("cwd":"/work/tree","hook_event_name":"SessionStart","source":"startup"})",
       Kind::session_started, "SessionStart", std::nullopt, claude_id},
      {"UserPromptSubmit",
       R"({"session_id":"0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10","cwd":"/work/tree","permission_mode":"default",)"
       R"("hook_event_name":"UserPromptSubmit","prompt":"fix the login page"})",
       Kind::prompt_submitted, "UserPromptSubmit", std::nullopt, claude_id},
      {"Notification",
       R"({"session_id":"0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10","cwd":"/work/tree","hook_event_name":"Notification",)"
       R"("message":"Claude needs your permission to use Bash","notification_type":"permission_prompt"})",
       Kind::needs_input, "Notification", "Claude needs your permission to use Bash", claude_id},
      // Its reminder a minute after a turn asks nothing (testing/fake-agents/
      // fixtures/screens/claude/idle-reminder/hooks), with or without a type.
      {"Notification: the idle reminder",
       R"({"session_id":"0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10","hook_event_name":"Notification",)"
       R"("notification_type":"idle_prompt","message":"Claude is waiting for your input"})",
       Kind::none, "Notification", std::nullopt, claude_id},
      {"Notification: the idle reminder without a type",
       R"({"hook_event_name":"Notification","message":"Claude is waiting for your input"})", Kind::none,
       "Notification", std::nullopt, std::nullopt},
      {"Notification: another type asks",
       R"({"hook_event_name":"Notification","notification_type":"elicitation_dialog","message":"Claude is waiting for your input"})",
       Kind::needs_input, "Notification", "Claude is waiting for your input", std::nullopt},
      {"Notification with an empty message: shown empty",
       R"({"hook_event_name":"Notification","message":""})", Kind::needs_input, "Notification", "",
       std::nullopt},
      {"Notification without a message",
       R"({"hook_event_name":"Notification","message":7})", Kind::needs_input, "Notification",
       "The agent needs your input.", std::nullopt},
      {"Stop",
       R"({"session_id":"0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10","cwd":"/work/tree","hook_event_name":"Stop",)"
       R"("stop_hook_active":false})",
       Kind::turn_finished, "Stop", std::nullopt, claude_id},
      {"StopFailure: its details first",
       R"({"session_id":"0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10","hook_event_name":"StopFailure",)"
       R"("error":"rate_limit","error_details":"429 Too Many Requests","last_assistant_message":"API Error"})",
       Kind::turn_failed, "StopFailure", "429 Too Many Requests", claude_id},
      {"StopFailure: an error object's message",
       R"({"hook_event_name":"StopFailure","message":"","error":{"message":"Overloaded"}})", Kind::turn_failed,
       "StopFailure", "Overloaded", std::nullopt},
      {"StopFailure: what the user saw, before the bare code",
       R"({"hook_event_name":"StopFailure","error":"authentication_failed",)"
       R"("last_assistant_message":"Invalid API key \u00b7 Please run /login"})",
       Kind::turn_failed, "StopFailure", "Invalid API key \u00b7 Please run /login", std::nullopt},
      {"StopFailure: only the code", R"({"hook_event_name":"StopFailure","error":"billing_error"})",
       Kind::turn_failed, "StopFailure", "billing_error", std::nullopt},
      {"StopFailure: nothing readable", R"({"hook_event_name":"StopFailure","error":""})", Kind::turn_failed,
       "StopFailure", "The agent's turn failed.", std::nullopt},
      {"SessionEnd",
       R"({"session_id":"0b7d6c1e-3f2a-4c55-9e1d-2b7f3a9c4d10","cwd":"/work/tree","hook_event_name":"SessionEnd",)"
       R"("reason":"prompt_input_exit"})",
       Kind::ended, "SessionEnd", std::nullopt, claude_id},
      // Codex's notify program argument.
      {"Codex turn end",
       R"({"type":"agent-turn-complete","thread-id":"019a2f4e-7c1b-7d20-8e3a-5f6b7c8d9e0f","turn-id":"12",)"
       R"("cwd":"/work/tree","input-messages":["fix it"],"last-assistant-message":"Done."})",
       Kind::turn_finished, "Stop", std::nullopt, thread},
      {"Codex: its thread id wins over a session id",
       R"({"type":"agent-turn-complete","thread-id":"t-1","session_id":"s-1"})", Kind::turn_finished, "Stop",
       std::nullopt, "t-1"},
      {"Codex: an empty thread id records nothing, not even a session id",
       R"({"type":"agent-turn-complete","thread-id":"","session_id":"s-1"})", Kind::turn_finished, "Stop",
       std::nullopt, std::nullopt},
      {"Codex: its type wins over an event name",
       R"({"type":"agent-turn-complete","hook_event_name":"SessionEnd"})", Kind::turn_finished, "Stop",
       std::nullopt, std::nullopt},
      {"a thread id that is not text gives way to the session id",
       R"({"hook_event_name":"Stop","thread-id":5,"session_id":"s-2"})", Kind::turn_finished, "Stop",
       std::nullopt, "s-2"},
      // Only recorded.
      {"another Codex notification", R"({"type":"approval-requested","thread-id":"t-3"})", Kind::none, "",
       std::nullopt, "t-3"},
      {"names are compared exactly", R"({"hook_event_name":"stop"})", Kind::none, "stop", std::nullopt,
       std::nullopt},
      {"an unknown event", R"({"hook_event_name":"PreToolUse","session_id":"s-4"})", Kind::none, "PreToolUse",
       std::nullopt, "s-4"},
      {"an empty object", "{}", Kind::none, "", std::nullopt, std::nullopt},
      {"not an object", R"(["Stop"])", Kind::none, "", std::nullopt, std::nullopt},
      {"an event name that is not text", R"({"hook_event_name":1})", Kind::none, "", std::nullopt,
       std::nullopt},
      // Ids that could not safely become a file name or an argument.
      {"an id with a path in it", R"({"hook_event_name":"Stop","session_id":"../../etc/passwd"})",
       Kind::turn_finished, "Stop", std::nullopt, std::nullopt},
      {"an id starting with a dash", R"({"hook_event_name":"Stop","session_id":"-rf"})", Kind::turn_finished,
       "Stop", std::nullopt, std::nullopt},
      {"an id of 129 characters", stop_with_id(std::string(129, 'a')), Kind::turn_finished, "Stop", std::nullopt, std::nullopt},
      {"an id of 128 characters", stop_with_id(std::string(128, 'a')), Kind::turn_finished, "Stop", std::nullopt, std::string(128, 'a')},
  };
  // The configured agent "mine" puts an adapter that isn't built in among the readers, next to the
  // built-in ones.
  const Registry every = registry({{"mine", config::AgentConfig{.cmd = "run-mine"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each payload is parsed once and the same value goes to every reader, so a difference between
    // two readings comes from the readers. Malformed JSON throws here and fails the test.
    const boost::json::value payload = boost::json::parse(c.payload);
    // The list starts with the shared parser's reading, and the loop below adds one for each
    // adapter under its id.
    std::vector<std::pair<std::string, HookSignal>> readings{{"shared", parse_hook_payload(payload)}};
    for (const auto& a : every) readings.emplace_back(a->id(), a->parse_hook(payload));
    for (const auto& [who, s] : readings) {
      // Nested inside the case's trace, so a failure names both the payload and the reader that
      // got it wrong.
      SCOPED_TRACE(who);
      // Both sides are C strings; STREQ compares their characters where EXPECT_EQ would compare
      // pointers.
      EXPECT_STREQ(kind_name(s.kind), kind_name(c.kind));
      EXPECT_EQ(s.event, c.event);
      EXPECT_EQ(s.text, c.text);
      EXPECT_EQ(s.agent_session_id, c.agent_id);
    }
  }
}

// What Codex's notify program received for one task (captured from the real
// program): first the end of the turn Codex ran of its own to title the
// task, on a thread of its own, then the end of the user's turn. Only the
// second is the session's turn, and only its thread is the conversation.
TEST(HookSignalTest, CodexTitleTurnIsNotTheSessionsTurn) {
  const std::string dir = std::string(KELVO_TEST_FIXTURES) + "/agent-output/";
  // A fixture that can't be opened leaves the text empty, and parsing empty text throws, so a
  // missing capture fails the test instead of passing as a payload without fields.
  auto read = [&](const std::string& name) {
    std::ifstream in(dir + name);
    std::stringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str());
  };
  const boost::json::value title = read("codex-notify-title-turn.json");
  const boost::json::value turn = read("codex-notify-turn.json");
  // No configured agents here, so these are the built-in adapters alone.
  const Registry every = registry({});
  for (const auto& a : every) {
    SCOPED_TRACE(a->id());
    const HookSignal side = a->parse_hook(title);
    // The side turn is still recorded under an event name of its own, but it has no kind to act on
    // and gives no id. Were its thread id passed on, it would stand as the session's conversation
    // in place of the user's.
    EXPECT_STREQ(kind_name(side.kind), "none");
    EXPECT_EQ(side.event, "SideTurn");
    EXPECT_EQ(side.agent_session_id, std::nullopt);
    const HookSignal own = a->parse_hook(turn);
    EXPECT_STREQ(kind_name(own.kind), "turn_finished");
    // The expected id is taken from the capture itself, so a new capture needs no change here;
    // at() throws if the field is gone.
    EXPECT_EQ(own.agent_session_id, std::string(turn.at("thread-id").as_string()));
  }
  // The user's own words that merely start like the request are theirs, in
  // a turn of their own with more than the one message.
  const boost::json::value asked = boost::json::parse(
      R"({"type":"agent-turn-complete","thread-id":"t-9","input-messages":["hi","Generate a concise, single-line task title"]})");
  // Its last message begins like a title request, so a check of that message alone would take this
  // for a side turn. The list holds two messages, which marks it as a conversation.
  EXPECT_STREQ(kind_name(parse_hook_payload(asked).kind), "turn_finished");
}

// Which turn a Codex notification ends: the last of its input messages
// (the conversation's so far), as captured from the real program; none
// where the payload holds no text there, or is no Codex notification.
TEST(HookSignalTest, ACodexTurnsEndNamesItsLastMessage) {
  const std::string dir = std::string(KELVO_TEST_FIXTURES) + "/agent-output/";
  // Unlike the reader in the test above, this one returns the raw text, because the table mixes
  // captures with literals and parsing is left to the loop.
  auto read = [&](const std::string& name) {
    std::ifstream in(dir + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> last;
  };
  // Only the final element counts. With ["hi",7] the result is nullopt and not the earlier "hi",
  // since naming an older message would tie the end to the wrong turn. A Claude Stop that happens
  // to carry the same field gives nothing either.
  const Case cases[] = {
      {"0.177.3, the conversation's messages", read("codex-0.177.3-notify.json"), "Say hi"},
      {"0.163.0, a message queued behind the turn", read("codex-0.163.0-two-quick-notify-3.json"), "Second hi"},
      {"0.163.0, the first turn", read("codex-0.163.0-two-quick-notify-1.json"), "First hi"},
      {"no input messages", R"({"type":"agent-turn-complete","thread-id":"t-1"})", std::nullopt},
      {"an empty list", R"({"type":"agent-turn-complete","input-messages":[]})", std::nullopt},
      {"the last no text", R"({"type":"agent-turn-complete","input-messages":["hi",7]})", std::nullopt},
      {"a Claude Stop", R"({"hook_event_name":"Stop","input-messages":["hi"]})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_hook_payload(boost::json::parse(c.payload)).last_message, c.last) << c.name;
  }
}

// Sets down what each adapter claims and checks that its behaviour agrees: uses_heuristics must be
// the opposite of hooks, and title_command must give a command exactly where titles is true.
TEST(CapabilitiesTest, OfEveryAdapter) {
  struct Case {
    std::string id;
    ChatRun chat;
    bool hooks, titles;
  };
  // The order matters, as rows are matched to the registry by index: the built-in adapters in the
  // registry's order, then the configured one. A new built-in adapter needs a row at its own
  // place.
  const Case cases[] = {
      {"claude-code", ChatRun::long_lived, true, true},
      {"codex", ChatRun::per_turn, true, false},
      {"gemini", ChatRun::none, false, false},
      {"opencode", ChatRun::none, false, false},
      {"aider", ChatRun::none, false, false},
      {"shell", ChatRun::none, false, false},
      {"mine", ChatRun::none, false, false},
  };
  const Registry every = registry({{"mine", config::AgentConfig{.cmd = "run-mine"}}});
  // Has to stop the test on a mismatch, because the loop runs to the registry's size and would
  // otherwise read past the end of the table.
  ASSERT_EQ(every.size(), std::size(cases));
  for (std::size_t i = 0; i < every.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    // Stops at the first id out of place; going on would compare one agent's capabilities with
    // another's row.
    ASSERT_EQ(every[i]->id(), c.id);
    const Capabilities can = every[i]->capabilities();
    EXPECT_TRUE(can.terminal);
    EXPECT_EQ(can.chat, c.chat);
    EXPECT_EQ(can.hooks, c.hooks);
    EXPECT_EQ(can.titles, c.titles);
    // Output is watched exactly when no hooks report.
    EXPECT_EQ(every[i]->uses_heuristics(), !c.hooks);
    // An adapter offers a title run only when it writes titles.
    ScopedEnv claude("KELVO_CLAUDE_BIN", "/opt/claude");
    // The variable set above gives Claude's adapter a program to run, so the result doesn't depend
    // on whether Claude is installed on the machine.
    EXPECT_EQ(every[i]->title_command("fix the login page").has_value(), c.titles);
    // The built-in ones are known without a configuration.
    const AgentAdapter* known = built_in(c.id);
    // An agent that comes from the configuration is unknown to built_in, which answers with a null
    // pointer.
    EXPECT_EQ(known != nullptr, c.id != "mine");
    if (known) {
      EXPECT_EQ(known->id(), c.id);
    }
  }
  // Ids are matched with their exact case, and an unknown or empty id gives null, so callers have
  // to check the pointer before use.
  EXPECT_EQ(built_in("Claude-Code"), nullptr);
  EXPECT_EQ(built_in(""), nullptr);
}

TEST(TitleTest, ClaudeCommandAndReply) {
  claude::ClaudeCode adapter;
  {
    ScopedEnv claude("KELVO_CLAUDE_BIN", "/opt/claude");
    // 1990 one-byte letters and 12 two-byte ones make 2002 characters in 2014 bytes of UTF-8. A
    // cut at 2000 characters keeps 10 of the accented letters, as expected below; a cut at 2000
    // bytes would keep just 5.
    const std::string task = std::string(1990, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    auto cmd = adapter.title_command(task);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program, "/opt/claude");
    const std::vector<std::string> flags{"-p",      "--model", "haiku", "--setting-sources", "",
                                         "--strict-mcp-config", "--disable-slash-commands", "--tools", "",
                                         "--no-session-persistence"};
    // One argument more than the flags, which is the prompt at the end. It must be an ASSERT,
    // since the lines below take end() - 1 and back() of the list.
    ASSERT_EQ(cmd->args.size(), flags.size() + 1);
    EXPECT_EQ(std::vector<std::string>(cmd->args.begin(), cmd->args.end() - 1), flags);
    // The task is cut to its first 2000 characters, not bytes.
    EXPECT_EQ(cmd->args.back(),
              "Write a short title for this coding task: at most 6 words, sentence case, in the same language as "
              "the task, no quotes and no full stop. Reply with the title only.\n\nTask: " +
                  std::string(1990, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  }
  {
    // No program: no title run.
    ScopedEnv claude("KELVO_CLAUDE_BIN", std::nullopt);
    // Clearing the variable is not enough, as a claude found on the PATH would do as well; both
    // ways have to be closed for the lookup to fail.
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_FALSE(adapter.title_command("fix the login page"));
  }
  struct Case {
    const char* reply;
    std::string title;
  };
  // The reply is narrowed step by step: its first line, without surrounding space, quotes and
  // closing full stops. So 'Add tests...' loses its quotes and then the three dots. The trimmed
  // space includes the no-break and the ideographic one, which a check for ASCII blanks would
  // leave in. A reply with nothing left, such as two quoted dots, gives an empty title and not an
  // error.
  const Case cases[] = {
      {"Fix the login page.\nsecond line\n", "Fix the login page"},
      {"  \"Fix the login page\"\r\n", "Fix the login page"},
      {"'Add tests...'", "Add tests"},
      {"\u00a0Ajouter des tests\u3000\n", "Ajouter des tests"},
      {"\n", ""},
      {"\"..\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter.title_from_reply(c.reply), c.title) << c.reply;
  // A title is held to 80 characters; the longer replies here, of 100 and 91 characters, are both
  // cut to their first 80.
  EXPECT_EQ(adapter.title_from_reply(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(adapter.title_from_reply(std::string(90, 'a') + "\u00e9"), std::string(80, 'a'));
  // Agents that write no titles read nothing.
  EXPECT_EQ(clis::Codex().title_from_reply("Fix it"), "");
}

// KELVO_CODEX_BIN comes first and the PATH is searched without it. The variable's value is
// expected back as it stands, though the test puts no program at that path.
TEST(CodexProgramTest, EnvironmentThenPath) {
  {
    ScopedEnv bin("KELVO_CODEX_BIN", "/env/codex");
    EXPECT_EQ(clis::codex_program(), std::filesystem::path("/env/codex"));
  }
  {
    ScopedEnv bin("KELVO_CODEX_BIN", std::nullopt);
    ScopedEnv path("PATH", std::string(KELVO_TEST_FIXTURES) + "/fake-agents");
    EXPECT_EQ(clis::codex_program(), std::filesystem::path(std::string(KELVO_TEST_FIXTURES) + "/fake-agents/codex"));
    // A second guard on PATH inside the first one's scope; guards go in reverse order at the end
    // of the block. The same call now has to answer nullopt, so codex_program must look at the
    // environment on each call and can't keep an earlier result.
    ScopedEnv none("PATH", "/nonexistent");
    EXPECT_EQ(clis::codex_program(), std::nullopt);
  }
}

}  // namespace
}  // namespace kelvo::adapters
