// The adapters' small text routines: ids, hook words and version readings.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/adapters/hook_words.h"
#include "core/adapters/uuid.h"
#include "core/adapters/version.h"

namespace kelvo::adapters {
namespace {

TEST(UuidTest, IsARandomVersion4Uuid) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(HookWordsTest, SplitsLikeTheHookCommandIsWritten) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string command;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"kelvo-core hook", {"kelvo-core", "hook"}},
      {"  a   b  ", {"a", "b"}},
      {"\"/opt/my tools/kelvo-core\" hook", {"/opt/my tools/kelvo-core", "hook"}},
      {"a\tb c", {"a\tb", "c"}},                          // only spaces separate
      {"\"\"", {}},                                        // two quotes: no word
      {"x\"\"y", {"xy"}},
      {"\"say \\\"hi\\\"\" z", {"say \"hi\"", "z"}},        // \" inside quotes
      {"\"a\\b\" c", {"a\\b", "c"}},                       // other backslash stays
      // A backslash before a backslash stays, and the second one is read on
      // its own: with the quote after it, it is a literal quote.
      {"\"a\\\\\" c", {"a\\\" c"}},
      {"a\\\"b c\"", {"a\\b c"}},    // outside quotes a backslash is ordinary
      {"\"open", {"open"}},
      {"\"end\\", {"end\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_command_words(c.command), c.want) << c.command;
}

TEST(VersionTest, CommandLineAgentsTakeTheFirstWordStartingWithADigit) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"1.2.3\n", "1.2.3"},
      {"aider version 1.2.3\n", "1.2.3"},
      {"codex-cli 0.46.0", "0.46.0"},
      {"tool\n\n  v2 2.0-beta extra", "2.0-beta"},
      {"only words here", std::nullopt},
      {"", std::nullopt},
      {"x\xE2\x80\x83" "3.1", "3.1"},            // EM SPACE separates words
      {"\xFF 4.0", "4.0"},                       // invalid bytes are replaced first
  };
  for (const auto& c : cases) EXPECT_EQ(cli_version(c.output), c.want) << c.output;
}

TEST(VersionTest, ClaudeTakesTheFirstWordWhateverItIs) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"2.0.14 (Claude Code)\n", "2.0.14"},
      {"Claude Code 2.0", "Claude"},
      {"  \n", ""},
      {"", ""},
      {"2.0 \xFF", std::nullopt},  // not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(claude_version(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace kelvo::adapters
