// The pure parts of external board sync: reading the tool-server lists of
// Claude Code and Codex and Codex's configuration file, the command line of
// a Codex board run, the prompts, reading discovered boards and tickets, the
// ticket-list digest, the sync interval and daily limit from the
// environment, and the cleaning of tracker texts before they reach a
// prompt, an argument or a card.
//
//   auto servers = boardsync::parse_mcp_list(claude_output);
//   auto args = boardsync::codex_exec_args("linear", cfg, user, work, last, prompt);
//
// Guarantees: nothing here fails; input that does not fit is skipped (a
// line, an element, a key) or counts as absent. Arithmetic on intervals and
// instants saturates instead of overflowing.
//
// Pure functions (the environment and Codex's configuration file are read
// where named); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api-types/board_link.h"

namespace kelvo::boardsync {

// ---- Caps on tracker texts (characters) -----------------------------------
inline constexpr std::size_t kIdCap = 128;
inline constexpr std::size_t kUrlCap = 2048;
inline constexpr std::size_t kQueryCap = 500;
inline constexpr std::size_t kStatusCap = 100;
inline constexpr std::size_t kServerCap = 100;

// `text` without control characters (C0, DEL, C1; line feeds kept when
// asked) and cut to its first `max_chars` characters. Ill-formed UTF-8
// becomes U+FFFD.
std::string clean_text(std::string_view text, std::size_t max_chars, bool keep_line_feeds = false);

// ---- Programs and tool-server lists -----------------------------------------

// One tool server Codex knows.
struct CodexMcpServer {
  std::string name;
  boost::json::object config;  // its settings
  bool enabled = true;
  bool needs_auth = false;
};

// The program a setting names when it can be started: an existing regular
// file, else a bare name found on PATH; nothing otherwise (empty included).
std::optional<std::filesystem::path> find_program(const std::optional<std::string>& setting);

// The name (lower-cased) holds one of the tracker words.
bool board_like(std::string_view name);

// Claude Code's `mcp list` text: one server per line "name: command - status".
std::vector<types::McpServer> parse_mcp_list(std::string_view text);

// Codex's `mcp list --json` output; nothing when it holds no JSON array.
std::optional<std::vector<CodexMcpServer>> parse_codex_mcp_json(std::string_view text);

// Where Claude Code lists the user's own servers when no project is named:
// the home folder ($HOME). Claude Code starts a server to check it only in
// a folder the user trusts, and the home folder is one without asking;
// anywhere else untrusted, every server reads "Not checked". The temporary
// folder when there is no home folder.
std::filesystem::path claude_list_folder();

// Codex's config.toml text ($CODEX_HOME, else ~/.codex); nothing when
// missing or not UTF-8.
std::optional<std::string> codex_config_text();
// The `mcp_servers` tables of that text; empty on any problem.
std::vector<CodexMcpServer> parse_codex_config(std::string_view text);
// The whole file as a JSON object; empty on any problem.
boost::json::object codex_user_config();
boost::json::object parse_codex_user_config(std::string_view text);

// The program's list with the file's servers: same name takes the file's
// settings, others are appended.
std::vector<CodexMcpServer> merge_codex_lists(std::vector<CodexMcpServer> listed,
                                              const std::vector<CodexMcpServer>& from_file);

// Claude Code's list (may be empty) with Codex's servers merged in and
// sorted for display: connected first, board-like first, then by
// lower-cased name.
std::vector<types::McpServer> merge_server_lists(std::vector<types::McpServer> claude,
                                                 const std::vector<CodexMcpServer>& codex);

// ---- Codex board runs ---------------------------------------------------------

// ASCII letters, digits, "-" and "_", not empty.
bool plain_key(std::string_view name);

// A JSON value as TOML text for a `-c` override (nulls left out).
std::string toml_text(const boost::json::value& value);

// The arguments after the Codex program for one board run.
std::vector<std::string> codex_exec_args(std::string_view server, const boost::json::object& settings,
                                         const boost::json::object& user_config,
                                         const std::filesystem::path& work, const std::filesystem::path& last_message,
                                         std::string_view prompt);

// ---- Prompts ------------------------------------------------------------------

std::string discovery_prompt(std::string_view server);
std::string listing_prompt(std::string_view server, std::string_view query, std::string_view ready_rule);
// `status` is the full status text (quoted mapped status or a default).
std::string push_prompt(std::string_view server, std::string_view external_id,
                        const std::optional<std::string>& external_url, std::string_view status,
                        std::string_view comment);
// The status text of a push for the column word, from the link's `push`
// table or the default; nothing for an unknown word without an entry.
std::optional<std::string> push_status(const std::map<std::string, std::string>* push, std::string_view column);

// ---- Discovery ----------------------------------------------------------------

inline constexpr std::size_t kMaxBoards = 30;
// The boards of a discovery answer; nothing when it holds no JSON array.
std::optional<std::vector<types::ExternalBoard>> read_boards(std::string_view answer);

// ---- Sync -----------------------------------------------------------------------

inline constexpr std::size_t kMaxTickets = 100;
inline constexpr std::size_t kMaxBodyChars = 4000;

// One element of the ticket list as the mirror uses it.
struct Ticket {
  std::string id;  // cleaned
  std::string title;
  std::string body;
  std::optional<std::string> url;
  bool done = false;
  bool ready = false;
};

// The element as a ticket; nothing when it is ignored (no usable id, empty
// title, or its status maps to "skip").
std::optional<Ticket> read_ticket(const boost::json::value& element,
                                  const std::map<std::string, std::string>& states, bool has_ready_rule);

// SHA-256 (hex) of the first 100 elements' [id, title, status, state, ready].
std::string tickets_hash(const boost::json::array& elements);

struct SyncCounts {
  std::uint32_t added = 0, started = 0, updated = 0, closed = 0, changed = 0;
};
std::string sync_summary(const SyncCounts& counts, std::size_t checked);

// KELVO_BOARD_SYNC_SECS in milliseconds (300,000 by default), saturating.
std::int64_t sync_every_ms();
std::int64_t parse_sync_every_ms(const std::optional<std::string>& value);
// KELVO_BOARD_SYNC_DAILY (60 by default).
std::uint32_t daily_limit();
std::uint32_t parse_daily_limit(const std::optional<std::string>& value);
// now + min(12 × interval, interval × 2^backoff), saturating; backoff
// clamped to 0..4.
std::int64_t next_run_at(std::int64_t now, std::int64_t interval, std::int64_t backoff);
// The loop's wake period: the interval clamped to 1 s .. 60 s.
std::int64_t loop_period_ms(std::int64_t interval);

}  // namespace kelvo::boardsync
