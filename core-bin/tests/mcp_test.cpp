// `kelvo-core mcp` as a chat agent drives it: lines piped into the built
// program, replies read from its standard output; a scripted HTTP server
// stands in for the core behind the hook URL.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "core-bin/tests/core_process.h"
#include "testing/support/scripted_http.h"
#include "testing/support/temp_dir.h"

namespace kelvo::corebin {
namespace {

using kelvo::testing::ScriptedAnswer;
using kelvo::testing::ScriptedHttp;
using Kind = ScriptedAnswer::Kind;

// The whole input is handed over at once and the program runs until it exits by itself, so the
// Output holds the reply to the last line too. If it cannot be run, the test is marked failed here
// and an empty Output comes back, so callers may read the fields without a check of their own. The
// message after << is evaluated on failure alone, which is when there is an error to ask for.
process::Output run_mcp(std::string input, process::EnvPairs env = {}) {
  auto cmd = testing::core_command({"mcp"}, std::move(env));
  cmd.stdin_mode = process::Stdin::piped;
  cmd.input = std::move(input);
  auto out = process::run_sync(cmd);
  EXPECT_TRUE(out) << out.error().message();
  return out ? std::move(*out) : process::Output{};
}

// A line feed at the end adds no empty line, and a last line without one still counts: "a\nb\n"
// and "a\nb" both give two lines, "" gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The params are pasted in as raw JSON, so a case can send arguments of whatever type it likes.
// The line feed belongs to the message: without it two calls would run together into one broken
// line.
std::string call(int id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + params + "}\n";
}

// The text and flag of one tools/call reply line.
std::pair<std::string, bool> outcome(const std::string& line) {
  // A reply that is not JSON, or lacks a member looked up with at(), throws and so fails the test.
  // The whole output of a run with one reply can be passed as well: the parser accepts the line
  // feed at its end but not a second reply after it.
  auto reply = boost::json::parse(line);
  const auto& result = reply.at("result");
  return {std::string(result.at("content").at(0).at("text").as_string()), result.at("isError").as_bool()};
}

TEST(McpTest, HandshakeAndPing) {
  // The first request names a version and gets it back; the second has no params and gets
  // 2025-06-18. The third has a string id and no "jsonrpc" member, and is answered all the same.
  auto out = run_mcp(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"
      "\n"
      R"({"id":"p","method":"ping"})"
      "\n");
  // Compared as bytes, so the order of the keys and the single line feed after each reply count,
  // and an extra line would show.
  EXPECT_EQ(out.out,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kelvo","version":"0.2.4"}}})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"kelvo","version":"0.2.4"}}})"
            "\n"
            R"({"id":"p","jsonrpc":"2.0","result":{}})"
            "\n");
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.err, "");
}

TEST(McpTest, LinesWithoutReplyAndEdgesOfFraming) {
  // The object is one level and each bracket pair another, so nested(127) opens 126 arrays and is
  // answered, while nested(128) is one level too deep and gets no reply. Call it with 2 or more:
  // at 1 the params would have no value and the line would be broken JSON.
  auto nested = [](int levels) {
    // An object holding arrays: `levels` containers in all.
    return R"({"id":)" + std::to_string(levels) + R"(,"method":"ping","params":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}\n";
  };
  struct Case {
    std::string line;
    std::string reply;  // empty: none
  };
  // Broken lines, batches, bare values and messages without an id get no reply at all, not an
  // error. An empty string is still an id, a missing method is reported as an unknown one with an
  // empty name, and a carriage return before the line feed does no harm. Of two "id" members the
  // last one counts, hence 5.
  const Case cases[] = {
      {"\n", ""},
      {"   \n", ""},
      {"{\"id\":1,\n", ""},  // broken: the rest is the next line
      {"\"method\":\"ping\"}\n", ""},
      {R"({"id":1,"method":"ping"} trailing)" "\n", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})" "\n", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n", ""},
      {"42\n", ""},
      {"{\"id\":\"\"}\r\n", R"({"error":{"code":-32601,"message":"unknown method "},"id":"","jsonrpc":"2.0"})"},
      {R"({"id":"x","method":"tools/fly"})" "\n",
       R"({"error":{"code":-32601,"message":"unknown method tools/fly"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":7}})" "\n",
       R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"kelvo","version":"0.2.4"}}})"},
      {R"({"id":4,"method":"ping","id":5})" "\n", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {nested(127), R"({"id":127,"jsonrpc":"2.0","result":{}})"},
      {nested(128), ""},
      {R"({"id":6,"method":"ping"})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},  // last, without "\n"
  };
  // All lines go through one process, so a line that ended the bridge would also lose the replies
  // after it. The case without a line feed has to stay last, or the next line would be joined to
  // it.
  std::string input, expected;
  for (const auto& c : cases) {
    input += c.line;
    if (!c.reply.empty()) expected += c.reply + "\n";
  }
  auto out = run_mcp(input);
  EXPECT_EQ(out.out, expected);
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.err, "");
}

