/*
 * Checks the three transcript helpers: turning a tool result's JSON into text, cutting that text
 * to its last bytes, and finding a conversation's file on disk. The first two are pure and
 * compared by value. The third reads the environment and the file system on each call, so its test
 * builds a temporary folder tree and points the variable at it.
 */
#include "core/chat/transcript.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "testing/support/temp_dir.h"

namespace kelvo::chat {
namespace {

namespace fs = std::filesystem;

TEST(ResultText, Table) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"tool_use","id":"x"}])", "a\n[image]"},
      {"[]", ""},
      {R"([{"type":"text","text":1}])", ""},
      {"42", "42"},
      {R"({"b":1})", R"({"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(boost::json::parse(c.json)), c.text) << c.json;
}

TEST(CapResult, KeepsTheEndOfALongResult) {
  const std::string exact(kMaxToolResult, 'a');
  EXPECT_EQ(cap_result(exact), exact);
  const std::string head(6000, 'h');
  const std::string tail(kMaxToolResult, 't');
  // 30000 bytes go in; the 6000 of `head` are dropped and exactly the 24000 of `tail` stay.
  EXPECT_EQ(cap_result(head + tail), "\u2026" + tail);
  // A character is never cut: the end starts after the one that would be.
  const std::string cut = "\u00e9" + std::string(kMaxToolResult - 1, 'x');
  // The input is 24001 bytes, so the last 24000 would begin at the second byte of the two-byte
  // character.
  EXPECT_EQ(cap_result(cut), "\u2026" + std::string(kMaxToolResult - 1, 'x'));
}

TEST(ClaudeTranscript, FindsTheFileInAnyProjectFolder) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "projects/a");
  fs::create_directories(tmp.path() / "projects/b/abc.jsonl");  // a folder does not count
  fs::create_directories(tmp.path() / "projects/c");
  std::ofstream(tmp.path() / "projects/c/abc.jsonl") << "{}\n";
  setenv("CLAUDE_CONFIG_DIR", tmp.path().c_str(), 1);
  EXPECT_EQ(claude_transcript("abc"), tmp.path() / "projects/c/abc.jsonl");
  EXPECT_EQ(claude_transcript("nope"), std::nullopt);
  // A folder that cannot be opened gives nothing rather than an exception.
  setenv("CLAUDE_CONFIG_DIR", (tmp.path() / "missing").c_str(), 1);
  EXPECT_EQ(claude_transcript("abc"), std::nullopt);
  unsetenv("CLAUDE_CONFIG_DIR");
}

}  // namespace
}  // namespace kelvo::chat
