/*
 * Checks the one-shot question to Claude Code by putting a fake program in its place. The fake
 * records its arguments and the prompt it received, and an environment variable picks how it
 * fails; the tests compare those records and the returned text or error. The process environment
 * is read when a question is asked, so a test must set it before calling ask.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/chat/launch_rules.h"
#include "json/extract.h"

namespace kelvo::sessions::testing {
namespace {

// Asks from the temporary folder, which stands for the project folder, and waits for the answer,
// so the fake's records are complete when ask returns.
class AskClaudeTest : public ServiceTest {
 protected:
  Result<std::string> ask(const std::string& prompt) {
    return run(app_->chat->ask_claude(tmp_.path(), prompt));
  }

  // The argument lists the fake Claude Code was started with.
  std::vector<std::vector<std::string>> started() {
    std::vector<std::vector<std::string>> out;
    for (const auto& start : fake_agent_records("start")) out.push_back(argv_of(start));
    return out;
  }
};

TEST_F(AskClaudeTest, RunsClaudeCodeOnceWithReadOnlyToolsAndGivesItsWholeOutput) {
  // The leading dash makes the prompt look like an option; it must still arrive unchanged as the
  // last argument.
  const auto reply = ask("-split this card");
  ASSERT_TRUE(reply) << reply.error().message();
  // The reply comes back with the prose around the JSON. Picking out the array is a separate step,
  // checked next.
  EXPECT_EQ(*reply,
            "Here is what I found:\n```json\n[{\"title\": \"Split the login page\"}]\n```\nTell me if you need more.\n");
  EXPECT_EQ(json::extract_array(*reply), boost::json::parse(R"([{"title":"Split the login page"}])"));

  std::string denied;
  // The rules are joined with commas into a single argument, with no comma before the first.
  for (const std::string& rule : chat::denied_reads(data_.string())) denied += (denied.empty() ? "" : ",") + rule;
  EXPECT_NE(denied.find("kelvo.db"), std::string::npos);
  // Comparing the whole list, and not single flags, makes an added, dropped or reordered argument
  // fail the test. The outer list has one entry, so a second start would fail it too.
  const std::vector<std::vector<std::string>> expected{{"-p", "--model", "sonnet", "--tools", "Read,Grep,Glob,LS",
                                                        "--permission-mode", "bypassPermissions", "--disallowedTools",
                                                        denied, "--strict-mcp-config", "--no-session-persistence",
                                                        "-split this card"}};
  EXPECT_EQ(started(), expected);
}

// A prompt too long for one argument (a card's description of any length)
// reaches Claude Code whole on its input, with no prompt argument; the
// answer comes as for any other.
TEST_F(AskClaudeTest, APromptOfAnyLengthReachesClaudeCode) {
  // 1 + 140,000 + 16 = 140,017 bytes, above the 131,072 that Linux allows for one argument.
  const std::string prompt = "-" + std::string(140'000, 'c') + "\nsplit this card";
  const auto reply = ask(prompt);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(json::extract_array(*reply), boost::json::parse(R"([{"title":"Split the login page"}])"));
  const auto argv = started();
  ASSERT_EQ(argv.size(), 1u);
  // The twelve arguments of the short case less the prompt, so the list now ends with the last
  // flag.
  EXPECT_EQ(argv[0].size(), 11u);
  EXPECT_EQ(argv[0].back(), "--no-session-persistence");
  const auto prompts = fake_agent_records("prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].at("text").as_string(), prompt);
}

TEST_F(AskClaudeTest, Failures) {
  // The mode is what the fake is told to do, and the error is the exact message the caller must
  // get.
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      // The printed answer of a failed run is not returned.
      {"fail", "model overloaded"},
      {"silent", "Claude Code exited with status 1"},
      {"hang", "it took too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The fake inherits this variable when it starts, so each round changes its behaviour without
    // a new fixture.
    setenv("FAKE_CLAUDE_ASK", c.mode, 1);
    // Only the hanging run is meant to meet the limit.
    app_->chat->set_ask_limit(std::string_view(c.mode) == "hang" ? std::chrono::milliseconds(1000)
                                                                  : std::chrono::milliseconds(300'000));
    const auto reply = ask("review this");
    ASSERT_FALSE(reply) << *reply;
    EXPECT_EQ(reply.error().message(), c.error);
  }
}

TEST_F(AskClaudeTest, WithoutClaudeCodeNothingStarts) {
  // Both ways to find the program are closed: the explicit path is unset here and PATH then names
  // a folder without it.
  unsetenv("KELVO_CLAUDE_BIN");
  setenv("PATH", (tmp_.path() / "empty").c_str(), 1);
  const auto reply = ask("review this");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Claude Code (`claude`) is needed for this");
  // The fake's log is missing altogether, which shows that no process was started.
  EXPECT_FALSE(fs::exists(tmp_.path() / "agents.log"));
}

TEST_F(AskClaudeTest, AProgramThatCannotStartGivesTheSystemsError) {
  // An explicit path is used as given, so a wrong one fails at the start of the process and gives
  // the system's text, not the message about Claude Code being needed.
  setenv("KELVO_CLAUDE_BIN", (tmp_.path() / "missing" / "claude").c_str(), 1);
  const auto reply = ask("review this");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace kelvo::sessions::testing
