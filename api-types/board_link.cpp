/*
 * Describes the records of a board's external link and reads the runner and mapping values that
 * belong to them. Request bodies and stored columns meet in the same `json::read`, but
 * `stored_mapping` and `stored_runner` drop its error and fall back to an empty result. For a
 * runner that call ends in the `McpRunner` codec at the bottom, which accepts a string or an
 * object with a single key. The codec's schema in turn takes its description from `enum_spec`
 * above.
 */
#include "api-types/board_link.h"

namespace kelvo::types {

namespace {

// Where an external status's tickets go: the columns a linked board brings
// tickets into, or not at all.
std::vector<std::string_view> mapping_targets() { return {"backlog", "ready", "done", "skip"}; }

}  // namespace

// The name is also what the codec's `name()` returns and what `schema_ref` is built from, so
// changing it changes each reference to this schema.
json::EnumSpec enum_spec(const McpRunner*) {
  return {.name = "McpRunner", .description = "The assistant whose MCP servers reach a tracker."};
}

// Both maps may be left out, so `{}` is a complete mapping with no rules. The two run in opposite
// directions: `states` is keyed by the external status, `push` by the Kelvo column, and the value
// list belongs to `states` alone.
json::RecordSpec record_spec(const BoardMapping*) {
  return {.name = "BoardMapping",
          .fields = {
              {.member = "states",
               .description = "External status → `backlog | ready | done | skip` (skip: not brought in).",
               .defaulted = true,
               .values = mapping_targets},
              {.member = "push",
               .description =
                   "Kelvo column (`active`, `review`, `done`) → the external status to move the ticket to.",
               .defaulted = true},
          }};
}

json::RecordSpec record_spec(const BoardLink*) {
  // The plain fields after `query` are neither required nor nullable: the
  // link is written whole and never read from a client.
  return {.name = "BoardLink",
          .description = "An external board mirrored through one of the user's MCP servers.",
          .fields = {
              {.member = "server", .description = "The MCP server's name (as `claude mcp list` shows it)."},
              {.member = "query",
               .description = "Where the work is there, in plain words (\"Linear team ENG, project Website\")."},
              {.member = "ready_rule",
               .description = "Tickets matching this (in plain words) start on their own: they land in Ready.\n"
                              "Empty = everything lands in the backlog.",
               .required = false},
              {.member = "auto_sync", .description = "Check the external board every few minutes.", .required = false},
              {.member = "mapping",
               .description = "How the external board's statuses map to the board's columns, and back.",
               .required = false},
              {.member = "last_summary", .description = "What the last sync did (\"2 new, 1 started, 3 updated\")."},
              {.member = "next_sync_at",
               .description = "When the next automatic sync runs (unix ms; none without automatic sync). The interval\n"
                              "doubles while nothing changes there (up to an hour) and resets on any change."},
              {.member = "runs_today", .description = "Automatic syncs run today (UTC).", .required = false},
              {.member = "daily_limit",
               .description = "At most this many automatic syncs a day; after that it waits for the next day.",
               .required = false},
              {.member = "runner",
               .description = "Which assistant reaches the tracker: `claude` (Claude Code) or `codex`."},
          }};
}

namespace {
// Shared by `SetBoardLink` and `DiscoverBoards`, so an edit changes both schemas. Being
// `constexpr`, it does not depend on the order in which files are initialised.
constexpr std::string_view kRunnerFromServerList =
    "The assistant that has this server (from the server list); null or absent = chosen automatically.";
}  // namespace

// Defaults cannot be told from given values after reading: `{"server":"linear"}` yields an empty
// query and rule, no automatic sync and an empty mapping, exactly as if each had been sent. A
// client that wants to keep a setting has to send it again.
json::RecordSpec record_spec(const SetBoardLink*) {
  return {.name = "SetBoardLink",
          .fields = {
              {.member = "server", .description = "\"\" disconnects."},
              {.member = "query", .defaulted = true},
              {.member = "ready_rule", .defaulted = true},
              {.member = "auto_sync", .defaulted = true},
              {.member = "mapping", .defaulted = true},
              {.member = "runner", .description = kRunnerFromServerList},
          }};
}

json::RecordSpec record_spec(const DiscoverBoards*) {
  return {.name = "DiscoverBoards", .fields = {{.member = "runner", .description = kRunnerFromServerList}}};
}

json::RecordSpec record_spec(const ExternalBoard*) {
  return {.name = "ExternalBoard",
          .description = "A board, project or team found in an external tracker, with its statuses.",
          .fields = {
              {.member = "query",
               .description = "How to find it again, in plain words (\"Linear team ENG, project Website\")."},
          }};
}

json::RecordSpec record_spec(const McpServer*) {
  return {.name = "McpServer",
          .description = "An MCP server connected to the user's Claude Code or Codex.",
          .fields = {
              {.member = "board_like", .description = "Its name looks like a work tracker (Linear, Jira, GitHub…)."},
              {.member = "runner",
               .description = "Which assistant reaches it: Claude Code when it has the server, else Codex."},
          }};
}

// An unreadable text gives the same result as `{}`, so a caller cannot tell a damaged column from
// an empty mapping.
BoardMapping stored_mapping(std::string_view mapping_json) {
  auto read = json::read<BoardMapping>(mapping_json);
  if (!read) return {};
  // Moves the maps out of the local result instead of copying their entries.
  return std::move(*read);
}

// The text is parsed as JSON, so the quotes are part of it: `"codex"` with quotes gives `codex`,
// while the bare word gives none. The JSON text `null` also gives none, because the codec takes
// neither a string nor an object from it.
std::optional<McpRunner> stored_runner(std::optional<std::string_view> runner) {
  if (!runner) return std::nullopt;
  auto read = json::read<McpRunner>(*runner);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace kelvo::types

namespace kelvo::json {

// On false, `v` is not to be relied on: for `{"claude":1}` the name is accepted and stored before
// the value is refused.
bool Codec<types::McpRunner>::read(Reader& r, types::McpRunner& v) {
  // Both input forms end here, so they accept the same names and give the same message. The
  // expected names are written out in that message and have to follow the enumeration.
  auto take_name = [&r, &v](std::string_view text) {
    if (auto e = enum_from_name<types::McpRunner>(text)) {
      v = *e;
      return true;
    }
    return r.fail_data("unknown variant `" + std::string(text) + "`, expected `claude` or `codex`");
  };
  const char c = r.peek();
  if (c == '"') {
    std::string text;
    // The short circuit keeps the reader's own error when the string itself is malformed.
    return r.read_string(text) && take_name(text);
  }
  if (c != '{') return r.invalid_type("enum McpRunner");

  // The object form names the value by its single key, holding null. The
  // key count is settled before the name or the value is judged.
  static constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";
  if (!r.enter_object()) return false;
  bool first = true;
  std::string_view key;
  auto n = r.next_key(key, first);
  if (n == Reader::Next::Error) return false;
  if (n == Reader::Next::End) return r.fail_data(std::string(kSingleKey));
  // Copied because the second `next_key` call writes to `key`, and the name is still needed after
  // it.
  std::string name(key);
  // Remembers where the value starts, so that a wrong value can be reported there after the reader
  // has moved past it.
  const Reader::Mark value = r.mark();
  bool was_null = false;
  if (!r.take_null(was_null)) return false;
  // A value other than null is stepped over for now, so that the key count can be checked first:
  // `{"claude":1,"codex":null}` fails for its two keys, not for the 1.
  if (!was_null && !r.skip_value()) return false;
  n = r.next_key(key, first);
  if (n == Reader::Next::Error) return false;
  if (n == Reader::Next::Item) return r.fail_data(std::string(kSingleKey));
  // The name comes before the value: `{"other":1}` is reported as an unknown variant,
  // `{"claude":1}` as a wrong type.
  if (!take_name(name)) return false;
  if (!was_null) {
    r.rewind(value);
    return r.invalid_type("unit variant");
  }
  return true;
}

// The names come from the enumeration, in its order. The schema shows the string form, which is
// also the one `write` produces.
boost::json::value Codec<types::McpRunner>::component() {
  boost::json::array values;
  for (auto n : enum_names<types::McpRunner>()) values.emplace_back(n);
  return boost::json::object{{"type", "string"},
                             {"enum", std::move(values)},
                             {"description", enum_spec(static_cast<const types::McpRunner*>(nullptr)).description}};
}

}  // namespace kelvo::json
