// Records of a project board's link to an external issue board, reached
// through a tool (MCP) server of the user's own Claude Code or Codex: the
// link as the board shows it, its status mapping, the agent program that
// reaches the tracker, the bodies that set a link and discover boards, and
// the boards and servers found.
//
// They validate only their shape; the external board sync fills, stores
// and checks them (allowed mapping values, an empty `server` that removes
// the link). Writers always write every key, an absent value as `null`,
// and a mapping's entries in ascending byte order of their keys. Readers of
// the request bodies refuse a missing required key ("missing field `{}`"),
// a repeated key ("duplicate field `{}`") and a wrong type, with the path of
// the offending value; inside one map a later repeated key replaces the
// earlier entry.
//
// `McpRunner` has a reader of its own (the codec below): it takes "claude"
// or "codex", or an object with that single key holding null, and refuses
// any other text with "unknown variant `{}`, expected `claude` or `codex`"
// and an object with no or several keys with "invalid value: map, expected
// map with a single key".
//
// What the `board_link` table stores is read back leniently
// (`stored_mapping`, `stored_runner`): a malformed value yields an empty
// mapping or no runner and is not reported, so a damaged row never fails
// the board.
//
// Plain data; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/codec.h"
#include "json/record.h"

namespace kelvo::types {

// The agent program whose tool servers reach the tracker.
enum class McpRunner { claude, codex };
BOOST_DESCRIBE_ENUM(McpRunner, claude, codex)
json::EnumSpec enum_spec(const McpRunner*);

}  // namespace kelvo::types

namespace kelvo::json {

// Replaces the generic enumeration codec for `McpRunner`; declared before
// any record below uses it.
template <>
struct Codec<types::McpRunner> {
  static constexpr bool named = true;
  static std::string_view name() { return enum_spec(static_cast<const types::McpRunner*>(nullptr)).name; }
  static void write(Writer& w, types::McpRunner v) { w.string(enum_name(v)); }
  static bool read(Reader& r, types::McpRunner& v);
  static boost::json::object schema() { return schema_ref(name()); }
  static void uses(Referrals& refs) { refs.add<types::McpRunner>(); }
  static boost::json::value component();
  static void inner(Referrals&) {}
};

}  // namespace kelvo::json

namespace kelvo::types {

// How external statuses map to board columns and back. Any strings; the
// sync decides which it accepts.
struct BoardMapping {
  std::map<std::string, std::string> states;  // external status → backlog | ready | done | skip
  std::map<std::string, std::string> push;    // board column → external status

  bool operator==(const BoardMapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(BoardMapping, (), (states, push))
json::RecordSpec record_spec(const BoardMapping*);

// A project's link as the board shows it. Its schema registers
// `BoardMapping` and `McpRunner` with it.
struct BoardLink {
  std::string server;
  std::string query;
  std::string ready_rule;  // empty: every ticket goes to the backlog
  bool auto_sync = false;
  BoardMapping mapping;
  std::optional<std::int64_t> synced_at;  // unix ms
  std::optional<std::string> last_error;
  std::optional<std::string> last_summary;
  std::optional<std::int64_t> next_sync_at;  // unix ms
  std::uint32_t runs_today = 0;              // automatic syncs on the current UTC day
  std::uint32_t daily_limit = 0;
  std::optional<McpRunner> runner;  // none: chosen automatically

  bool operator==(const BoardLink&) const = default;
};
BOOST_DESCRIBE_STRUCT(BoardLink, (),
                      (server, query, ready_rule, auto_sync, mapping, synced_at, last_error, last_summary,
                       next_sync_at, runs_today, daily_limit, runner))
json::RecordSpec record_spec(const BoardLink*);

// The body of setting a project's link; an empty `server` removes it.
struct SetBoardLink {
  std::string server;
  std::string query;
  std::string ready_rule;
  bool auto_sync = false;
  BoardMapping mapping;
  std::optional<McpRunner> runner;
};
BOOST_DESCRIBE_STRUCT(SetBoardLink, (), (server, query, ready_rule, auto_sync, mapping, runner))
json::RecordSpec record_spec(const SetBoardLink*);

// The body of listing the boards a tool server reaches.
struct DiscoverBoards {
  std::string server;
  std::string project_id;
  std::optional<McpRunner> runner;
};
BOOST_DESCRIBE_STRUCT(DiscoverBoards, (), (server, project_id, runner))
json::RecordSpec record_spec(const DiscoverBoards*);

// One board found by discovery.
struct ExternalBoard {
  std::string name;
  std::string query;  // becomes a link's `query`
  std::vector<std::string> states;
};
BOOST_DESCRIBE_STRUCT(ExternalBoard, (), (name, query, states))
json::RecordSpec record_spec(const ExternalBoard*);

// One tool server of the user's Claude Code or Codex.
struct McpServer {
  std::string name;
  std::string status;  // shown as given
  bool connected = false;
  bool board_like = false;  // the name suggests a work tracker
  McpRunner runner = McpRunner::claude;
};
BOOST_DESCRIBE_STRUCT(McpServer, (), (name, status, connected, board_like, runner))
json::RecordSpec record_spec(const McpServer*);

// The stored `mapping_json` column: one JSON document read as
// `BoardMapping`; anything that does not read (not JSON, a repeated
// `states` or `push`, text after the document) gives an empty mapping.
BoardMapping stored_mapping(std::string_view mapping_json);

// The stored `runner` column, a JSON string ("\"codex\""): NULL, or a text
// that does not read as a runner, gives none.
std::optional<McpRunner> stored_runner(std::optional<std::string_view> runner);

}  // namespace kelvo::types
