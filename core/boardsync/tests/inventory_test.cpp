// The tool-server lists of Claude Code and Codex, Codex's configuration file
// and the merged list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/boardsync/rules.h"
#include "testing/support/temp_dir.h"

namespace kelvo::boardsync {
namespace {

namespace json = boost::json;
using types::McpRunner;
using types::McpServer;

// Checks how lists of tool servers are read from Claude Code's text, Codex's JSON and Codex's TOML
// file, and how they are merged. Parsing comes first, then the two Codex sources are joined, and
// that result is merged with Claude's list. This helper flattens a list to one line per server, so
// a single comparison covers order, names, status and flags. The flags read c for connected, b for
// board-like, and x or k for the Codex or Claude runner.
std::string show(const std::vector<McpServer>& list) {
  std::string out;
  for (const auto& s : list)
    out += s.name + "|" + s.status + "|" + (s.connected ? "c" : "-") + (s.board_like ? "b" : "-") +
           (s.runner == McpRunner::codex ? "x" : "k") + "\n";
  return out;
}

TEST(McpList, ReadsClaudeCodesLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The name ends at the colon and the status follows the last " - ", without its leading mark.
  // "Disconnected" must not count as connected although it contains the word, while "Connected
  // (slow)" must.
  const Case cases[] = {
      {"a heading and a notice give nothing", "Checking MCP server health...\n\nNo MCP servers configured.\n", ""},
      {"connected and failed", "linear: npx linear-mcp - \u2713 Connected\nalpha: npx alpha - \u2717 Failed to connect\n",
       "linear|Connected|cbk\nalpha|Failed to connect|--k\n"},
      {"the last separator splits", "a: b - c - \u2713 Connected\r\n", "a|Connected|c-k\n"},
      {"no colon: skipped", "x - \u2713 Connected", ""},
      {"an ellipsis in the name: skipped", "long\u2026: cmd - \u2713 Connected", ""},
      {"connected with a remark; disconnected", "s: c - Connected (slow)\nt: c - ! Disconnected\n",
       "s|Connected (slow)|c-k\nt|Disconnected|--k\n"},
      {"any case of a tracker word", "team-GitHub: gh - \u2714 needs auth\n", "team-GitHub|needs auth|-bk\n"},
      {"the heavy ballot mark of a failure",
       "broken: /srv/x - \u2718 Failed to connect \u2014 ENOENT: no such file or directory, posix_spawn '/srv/x'\n",
       "broken|Failed to connect \u2014 ENOENT: no such file or directory, posix_spawn '/srv/x'|--k\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_mcp_list(c.text)), c.expected) << c.name;
}

TEST(McpList, ReadsCodexsJson) {
  auto none = parse_codex_mcp_json("no servers here");
  EXPECT_FALSE(none.has_value());
  // The array sits inside prose. Of its four elements, the one with a blank name and the one with
  // a number for a name are dropped, and " Zeta " is trimmed.
  auto list = parse_codex_mcp_json(
      R"(prose [{"name":" Zeta ","enabled":true},{"name":"  "},{"name":7},)"
      R"({"name":"remote","enabled":false,"auth_status":"not_logged_in",)"
      R"("transport":{"type":"http","url":"https://x","args":[],"env":null},"tool_timeout_sec":5,"startup_timeout_sec":null}] end)");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Zeta");
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_TRUE((*list)[0].config.empty());
  EXPECT_EQ((*list)[1].name, "remote");
  EXPECT_FALSE((*list)[1].enabled);
  EXPECT_TRUE((*list)[1].needs_auth);
  // The url is lifted out of transport and joined with the timeout. The transport type, the empty
  // args and both nulls are left out.
  EXPECT_EQ(json::serialize((*list)[1].config), R"({"url":"https://x","tool_timeout_sec":5})");
}

TEST(McpList, ReadsCodexsConfigFile) {
  // zed comes first in the text but alpha first in the result, so the servers are expected sorted
  // by name. zed has no enabled key and counts as enabled.
  const auto servers = parse_codex_config(
      "model = \"o3\"\n[mcp_servers.zed]\ncommand = \"z\"\n[mcp_servers.alpha]\ncommand = \"a\"\nargs = [\"-x\"]\n"
      "enabled = false\n[mcp_servers.alpha.env]\nK = \"v\"\n");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "alpha");
  EXPECT_FALSE(servers[0].enabled);
  // The enabled key also stays in the config; codex_exec_args leaves it out when it builds the
  // command line.
  EXPECT_EQ(json::serialize(servers[0].config), R"({"args":["-x"],"command":"a","enabled":false,"env":{"K":"v"}})");
  EXPECT_EQ(servers[1].name, "zed");
  EXPECT_TRUE(servers[1].enabled);
  // TOML forbids defining a key twice, so the whole text is refused and gives no servers. A wrong
  // type for mcp_servers and text that is not TOML end the same way, empty and without an error.
  EXPECT_TRUE(parse_codex_config("[mcp_servers.a]\nx = 1\nx = 2\n").empty());
  EXPECT_TRUE(parse_codex_config("mcp_servers = 3\n").empty());
  EXPECT_TRUE(parse_codex_user_config("not toml =").empty());
  EXPECT_EQ(json::serialize(parse_codex_user_config("model = \"o3\"\n")), R"({"model":"o3"})");
}

// The variable belongs to the whole process and is unset at the end. The checks are EXPECT rather
// than ASSERT, so a failure does not return before that and leave the variable for later tests.
TEST(McpList, ConfigFileComesFromCodexHome) {
  testing::TempDir dir;
  ::setenv("CODEX_HOME", dir.path().c_str(), 1);
  EXPECT_FALSE(codex_config_text().has_value());
  EXPECT_TRUE(codex_user_config().empty());
  testing::write_file(dir / "config.toml", "model = \"o3\"\n");
  EXPECT_EQ(codex_config_text(), "model = \"o3\"\n");
  ::unsetenv("CODEX_HOME");
}

TEST(McpList, MergesCodexIntoClaudesListAndSorts) {
  // The two flags after the config are enabled and needs auth.
  CodexMcpServer listed{"both", json::object{{"url", "x"}}, true, false};
  CodexMcpServer file_only{"fileonly", json::object{{"command", "f"}}, true, false};
  CodexMcpServer same{"both", json::object{{"command", "c"}}, false, false};
  auto codex = merge_codex_lists({listed}, {same, file_only});
  // "both" appears in each source and comes out once: it keeps the enabled flag from the listing,
  // while its config comes from the file.
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_TRUE(codex[0].enabled);
  EXPECT_EQ(json::serialize(codex[0].config), R"({"command":"c"})");

  // "alpha" and "Alpha" differ only in case and count as two servers, so replacing the failed one
  // leaves the other in place.
  std::vector<McpServer> claude = {
      {"alpha", "Failed", false, false, McpRunner::claude},  {"kept", "Connected", true, false, McpRunner::claude},
      {"Alpha", "Connected", true, false, McpRunner::claude}, {"down", "Failed", false, false, McpRunner::claude},
  };
  std::vector<CodexMcpServer> from_codex = {
      {"alpha", {}, true, false},  // replaces the failed Claude entry
      {"kept", {}, true, false},   // dropped: Claude's is connected
      {"down", {}, true, true},    // dropped: both disconnected
      {"off", {}, false, true},    // disabled wins over needs auth
      {"linear", {}, true, false}, {"Zeta", {}, true, false},
  };
  // The tracker comes first, then the connected servers, then the rest. Names within a group sort
  // without regard to case, which puts "kept" before "Zeta".
  EXPECT_EQ(show(merge_server_lists(claude, from_codex)),
            "linear|Connected|cbx\n"
            "alpha|Connected|c-x\n"
            "Alpha|Connected|c-k\n"
            "kept|Connected|c-k\n"
            "Zeta|Connected|c-x\n"
            "down|Failed|--k\n"
            "off|Disabled|--x\n");
}

TEST(McpList, FindsPrograms) {
  testing::TempDir dir;
  testing::write_file(dir / "prog", "");
  EXPECT_EQ(find_program((dir / "prog").string()), dir / "prog");
  EXPECT_FALSE(find_program((dir / "missing").string()).has_value());
  // An empty name and an unset one both give nothing.
  EXPECT_FALSE(find_program(std::string()).has_value());
  EXPECT_FALSE(find_program(std::nullopt).has_value());
  // A bare name is looked up rather than taken as a path, so this check needs sh to be installed.
  EXPECT_TRUE(find_program(std::string("sh")).has_value());
}

}  // namespace
}  // namespace kelvo::boardsync