TEST(McpTest, IdsThatAreNeitherStringNorNumberAreRefused) {
  // The id cannot be sent back when it has the wrong type, so the reply carries null in its place.
  const std::string refused =
      R"({"error":{"code":-32600,"message":"invalid request: the id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  // An id of null is refused, unlike a missing id, which makes the message one without a reply.
  // The valid request at the end shows that the bridge goes on after four refusals and that
  // negative numbers are ids.
  auto out = run_mcp(R"({"id":null,"method":"ping"})" "\n" R"({"id":[],"method":"ping"})" "\n"
                     R"({"id":{},"method":"tools/list"})" "\n" R"({"id":true,"method":"ping"})" "\n"
                     R"({"id":-7,"method":"ping"})" "\n");
  EXPECT_EQ(out.out, refused + refused + refused + refused +
                         R"({"id":-7,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_EQ(out.status.code, 0);
}

TEST(McpTest, InitializeAnswersAVersionItSpeaks) {
  // A version that is known comes back unchanged; another string, older, newer or empty, is
  // answered with 2025-11-25. That differs from a version that is missing or not a string, which
  // gets 2025-06-18 in the tests above.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"},
      {"2099-01-01", "2025-11-25"},
  };
  std::string input, expected;
  for (const auto& [asked, answered] : cases) {
    // Each request has the same id, so the replies are told apart by their order alone.
    input += R"({"id":1,"method":"initialize","params":{"protocolVersion":")" + asked + "\"}}\n";
    expected += R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")" + answered +
                R"(","serverInfo":{"name":"kelvo","version":"0.2.4"}}})" "\n";
  }
  EXPECT_EQ(run_mcp(input).out, expected);
}

// Agents write what their models wrote; a flaw in the text is replaced,
// the message is answered and the bridge goes on.
TEST(McpTest, FlawedTextIsReadLeniently) {
  // The flaws are a raw byte that is not UTF-8, an escaped half of a surrogate pair, and a bare
  // control character inside a string. Sound requests stand first and last to show that the bridge
  // works before and after them.
  auto out = run_mcp(R"({"id":1,"method":"ping"})" "\n" "{\"id\":2,\"method\":\"\xff\"}\n"
                     R"({"id":"\ud83d","method":"ping"})" "\n" "{\"id\":\"a\x01\",\"method\":\"ping\"}\n"
                     R"({"id":3,"method":"ping"})" "\n");
  // The first two flaws come back as U+FFFD, written here as its three UTF-8 bytes outside the raw
  // strings, where escapes would not be read. The control character is kept and sent back escaped.
  EXPECT_EQ(out.out,
            R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n"
            R"({"error":{"code":-32601,"message":"unknown method )" "\xEF\xBF\xBD" R"("},"id":2,"jsonrpc":"2.0"})" "\n"
            R"({"id":")" "\xEF\xBF\xBD" R"(","jsonrpc":"2.0","result":{}})" "\n"
            R"({"id":"a\u0001","jsonrpc":"2.0","result":{}})" "\n"
            R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.err, "");
}

