/*
 * Pins the exact text that goes into and comes out of the prompt for an edit of kelvo.toml.
 * Replies are parsed for a file and a summary, prompts are built for a first ask and two kinds of
 * retry, and requests are cleaned before use. Only the last test touches the disk, in temporary
 * folders.
 */
#include "core/onboarding/config_edit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/support/temp_dir.h"

namespace kelvo::config_edit {
namespace {

using kelvo::testing::TempDir;

struct ReplyCase {
  std::string reply;
  std::optional<std::string> toml;
};

TEST(ConfigEditTest, ExtractsTheFileFromReplies) {
  // A toml tag matches in any case and wins over a later block; with no toml tag the last block is
  // taken, its indentation kept. An unclosed block runs to the end of the reply, and a blank one
  // counts as none.
  const ReplyCase cases[] = {
      {"Here:\n```TOML\n[project]\nname = \"a\"\n```\nand\n```json\n{}\n```\n", "[project]\nname = \"a\"\n"},
      {"```[project]```", "[project]\n"},
      {"text\n```toml\n[setup]\nscript = \"x\"  \n\n", "[setup]\nscript = \"x\"\n"},
      {"```toml\n\n  \n```", std::nullopt},
      {"no block at all", std::nullopt},
      {"```js\nfirst\n```\n```py\n  second\n```", "  second\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_toml(c.reply), c.toml) << c.reply;
}

TEST(ConfigEditTest, ExtractsTheSummary) {
  EXPECT_EQ(extract_summary("**SUMMARY:** Added a Redis service.\n```toml\nx\n```"), "Added a Redis service.");
  // The first matching line wins, with the Markdown marks around it stripped.
  EXPECT_EQ(extract_summary("intro\n  ## SUMMARY: *Ports.* \nSUMMARY: later"), "Ports.");
  EXPECT_EQ(extract_summary("Summary: lower case is not one"), "");
}

TEST(ConfigEditTest, PromptAndRetries) {
  // A blank current file is treated as a missing one.
  const std::string fresh = ask("  \n", "add redis", "{}");
  EXPECT_NE(fresh.find("\n\nThe project has no kelvo.toml yet; write a new one.\n\n"), std::string::npos);
  EXPECT_NE(fresh.find("\n\nThe change the owner asked for: add redis\n\n"), std::string::npos);
  EXPECT_TRUE(fresh.ends_with("then the whole new kelvo.toml in a single ```toml code block, and nothing else."));
  const std::string editing = ask("[project]\n\n", "x", "{\"a\":1}");
  EXPECT_NE(editing.find("The project's kelvo.toml now:\n```toml\n[project]\n```\n\n"), std::string::npos);
  EXPECT_NE(editing.find("keys that aren't in it are not allowed:\n{\"a\":1}\n\n"), std::string::npos);

  EXPECT_EQ(retry_without_block("P"), "P\n\nYour last reply had no ```toml code block. Reply again in the format above.");
  // The first diagnostic is listed with its line but not its column; the second has no position,
  // so its message stands alone.
  const std::vector<config::Diagnostic> diagnostics{{2, 1, "bad", config::Severity::Error},
                                                    {std::nullopt, std::nullopt, "worse", config::Severity::Warning}};
  EXPECT_EQ(retry_invalid("P", "a = 1\n\n", diagnostics),
            "P\n\nYour last proposal was:\n```toml\na = 1\n```\nIt doesn't match the schema:\n- line 2: bad\n- worse\n"
            "Fix that and reply again in the format above.");
}

TEST(ConfigEditTest, RequestsAreTrimmedCutAndCleaned) {
  // Only the escape byte goes, so "[31m" stays as plain text; newline and tab survive inside the
  // request.
  EXPECT_EQ(clean_request("  add\x1b[31m redis\r\n\tnow \x7f "), "add[31m redis\n\tnow");
  const std::string cut = clean_request(std::string(5000, 'x'));
  EXPECT_EQ(cut.size(), kMaxRequestChars);
  // The limit counts characters, not bytes: 1999 plus one two-byte "é" makes 2000 characters in
  // 2001 bytes.
  EXPECT_EQ(clean_request(std::string(1999, 'x') + "éé").size(), 1999u + 2u);
}

TEST(ConfigEditTest, ReadsTheCurrentFile) {
  TempDir tmp;
  EXPECT_EQ(read_config(tmp.path()).value(), "");
  tmp.write("kelvo.toml", "[project]\n");
  EXPECT_EQ(read_config(tmp.path()).value(), "[project]\n");
  TempDir folder;
  // A folder under the file's name makes the read fail whatever the user's permissions.
  std::filesystem::create_directory(folder / "kelvo.toml");
  const auto failed = read_config(folder.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("couldn't read kelvo.toml")) << failed.error().message();
}

}  // namespace
}  // namespace kelvo::config_edit
