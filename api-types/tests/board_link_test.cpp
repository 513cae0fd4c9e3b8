/*
 * Pins how tracker links, their servers and boards travel as JSON, in both directions and in their
 * schemas. Request bodies go through the strict reader, where a wrong value is refused with a
 * message and a path. Stored columns go through `stored_mapping` and `stored_runner`, which answer
 * with an empty result instead of an error. Most cases sit in tables whose rows are independent of
 * one another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api-types/board_link.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

TEST(BoardLinkWriteTest, LinkWritesTwelveKeysWithMappingInByteOrder) {
  // Keys arrive out of order; they are written back sorted.
  auto body = json::read<SetBoardLink>(
      R"({"server":"linear","query":"Linear team ENG","mapping":)"
      R"({"push":{"review":"In Review","done":"Done","active":"In Progress"},)"
      R"("states":{"Todo":"ready","Backlog":"backlog","Canceled":"skip"}}})");
  ASSERT_TRUE(body) << body.error().reason();
  BoardLink link;
  // A request body and a link are separate types, so the fields are carried over one by one.
  // `ready_rule` and `auto_sync` are left alone to show their defaults in the output.
  link.server = body->server;
  link.query = body->query;
  link.mapping = body->mapping;
  // Too large for 32 bits, so this also checks that the field keeps a wide integer and writes it
  // with plain digits.
  link.synced_at = 1700000000000;
  link.runs_today = 3;
  link.daily_limit = 48;
  EXPECT_EQ(json::to_string(link),
            R"({"server":"linear","query":"Linear team ENG","ready_rule":"","auto_sync":false,)"
            R"("mapping":{"states":{"Backlog":"backlog","Canceled":"skip","Todo":"ready"},)"
            R"("push":{"active":"In Progress","done":"Done","review":"In Review"}},)"
            R"("synced_at":1700000000000,"last_error":null,"last_summary":null,"next_sync_at":null,)"
            R"("runs_today":3,"daily_limit":48,"runner":null})");

  // Read through `to_value`, so only this key is looked at and the long expected text above need
  // not be repeated.
  link.runner = McpRunner::codex;
  EXPECT_EQ(json::to_value(link).as_object().at("runner"), "codex");

  // The initialisers are positional: reordering the members of the record changes what this
  // builds.
  EXPECT_EQ(json::to_string(McpServer{"linear", "connected", true, true, McpRunner::claude}),
            R"({"name":"linear","status":"connected","connected":true,"board_like":true,"runner":"claude"})");
  EXPECT_EQ(json::to_string(ExternalBoard{"Website", "Linear team ENG, project Website", {"Todo", "Done"}}),
            R"({"name":"Website","query":"Linear team ENG, project Website","states":["Todo","Done"]})");
}

// A runner may be given as its name or as an object whose single key is the name and whose value
// is `null`. Names are case-sensitive in both forms.
TEST(BoardLinkReadTest, RunnerForms) {
  struct Case {
    // A C++ null pointer leaves the key out, while the text `null` writes it with a null value.
    // Both must read as no runner.
    const char* runner;  // the JSON value of `runner`, or null for no key
    std::optional<McpRunner> read;
    const char* error;  // empty when it reads
  };
  const Case cases[] = {
      {R"("claude")", McpRunner::claude, ""},
      {R"("codex")", McpRunner::codex, ""},
      {"null", std::nullopt, ""},
      {nullptr, std::nullopt, ""},
      {R"({"codex":null})", McpRunner::codex, ""},
      {R"( { "claude" : null } )", McpRunner::claude, ""},
      {R"("Claude")", std::nullopt, "unknown variant `Claude`, expected `claude` or `codex`"},
      {R"("")", std::nullopt, "unknown variant ``, expected `claude` or `codex`"},
      {R"({"Codex":null})", std::nullopt, "unknown variant `Codex`, expected `claude` or `codex`"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"codex":null,"claude":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"codex":{}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"codex":"x"})", std::nullopt, "invalid type: string \"x\", expected unit variant"},
      {"1", std::nullopt, "invalid type: integer `1`, expected enum McpRunner"},
      {R"(["codex"])", std::nullopt, "invalid type: sequence, expected enum McpRunner"},
  };
  for (const auto& c : cases) {
    // The runner's text is pasted in unquoted, so each row brings its own quotes, braces and
    // spaces.
    const std::string body =
        c.runner ? std::string(R"({"server":"s","runner":)") + c.runner + "}" : std::string(R"({"server":"s"})");
    SCOPED_TRACE(body);
    auto set = json::read<SetBoardLink>(body);
    // Reuses the body by replacing its opening brace: `{"server":"s"}` becomes
    // `{"project_id":"p","server":"s"}`. Both request types thus face the same runner forms.
    auto discover = json::read<DiscoverBoards>(R"({"project_id":"p",)" + body.substr(1));
    // An empty `error` marks a row that must read. `read` alone could not tell, since it is also
    // empty for refused rows.
    if (*c.error == '\0') {
      ASSERT_TRUE(set) << set.error().reason();
      EXPECT_EQ(set->runner, c.read);
      ASSERT_TRUE(discover) << discover.error().reason();
      EXPECT_EQ(discover->runner, c.read);
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message, c.error);
      // The path stops at the field even when the fault lies deeper: `{"codex":{}}` gives
      // `runner`, not `runner.codex`.
      EXPECT_EQ(set.error().path, "runner");
      // Every refused row is well-formed JSON, so the refusal concerns the value and not the
      // syntax.
      EXPECT_FALSE(set.error().syntax);
      ASSERT_FALSE(discover);
      EXPECT_EQ(discover.error().message, c.error);
    }
  }
  // A server's runner is never absent.
  auto server = json::read<McpServer>(R"({"name":"n","status":"s","connected":true,"board_like":false,"runner":null})");
  ASSERT_FALSE(server);
  // In the request bodies the field is optional and takes `null`. Here the enum is read directly,
  // so `null` is refused like any other wrong type.
  EXPECT_EQ(server.error().message, "invalid type: null, expected enum McpRunner");
}

TEST(BoardLinkReadTest, RequestBodies) {
  // Required means that the key is present: an empty text is accepted and every other field falls
  // back to its default.
  auto only_server = json::read<SetBoardLink>(R"({"server":""})");
  ASSERT_TRUE(only_server) << only_server.error().reason();
  EXPECT_EQ(only_server->server, "");
  EXPECT_EQ(only_server->query, "");
  EXPECT_EQ(only_server->ready_rule, "");
  EXPECT_FALSE(only_server->auto_sync);
  EXPECT_EQ(only_server->mapping, BoardMapping{});
  EXPECT_EQ(only_server->runner, std::nullopt);

  // A repeated key inside one map keeps the later entry.
  auto repeated = json::read<SetBoardLink>(R"({"server":"s","mapping":{"states":{"Todo":"backlog","Todo":"ready"}}})");
  // This holds for the entries of a map only. The fields of a record, such as `states` itself, may
  // not be repeated, as a row of the table below shows.
  ASSERT_TRUE(repeated) << repeated.error().reason();
  EXPECT_EQ(repeated->mapping.states, (std::map<std::string, std::string>{{"Todo", "ready"}}));

  struct Case {
    const char* body;
    const char* error;
    const char* path;
  };
  // A missing or repeated field carries the path of the record that holds it, empty at the top
  // level and `mapping` one level down. A wrong value carries its own full path, map keys
  // included, as in `mapping.push.done`.
  const Case refused[] = {
      {R"({"query":"q"})", "missing field `server`", ""},
      {R"({"server":"a","server":"b"})", "duplicate field `server`", ""},
      {R"({"server":"s","mapping":{"states":{},"states":{}}})", "duplicate field `states`", "mapping"},
      {R"({"server":"s","mapping":{"push":{"done":1}}})", "invalid type: integer `1`, expected a string",
       "mapping.push.done"},
      {R"({"server":"s","mapping":{"states":[]}})", "invalid type: sequence, expected a map", "mapping.states"},
      {R"({"server":"s","auto_sync":null})", "invalid type: null, expected a boolean", "auto_sync"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = json::read<SetBoardLink>(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().path, c.path);
  }

  auto no_project = json::read<DiscoverBoards>(R"({"server":"linear"})");
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().message, "missing field `project_id`");
}

TEST(BoardLinkReadTest, StoredColumnsReadLeniently) {
  const BoardMapping full{{{"Done", "done"}, {"Todo", "ready"}}, {{"review", "In Review"}}};
  struct Case {
    const char* mapping_json;
    BoardMapping read;
  };
  const Case mappings[] = {
      {R"({"states":{"Todo":"ready","Done":"done"},"push":{"review":"In Review"}})", full},
      {R"( {"other":[1,{}],"push":{"review":"In Review"},"states":{"Done":"done","Todo":"ready"}} )", full},
      {R"({"push":{"review":"In Review"}})", {{}, {{"review", "In Review"}}}},
      {"{}", {}},
      {R"({"states":{"Todo":"ready"},"states":{"Done":"done"}})", {}},
      {R"({"states":{"Todo":"ready"}} x)", {}},
      {R"({"states":{"Todo":1}})", {}},
      {R"({"states":)", {}},
      {"not json", {}},
      {"", {}},
      {"null", {}},
  };
  for (const auto& c : mappings) {
    SCOPED_TRACE(c.mapping_json);
    EXPECT_EQ(stored_mapping(c.mapping_json), c.read);
  }

  EXPECT_EQ(stored_runner(std::nullopt), std::nullopt);
  // The column holds JSON text, so the quotes belong to the stored value: seven characters for
  // `"codex"`.
  EXPECT_EQ(stored_runner(R"("codex")"), McpRunner::codex);
  EXPECT_EQ(stored_runner(R"("claude")"), McpRunner::claude);
  EXPECT_EQ(stored_runner("codex"), std::nullopt);  // not a JSON string
  EXPECT_EQ(stored_runner(R"("Claude")"), std::nullopt);
  EXPECT_EQ(stored_runner(""), std::nullopt);
  EXPECT_EQ(stored_runner("null"), std::nullopt);
}

TEST(BoardLinkSchemaTest, RunnerReferencesAndRegistrations) {
  auto names = [](const std::vector<json::NamedSchema>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.name);
    return out;
  };
  // The comparison minds the order: the mapping is registered before the runner.
  const std::vector<std::string> mapping_and_runner{"BoardMapping", "McpRunner"};
  const std::vector<std::string> runner{"McpRunner"};
  EXPECT_EQ(names(json::referred<BoardLink>()), mapping_and_runner);
  EXPECT_EQ(names(json::referred<SetBoardLink>()), mapping_and_runner);
  EXPECT_EQ(names(json::referred<DiscoverBoards>()), runner);
  EXPECT_EQ(names(json::referred<McpServer>()), runner);
  EXPECT_TRUE(json::referred<ExternalBoard>().empty());

  EXPECT_EQ(json::schema<McpRunner>(),
            boost::json::parse(R"({"type":"string","enum":["claude","codex"],)"
                               R"("description":"The assistant whose MCP servers reach a tracker."})"));
  // `auto` takes the object over from the temporary schema. Binding a reference here would leave
  // it dangling after this statement.
  auto set = json::schema<SetBoardLink>().as_object();
  EXPECT_EQ(set.at("required"), boost::json::parse(R"(["server"])"));
  EXPECT_EQ(set.at("properties").at("server"),
            boost::json::parse(R"({"type":"string","description":"\"\" disconnects."})"));
  // An optional enum becomes a choice between the reference and `null`, with the description
  // inside the reference's branch and not beside `oneOf`.
  EXPECT_EQ(set.at("properties").at("runner"),
            boost::json::parse(
                R"({"oneOf":[{"$ref":"#/components/schemas/McpRunner","description":)"
                R"("The assistant that has this server (from the server list); null or absent = chosen automatically."},)"
                R"({"type":"null"}]})"));
  // A record without a description leaves the key out altogether.
  EXPECT_FALSE(set.contains("description"));
  auto server = json::schema<McpServer>().as_object();
  EXPECT_EQ(server.at("properties").at("runner"),
            boost::json::parse(R"({"$ref":"#/components/schemas/McpRunner","description":)"
                               R"("Which assistant reaches it: Claude Code when it has the server, else Codex."})"));
  // `runner` is required here and its property is a bare reference without a `null` branch, in
  // line with the refusal of `null` when a server is read.
  EXPECT_EQ(server.at("required"), boost::json::parse(R"(["name","status","connected","board_like","runner"])"));
}

}  // namespace
}  // namespace kelvo::types
