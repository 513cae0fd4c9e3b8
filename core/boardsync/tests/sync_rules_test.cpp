// Codex's command line, TOML values, prompts, discovery replies, tickets,
// the ticket digest, the summary and the timing of syncs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/boardsync/rules.h"
#include "core/crypto/hex.h"
#include "json/codec.h"

namespace kelvo::boardsync {
namespace {

namespace json = boost::json;

// Pins down the exact text sent to Codex and the exact reading of its replies, mostly through
// tables of inputs and expected results. TOML values come first, then the command line built from
// them, board and ticket reading, the digest and summary, timing, and the prompts. Expected
// strings are written out in full, so a changed word, key order or separator fails here. Loops
// print the case's name or input on failure, which tells the rows of a table apart.
TEST(TomlText, WritesJsonValuesAsTomlOverrides) {
  struct Case {
    const char* json;
    const char* toml;
  };
  // In the third case input and output are the same text, because the escapes used there are
  // written alike in JSON and TOML. The last case shows keys sorted and nulls removed at both
  // levels.
  const Case cases[] = {
      {"true", "true"},
      {"42", "42"},
      {R"("a\"b\\c\nd\u0001\u007f")", R"("a\"b\\c\nd\u0001\u007f")"},
      {"[1, null, \"x\"]", R"([1, "x"])"},
      {"[]", "[]"},
      {R"({"b": 1, "a": {"z": null, "y": [true]}, "c": null})", R"({"a" = {"y" = [true]}, "b" = 1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_text(json::parse(c.json)), c.toml) << c.json;
}

TEST(CodexArgs, CarryOnlyTheListedSettingsAndOneServer) {
  // Each key stands for one rule: command and env are passed on, enabled is overridden, "bad key"
  // is not plain and n is null.
  const auto settings = json::parse(R"({"command":"npx","enabled":false,"bad key":1,"env":{"K":"v"},"n":null})")
                            .as_object();
  // Only model may pass: approval_policy is not among the carried keys and openai_base_url is
  // null.
  const auto user = json::parse(R"({"model":"o3","approval_policy":"on-request","openai_base_url":null})").as_object();
  const auto args = codex_exec_args("linear", settings, user, "/t/kelvo-board-X/work",
                                    "/t/kelvo-board-X/last-message.txt", "PROMPT");
  const std::vector<std::string> head = {"exec",      "--ignore-user-config", "--ignore-rules", "--ephemeral",
                                         "--skip-git-repo-check", "--sandbox", "read-only", "--color", "never",
                                         "-c",        "approval_policy=\"never\"", "-c", "web_search=\"disabled\"",
                                         "-c",        "features.shell_tool=false"};
  // Stops the test before the iterators below could run past the end.
  ASSERT_GT(args.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
  // 2 fixed + 21 features, then the carried model, the server's keys
  // (sorted, enabled and odd keys left out), its switch, the paths.
  const std::size_t after_features = 9 + 2 * 23;
  // Nine fixed arguments and 23 assignments of two elements each make 55, so index 54 holds the
  // last feature. Adding or removing a feature means changing the 23.
  EXPECT_EQ(args[after_features - 1], "features.workspace_dependencies=false");
  const std::vector<std::string> tail(args.begin() + after_features, args.end());
  // A key inside env is quoted, while the path before the equals sign is bare.
  const std::vector<std::string> expected = {"-c", "model=\"o3\"",
                                             "-c", "mcp_servers.linear.command=\"npx\"",
                                             "-c", "mcp_servers.linear.env={\"K\" = \"v\"}",
                                             "-c", "mcp_servers.linear.enabled=true",
                                             "--cd", "/t/kelvo-board-X/work",
                                             "--output-last-message", "/t/kelvo-board-X/last-message.txt",
                                             "PROMPT"};
  EXPECT_EQ(tail, expected);
  EXPECT_TRUE(plain_key("my-server_2"));
  EXPECT_FALSE(plain_key("my.server"));
  EXPECT_FALSE(plain_key(""));
}

TEST(Discovery, ReadsBoardsFromTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> boards;  // as JSON
  };
  // Forty valid boards, more than the cap, so the last check shows the list being cut rather than
  // refused.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + R"({"name":"b)" + std::to_string(i) + R"("})";
  forty += "]";
  // A blank name is kept as an empty one, whereas a missing name drops the element. States given
  // as a string instead of an array are read as none.
  const Case cases[] = {
      {"mixed elements",
       R"(Here: [{"name":"  Eng ","states":["Todo",3,"Done"]},{"nope":1},{"name":"Ops","query":"team OPS"}] ok)",
       R"([{"name":"Eng","query":"Eng","states":["Todo","Done"]},{"name":"Ops","query":"team OPS","states":[]}])"},
      {"prose only", "I couldn't find any.", std::nullopt},
      {"an object without an array", R"({"name":"x"})", std::nullopt},
      {"the array inside an object", R"({"boards":[{"name":" ","states":"Todo"}]})",
       R"([{"name":"","query":"","states":[]}])"},
  };
  for (const auto& c : cases) {
    auto boards = read_boards(c.reply);
    // Once both sides agree on having a value, the expected text can be dereferenced below.
    ASSERT_EQ(boards.has_value(), c.boards.has_value()) << c.name;
    if (boards) {
      EXPECT_EQ(::kelvo::json::to_string(*boards), *c.boards) << c.name;
    }
  }
  EXPECT_EQ(read_boards(forty)->size(), kMaxBoards);
}

TEST(Tickets, ReadsElementsWithTheMapping) {
  // Two keys differ only in case, to test which of them wins for the status "wontfix".
  const std::map<std::string, std::string> states = {
      {"Doing", "backlog"}, {"Shipped", "done"}, {"Todo", "ready"}, {"WONTFIX", "skip"}, {"wontfix", "done"}};
  struct Case {
    const char* name;
    const char* element;
    bool rule;
    const char* expected;  // id|title|done|ready, or "" when ignored
  };
  // The cases cover three reasons to ignore an element (no usable id, no title, a skipped status)
  // and the order of precedence between mapping, state and ready flag. A mapping to backlog does
  // not hold back a ready flag when a rule is set.
  const Case cases[] = {
      {"plain open", R"({"id":"ENG-1","title":" Fix login ","state":"open"})", false, "ENG-1|Fix login|0|0"},
      {"a number id", R"({"id":17,"title":"T"})", false, "17|T|0|0"},
      {"no id", R"({"title":"T"})", false, ""},
      {"null id", R"({"id":null,"title":"T"})", false, ""},
      {"empty title", R"({"id":"1","title":"  "})", false, ""},
      {"id of control characters only", R"({"id":"\n\t","title":"T"})", false, ""},
      {"state done", R"({"id":"1","title":"T","state":"done"})", false, "1|T|1|0"},
      {"mapped done wins over state", R"({"id":"1","title":"T","status":"shipped","state":"open"})", false,
       "1|T|1|0"},
      {"mapped ready", R"({"id":"1","title":"T","status":" todo "})", false, "1|T|0|1"},
      {"skip, first key in byte order", R"({"id":"1","title":"T","status":"wontfix"})", false, ""},
      {"ready flag without a rule", R"({"id":"1","title":"T","ready":true})", false, "1|T|0|0"},
      {"ready flag with a rule, mapped to backlog", R"({"id":"1","title":"T","status":"Doing","ready":true})", true,
       "1|T|0|1"},
      {"ready flag must be true itself", R"({"id":"1","title":"T","ready":"true"})", true, "1|T|0|0"},
      {"done is never ready", R"({"id":"1","title":"T","state":"done","ready":true})", true, "1|T|1|0"},
  };
  for (const auto& c : cases) {
    auto t = read_ticket(json::parse(c.element), states, c.rule);
    const std::string got = t ? t->id + "|" + t->title + "|" + (t->done ? "1" : "0") + "|" + (t->ready ? "1" : "0")
                              : "";
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Ids are cleaned and capped; bodies cut at 4000 characters; URLs cleaned.
  std::string long_id = "A\n" + std::string(300, 'x');
  json::object raw{{"id", long_id},
                   {"title", "T"},
                   {"body", std::string(4100, 'b')},
                   {"url", "https://x/\u0007y"}};
  auto t = read_ticket(raw, {}, false);
  ASSERT_TRUE(t);
  // The line break is removed before the cap is applied and takes no place in it: A and 127 x make
  // 128 characters.
  EXPECT_EQ(t->id, "A" + std::string(127, 'x'));
  EXPECT_EQ(t->body.size(), kMaxBodyChars);
  EXPECT_EQ(t->url, "https://x/y");
}

TEST(Tickets, HashIgnoresOrderBodyAndLaterElements) {
  // Without rows the joined text is empty, so the digest is that of empty input.
  EXPECT_EQ(tickets_hash(json::array{}), crypto::sha256_hex(""));
  const auto a = json::parse(R"([{"id":"ENG-1","title":"Fix login","status":"Backlog","state":"open"},{"id":7}])");
  // Differs from the first list in order, in spaces around id and title, and in an added body and
  // URL, none of which may count.
  const auto b = json::parse(
      R"([{"id":7,"body":"x"},{"id":" ENG-1 ","title":"Fix login ","status":"Backlog","state":"open","url":"u"}])");
  EXPECT_EQ(tickets_hash(a.as_array()), tickets_hash(b.as_array()));
  // Fixes the layout of a row. Changing it would give a new digest for tickets that have not
  // changed.
  EXPECT_EQ(tickets_hash(json::parse(R"([{"id":"ENG-1","title":"Fix login","status":"Backlog","state":"open"}])").as_array()),
            crypto::sha256_hex(R"(["ENG-1","Fix login","Backlog","open",false])"));
  json::array many, first;
  for (int i = 0; i < 150; ++i) {
    // The ids differ, so elements 101 to 150 would change the digest if they were counted.
    json::value v = json::object{{"id", i}, {"title", "t"}};
    many.push_back(v);
    if (i < 100) first.push_back(v);
  }
  EXPECT_EQ(tickets_hash(many), tickets_hash(first));
  // Guards against a digest that ignores its input, which the equality checks alone would accept.
  EXPECT_NE(tickets_hash(a.as_array()), tickets_hash(first));
}

TEST(Tickets, Summary) {
  // The fifth count and the number checked do not appear once one of the four shown counts is
  // above zero.
  EXPECT_EQ(sync_summary({2, 1, 3, 0, 6}, 9), "2 new, 1 started, 3 updated");
  EXPECT_EQ(sync_summary({0, 0, 0, 1, 1}, 9), "1 closed");
  EXPECT_EQ(sync_summary({}, 0), "Up to date (0 tickets checked)");
  EXPECT_EQ(sync_summary({}, 150), "Up to date (100 tickets checked)");
}

TEST(Timing, IntervalAndDailyLimitFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t interval;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The last two values sit on either side of the signed 64-bit limit: the first is accepted and
  // saturates, the second is out of range and gives the default.
  const Case intervals[] = {{std::nullopt, 300000}, {"30", 30000},  {"+30", 30000},  {"0", 300000},
                            {"-10", 300000},        {" 60", 300000}, {"60s", 300000}, {"0.5", 300000},
                            {"abc", 300000},        {"1", 1000},    {"7200", 7200000}, {"9223372036854775807", max},
                            {"9223372036854775808", 300000}};
  for (const auto& c : intervals) EXPECT_EQ(parse_sync_every_ms(c.value), c.interval) << c.value.value_or("unset");
  EXPECT_EQ(loop_period_ms(300000), 60000);
  EXPECT_EQ(loop_period_ms(30000), 30000);
  EXPECT_EQ(loop_period_ms(1000), 1000);
  EXPECT_EQ(loop_period_ms(max), 60000);

  struct Limit {
    std::optional<std::string> value;
    std::uint32_t limit;
  };
  // "0" must stay 0 instead of turning into the default. 4294967296 is one more than 32 bits can
  // hold.
  const Limit limits[] = {{std::nullopt, 60}, {"0", 0},   {"abc", 60}, {"-1", 60},
                          {" 7", 60},         {"+7", 7}, {"", 60},    {"4294967296", 60}};
  for (const auto& c : limits) EXPECT_EQ(parse_daily_limit(c.value), c.limit) << c.value.value_or("unset");

  const std::int64_t t = 1'000'000;
  // With an interval of 5 the waits are 5, 10, 20, 40 and 60; step 5 is clamped to step 4 and
  // gives 60 again.
  const std::int64_t expected[] = {t + 5, t + 10, t + 20, t + 40, t + 60, t + 60};
  for (int b = 0; b <= 5; ++b) EXPECT_EQ(next_run_at(t, 5, b), expected[b]) << b;
  EXPECT_EQ(next_run_at(t, 5, -3), t + 5);
  EXPECT_EQ(next_run_at(t, max, 0), max);
  // Here the product already saturates, and adding t must leave it at the limit.
  EXPECT_EQ(next_run_at(t, max / 2, 4), max);
}

TEST(Prompts, AreFilledAsWritten) {
  EXPECT_EQ(push_prompt("linear", "ENG-1", std::nullopt, "Done (or the closest completed state)", "Approved in Kelvo."),
            "Use the `linear` MCP tools to update the work item ENG-1: set its status to Done (or the closest "
            "completed state), and add this comment from Kelvo:\n\nApproved in Kelvo.\n\nDo nothing else. Reply "
            "with DONE, or with the problem if you couldn't.");
  EXPECT_TRUE(push_prompt("l", "1", "https://u", "s", "c").starts_with("Use the `l` MCP tools to update the work item 1 (https://u): "));
  // The blank entry for review and the capitalised key "Done" must both be passed over in favour
  // of the default wording.
  const std::map<std::string, std::string> push = {{"active", "Doing"}, {"review", "   "}, {"Done", "Closed"}};
  EXPECT_EQ(push_status(&push, "active"), "\"Doing\"");
  EXPECT_EQ(push_status(&push, "review"), "In Review (or the closest review state; if none, leave it as it is)");
  EXPECT_EQ(push_status(&push, "done"), "Done (or the closest completed state)");
  EXPECT_EQ(push_status(nullptr, "active"), "In Progress (or the closest started state)");
  EXPECT_FALSE(push_status(nullptr, "backlog").has_value());
  // An empty query and an empty rule each get a phrase of their own, so the prompt has no gap.
  const std::string listing = listing_prompt("linear", "", "");
  EXPECT_NE(listing.find("in: the default project or board. Include"), std::string::npos);
  EXPECT_NE(listing.find("this rule: (no rule: always false)}. At most 100 items."), std::string::npos);
  EXPECT_NE(listing_prompt("l", "team ENG", "label go").find("in: team ENG. "), std::string::npos);
  // The literal is split because the hex escape would otherwise take the following d as another
  // digit. U+0085, a control character outside ASCII, is removed too.
  EXPECT_EQ(clean_text("a\nb\tc\x7f" "d\u0085e", 100), "abcde");
  // With the third argument true, line feeds are kept but the carriage return still goes.
  EXPECT_EQ(clean_text("a\nb\r\n", 100, true), "a\nb\n");
  // The cap counts characters, not bytes: each of these takes two bytes in UTF-8.
  EXPECT_EQ(clean_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

}  // namespace
}  // namespace kelvo::boardsync
