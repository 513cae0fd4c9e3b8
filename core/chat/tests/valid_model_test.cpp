/*
 * Runs `valid_model` over a table of agent and model pairs, covering the checks shared by all
 * agents (trimming, inner white space, the "[1m]" suffix) and the rules that differ by agent.
 */
#include "core/chat/valid_model.h"

#include <gtest/gtest.h>

namespace kelvo::chat {
namespace {

TEST(ValidModel, Table) {
  struct Case {
    const char* agent;
    const char* model;
    bool valid;
  } cases[] = {
      {"claude-code", "sonnet", true},
      {"claude-code", "  opus  ", true},
      {"claude-code", "opusplan", true},
      {"claude-code", "sonnet[1m]", true},
      {"claude-code", "claude-opus-4", true},
      {"claude-code", "claude-x", false},  // shorter than ten bytes
      {"claude-code", "claude-Opus-4", false},
      {"claude-code", "gpt-5", false},
      {"claude-code", "", false},
      {"claude-code", "   ", false},
      {"claude-code", "son net", false},
      {"claude-code", "sonnet\u00a0x", false},
      {"claude-code", "[1m]", false},
      {"codex", "gpt-5.5-codex", true},
      {"codex", "o3", true},
      {"codex", "codex-mini", true},
      {"codex", "GPT-5", false},
      {"codex", "sonnet", false},
      {"codex", "gpt_5", false},
      {"aider", "Anything_Goes/1", true},
      {"aider", " ", false},
      {"mine", "x y", false},
  };
  // A bare "[1m]" is not empty when first checked; it is refused only once the suffix is off. "x
  // y" fails before the agent is even looked up.
  for (const auto& c : cases) {
    EXPECT_EQ(valid_model(c.agent, c.model), c.valid) << c.agent << " / " << c.model;
  }
}

}  // namespace
}  // namespace kelvo::chat