TEST(McpTest, ToolsListIsTheCatalogue) {
  auto out = run_mcp(R"({"id":1,"method":"tools/list"})" "\n");
  auto lines = split_lines(out.out);
  ASSERT_EQ(lines.size(), 1u) << out.out << out.err;
  // Typographic ellipses travel as raw UTF-8, not escaped.
  EXPECT_NE(lines[0].find("database\u2026)"), std::string::npos);
  EXPECT_EQ(lines[0].find("\\u"), std::string::npos);
  const auto reply = boost::json::parse(lines[0]);
  // One member alone means that the whole list comes in one reply, with no cursor to a further
  // page.
  EXPECT_EQ(reply.at("result").as_object().size(), 1u);
  const auto& tools = reply.at("result").at("tools").as_array();
  const char* names[] = {"session_info", "service_start", "setup_run",   "service_define", "service_stop",
                         "service_logs", "checkpoint",    "team_roster", "team_assign",    "team_add",
                         "team_report",  "card_submit",   "card_ask",    "card_comment",   "card_create",
                         "board_list",   "board_update",  "remember",    "set_title"};
  // The order of the tools is checked too, by position. The sizes must agree before the loop,
  // which would otherwise read past the end of names.
  ASSERT_EQ(tools.size(), std::size(names));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].at("name"), names[i]);
    EXPECT_EQ(tools[i].as_object().size(), 3u);
    EXPECT_TRUE(tools[i].as_object().contains("description") && tools[i].as_object().contains("inputSchema"));
  }
  // Looked for in the text of the whole line, so the order of the keys and the missing spaces
  // count.
  EXPECT_NE(lines[0].find(R"("status":{"enum":["backlog","ready"],"type":"string"})"), std::string::npos);
}

TEST(McpTest, HookUrlFromTheVariableOrElseTheFile) {
  kelvo::testing::TempDir tmp;
  // No answer is pushed to either server; what they send by default has to come out as an empty
  // text without the error flag.
  ScriptedHttp env_core, file_core;
  const auto url_file = tmp.write("hook-url", file_core.url("/hooks/f") + "\n");
  const std::string line = call(1, R"({"name":"session_info"})");

  // Neither: nothing to call.
  auto none = run_mcp(line);
  auto [text, flag] = outcome(none.out);
  EXPECT_TRUE(text.starts_with("Kelvo is not reachable: ")) << text;
  EXPECT_TRUE(flag);
  // A file that cannot be read is as good as none.
  auto missing = run_mcp(line, {{"KELVO_HOOK_URL_FILE", (tmp / "nope").string()}});
  EXPECT_TRUE(outcome(missing.out).first.starts_with("Kelvo is not reachable: ")) << missing.out;
  EXPECT_EQ(missing.status.code, 0);

  // Only the file: its URL without the line feed.
  auto from_file = run_mcp(line, {{"KELVO_HOOK_URL_FILE", url_file.string()}});
  EXPECT_EQ(outcome(from_file.out), std::make_pair(std::string(), false)) << from_file.out;
  ASSERT_EQ(file_core.requests().size(), 1u);
  // The bridge adds "/tools/" and the tool's name to the URL's path. A line feed kept from the
  // file would show up in this target.
  EXPECT_EQ(file_core.requests()[0].target, "/hooks/f/tools/session_info");

  // Both: the variable wins.
  auto both = run_mcp(line, {{"KELVO_HOOK_URL", env_core.url("/hooks/e")}, {"KELVO_HOOK_URL_FILE", url_file.string()}});
  EXPECT_EQ(outcome(both.out).second, false) << both.out;
  ASSERT_EQ(env_core.requests().size(), 1u);
  EXPECT_EQ(env_core.requests()[0].target, "/hooks/e/tools/session_info");
  // Still the one request from the run before, so the file's server was not called as well.
  EXPECT_EQ(file_core.requests().size(), 1u);
}

