// `kelvo-core mcp` in front of a running core: a shell session's hook URL,
// tool calls through the bridge to the session's tool endpoint.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

// Feeds a batch of JSON-RPC calls to one bridge process and compares the text and error flag of
// each reply, so it covers the whole way from standard input through the bridge to the core and
// back. The session's hook token, read from the database, makes up the URL that the bridge gets in
// its environment.
class ToolsBridgeTest : public CoreTest {
 protected:
  // The text and flag of each tools/call of `names`, in order, through one
  // bridge process.
  std::vector<std::pair<std::string, bool>> call_through_bridge(const std::string& hook_url,
                                                                const std::vector<std::string>& names) {
    std::string input;
    for (const auto& name : names) {
      input += json::serialize(json::object{{"jsonrpc", "2.0"},
                                            {"id", input.size()},
                                            {"method", "tools/call"},
                                            {"params", json::object{{"name", name}}}}) +
               "\n";
    }
    const auto file = tmp.write("mcp-input", input);
    // The paths are passed as $0 and $1, so the shell does not parse them. `exec` makes the exit
    // code the bridge's own, and the end of the file ends its input.
    auto r = run({"sh", "-c", "exec \"$0\" mcp < \"$1\"", KELVO_CORE_BIN, file.string()}, tmp.path(),
                 {{"KELVO_HOOK_URL", hook_url}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::pair<std::string, bool>> outcomes;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto result = json::parse(line).at("result");
      outcomes.emplace_back(std::string(result.at("content").at(0).at("text").as_string()),
                            result.at("isError").as_bool());
    }
    return outcomes;
  }
};

TEST_F(ToolsBridgeTest, NamesStayOneSegmentAndAnArchivedSessionIsGone) {
  auto project = add_project("repo");
  auto s = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "Shell"}, {"agent", "shell"}}));
  const std::string id = text_of(s, "id");
  const std::string token = read_db("SELECT hook_token FROM session WHERE id = '" + id + "'");
  ASSERT_FALSE(token.empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(core->port()) + "/hooks/" + token;

  using Outcome = std::pair<std::string, bool>;
  // The names must reach the tool endpoint whole: pasted unescaped into the URL, "../x" would lead
  // to another route and not to "unknown tool ../x".
  EXPECT_EQ(call_through_bridge(url, {"../x", "a/b", ".."}),
            (std::vector<Outcome>{{"unknown tool ../x", true}, {"unknown tool a/b", true}, {"unknown tool ..", true}}));

  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/archive", R"({"discard_changes":true})").status, 204);
  // The core's refusal arrives as an ordinary tool error, and the bridge still exits with 0.
  EXPECT_EQ(call_through_bridge(url, {"session_info"}),
            (std::vector<Outcome>{{"Kelvo answered 404 Not Found", true}}));
}

}  // namespace
}  // namespace kelvo::e2e
