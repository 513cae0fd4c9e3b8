/*
 * Checks the rules for launching an agent: which flags from kelvo.toml are passed on, which files
 * the agent is denied, and how it reaches the `kelvo` tools. The last part is a chain:
 * tool_bridge_command takes the program out of the hook command, and mcp_config puts that program,
 * the port and the token into the configuration. Expected lists are compared in order.
 */
#include "core/chat/launch_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/capture.h"
#include "json/writer.h"

namespace kelvo::chat {
namespace {

using Words = std::vector<std::string>;

TEST(SafeAgentArgs, Table) {
  // A refused flag also drops the next word unless that word begins with a dash: `--settings
  // my.json` loses both, `--settings --verbose` only the first. In the last row no flag has a
  // value, and `-p` survives behind a refused flag for the same reason.
  struct Case {
    Words args;
    Words kept;
    Words warned;  // the flags named by warnings, in order
  } cases[] = {
      {{}, {}, {}},
      {{"--verbose", "--model", "opus"}, {"--verbose", "--model", "opus"}, {}},
      // A refused flag takes its separate value along, not one after "=".
      {{"--verbose", "--settings", "my.json", "--model=opus"}, {"--verbose", "--model=opus"}, {"--settings"}},
      {{"--settings=my.json", "value"}, {"value"}, {"--settings"}},
      // A flag after a refused one is examined on its own.
      {{"--settings", "--verbose"}, {"--verbose"}, {"--settings"}},
      {{"--add-dir", "--mcp-config", "x.json", "y"}, {"y"}, {"--add-dir", "--mcp-config"}},
      // An empty argument after a refused flag is its value.
      {{"--tools", "", "z"}, {"z"}, {"--tools"}},
      // Case matters, and only whole names are refused.
      {{"--Settings", "a", "--settingsx", "--add-dirs"}, {"--Settings", "a", "--settingsx", "--add-dirs"}, {}},
      {{"--dangerously-skip-permissions"}, {}, {"--dangerously-skip-permissions"}},
      {{"--tools", "--add-dir", "--settings", "--mcp-config", "--plugin-dir", "--allowedTools", "--allowed-tools",
        "--system-prompt", "--permission-mode", "--disallowedTools", "--setting-sources", "--disallowed-tools",
        "--strict-mcp-config", "--append-system-prompt", "--permission-prompt-tool", "-p"},
       {"-p"},
       {"--tools", "--add-dir", "--settings", "--mcp-config", "--plugin-dir", "--allowedTools", "--allowed-tools",
        "--system-prompt", "--permission-mode", "--disallowedTools", "--setting-sources", "--disallowed-tools",
        "--strict-mcp-config", "--append-system-prompt", "--permission-prompt-tool"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Must exist before the call to catch its warnings. With one capture per row, warnings of
    // earlier rows are not counted again.
    log::Capture logs;
    EXPECT_EQ(safe_agent_args(c.args), c.kept);
    Words warned;
    // The message is part of the check: with another wording the list would stay empty and the
    // rows that expect warnings would fail.
    for (const auto& r : logs.with_message("ignoring agent flag from kelvo.toml")) {
      EXPECT_EQ(r.level, log::Level::warn);
      // A warning without the field yields `?`, which matches no flag, so the comparison below
      // fails with a readable list.
      warned.push_back(r.field("flag").value_or("?"));
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(DeniedReads, DataDirectoryAndCredentials) {
  // Paths in the data directory get a second slash in front, so `/home/u/.kelvo` turns into
  // `//home/u/.kelvo`, while those in the home directory start with `~/`. The database is listed
  // with its `-wal` and `-shm` companions, because SQLite keeps recent content there as well.
  EXPECT_EQ(denied_reads("/home/u/.kelvo"), (Words{
                                                 "Read(//home/u/.kelvo/core.token)",
                                                 "Read(//home/u/.kelvo/core.json)",
                                                 "Read(//home/u/.kelvo/settings.json)",
                                                 "Read(//home/u/.kelvo/kelvo.db)",
                                                 "Read(//home/u/.kelvo/kelvo.db-wal)",
                                                 "Read(//home/u/.kelvo/kelvo.db-shm)",
                                                 "Read(~/.ssh/**)",
                                                 "Read(~/.aws/**)",
                                                 "Read(~/.gnupg/**)",
                                                 "Read(~/.config/gh/**)",
                                                 "Read(~/.netrc)",
                                                 "Read(~/.docker/config.json)",
                                                 "Read(~/.kube/**)",
                                                 "Read(//home/u/.kelvo/account.secret)",
                                                 "Read(//home/u/.kelvo/account.tmp)",
                                                 "Read(//home/u/.kelvo/core.tmp)",
                                                 "Read(//home/u/.kelvo/settings.tmp)",
                                                 "Read(//home/u/.kelvo/logs/**)",
                                             }));
  EXPECT_EQ(denied_uploads("/home/u/.kelvo/uploads/01P"), "Read(//home/u/.kelvo/uploads/01P/**)");
}

TEST(ToolBridgeCommand, Table) {
  // The program is what stands before a separate last word `hook`, after outer blanks and quotes
  // are removed; doubled quotes go too. A blank inside the path stays. If that word is missing, is
  // `hooks`, or has nothing before it, the bare name `kelvo-core` is the result.
  struct Case {
    const char* hook_command;
    const char* bridge;
  } cases[] = {
      {"\"/opt/kelvo/kelvo-core\" hook", "/opt/kelvo/kelvo-core"},
      {"/opt/kelvo/kelvo-core hook", "/opt/kelvo/kelvo-core"},
      {"  \"/opt/my kelvo/kelvo-core\" hook \n", "/opt/my kelvo/kelvo-core"},
      {"\"\"/x\"\" hook", "/x"},
      {"/opt/kelvo/kelvo-core hooks", "kelvo-core"},
      {"/opt/kelvo/kelvo-core", "kelvo-core"},
      {"hook", "kelvo-core"},
      {"", "kelvo-core"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_bridge_command(c.hook_command), c.bridge) << c.hook_command;
}

TEST(McpConfig, TextOfTheFile) {
  std::string text;
  // Writer appends to the string it was given, so `text` has to start empty.
  json::Writer(text).value(mcp_config("\"/opt/kelvo/kelvo-core\" hook", 43117, "tok3n"));
  // Port and token meet in the hook URL on the loopback address. Keys stand in alphabetical order
  // inside each object, and since the text is compared byte by byte, another order would fail.
  EXPECT_EQ(text,
            R"({"mcpServers":{"kelvo":{"args":["mcp"],"command":"/opt/kelvo/kelvo-core",)"
            R"("env":{"KELVO_HOOK_URL":"http://127.0.0.1:43117/hooks/tok3n"},"type":"stdio"}}})");
}

}  // namespace
}  // namespace kelvo::chat