TEST(McpTest, ToolCallsAgainstAScriptedCore) {
  struct Case {
    std::string params;
    ScriptedAnswer answer;
    std::string target;  // the request's, under /hooks/tok
    std::string body;    // the request's
    std::string text;    // the outcome; "…" at the end: a prefix
    bool is_error;
  };
  // Only a boolean true sets the error flag: the string "true" in the first case does not. Missing
  // or null arguments are sent as {}, others with their keys sorted at each depth. An answer
  // without a text string gives an empty text. The name stays a single path segment: the slash in
  // "../x" is encoded, and a name of two dots has the dots encoded as well.
  const Case cases[] = {
      {R"({"name":"session_info"})", ScriptedAnswer::json(200, R"({"text":"hi","is_error":"true"})"),
       "/tools/session_info", "{}", "hi", false},
      {R"({"name":"set_title","arguments":null})", ScriptedAnswer::json(200, R"({"is_error":true,"text":"no"})"),
       "/tools/set_title", "{}", "no", true},
      {R"({"name":"remember","arguments":{"b":[1,{"d":2,"c":3}],"a":"x"}})", ScriptedAnswer::json(200, "[1]"),
       "/tools/remember", R"({"a":"x","b":[1,{"c":3,"d":2}]})", "", false},
      {R"({"name":"checkpoint","arguments":"text"})", ScriptedAnswer::json(200, R"({"text":7})"), "/tools/checkpoint",
       R"("text")", "", false},
      {R"({"name":"nope"})", ScriptedAnswer::json(404, ""), "/tools/nope", "{}", "Kelvo answered 404 Not Found", true},
      {R"({"name":"../x"})", ScriptedAnswer::json(200, "{}"), "/tools/..%2Fx", "{}", "", false},
      {R"({"name":".."})", ScriptedAnswer::json(200, "{}"), "/tools/%2E%2E", "{}", "", false},
      {R"({"name":"a b?c#d"})", ScriptedAnswer::json(200, "{}"), "/tools/a%20b%3Fc%23d", "{}", "", false},
      {R"({"name":"cut"})", ScriptedAnswer::of(Kind::CloseMidBody), "/tools/cut", "{}", "bad response", true},
      {R"({"name":"bare"})", ScriptedAnswer::of(Kind::CloseBeforeStatus), "/tools/bare", "{}",
       "Kelvo is not reachable: …", true},
      {R"({"name":"junk"})", ScriptedAnswer::json(200, "not json"), "/tools/junk", "{}", "the answer is not JSON: …",
       true},
  };
  ScriptedHttp core;
  std::string input;
  int id = 0;
  // Answers are queued in the order of the calls, so the bridge has to finish one call before it
  // sends the next for each case to meet its own answer.
  for (const auto& c : cases) {
    core.push(c.answer);
    input += call(++id, c.params);
  }
  auto out = run_mcp(input, {{"KELVO_HOOK_URL", core.url("/hooks/tok")}});
  EXPECT_EQ(out.status.code, 0) << out.err;
  auto lines = split_lines(out.out);
  auto requests = core.requests();
  // Both sizes are checked before the loop uses them as bounds. A call sent again after a dropped
  // connection would raise the number of requests.
  ASSERT_EQ(lines.size(), std::size(cases)) << out.out;
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(requests[i].method, "POST") << c.params;
    EXPECT_EQ(requests[i].target, "/hooks/tok" + c.target) << c.params;
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json") << c.params;
    EXPECT_EQ(requests[i].body, c.body) << c.params;
    auto [text, flag] = outcome(lines[i]);
    // The ellipsis takes three bytes in UTF-8, which is why 3 are cut off: "Kelvo is not
    // reachable: …" is compared up to and including the space.
    if (c.text.ends_with("\u2026")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << c.params << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.params;
    }
    EXPECT_EQ(flag, c.is_error) << c.params;
  }
  // The loop looks at the text and the flag alone; this checks one reply in full, with its key
  // order and the type of the content.
  EXPECT_EQ(lines[0].find(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}],"isError":false}})"), 0u);
}

}  // namespace
}  // namespace kelvo::corebin
