// Finding the agent programs and reading the tool servers they know.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

#include "base/unicode.h"
#include "config/read_text_file.h"
#include "core/adapters/which.h"
#include "core/boardsync/rules.h"
#include "json/extract.h"

namespace kelvo::boardsync {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Locates the agent programs and turns what they report about tool servers into one sorted list.
// Claude Code's servers are read from the plain text of its listing, Codex's from a JSON listing
// and from config.toml, whose tables are converted to JSON so that both sources share one form of
// settings. merge_codex_lists joins the two Codex sources first, and merge_server_lists then adds
// the outcome to Claude's servers. Nothing is kept between calls, and TOML that can't be parsed
// gives an empty result instead of an exception.
constexpr std::string_view kTrackerWords[] = {"linear",  "jira",    "atlassian", "github",   "gitlab", "notion",
                                              "trello",  "asana",   "clickup",   "monday",   "shortcut",
                                              "youtrack", "height", "plane",     "basecamp", "azure",  "todoist"};

// A status's decoration before its words: spaces, "!", "-", the check
// marks and the ballot marks (Claude Code marks a failure with the heavy
// one).
bool status_mark(char32_t c) {
  return c == U' ' || c == U'!' || c == U'-' || c == U'\u2713' || c == U'\u2714' || c == U'\u2717' ||
         c == U'\u2718';
}

// next_char moves its position past the character it decodes, so it works on a copy that is taken
// over only if the character was a mark. `! Needs login` becomes `Needs login`; marks after the
// first other character stay.
std::string_view strip_marks(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!status_mark(next_char(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// Declared ahead because the two converters call each other: a table holds nodes, and a node may
// be a table.
json::value toml_to_json(const toml::node& node);

json::object toml_table_to_json(const toml::table& table) {
  json::object out;
  // A JSON object keeps its keys in the order of insertion; going through a sorted map makes that
  // order depend on the names alone. The pointers are good only while `table` lives.
  std::map<std::string, const toml::node*> sorted;
  for (const auto& [key, value] : table) sorted.emplace(std::string(key.str()), &value);
  for (const auto& [key, value] : sorted) out[key] = toml_to_json(*value);
  return out;
}

json::value toml_to_json(const toml::node& node) {
  if (auto t = node.as_table()) return toml_table_to_json(*t);
  if (auto a = node.as_array()) {
    json::array out;
    for (const auto& item : *a) out.push_back(toml_to_json(item));
    return out;
  }
  if (auto s = node.as_string()) return json::value(s->get());
  // Integers and floating-point numbers stay distinct: `30` remains an integer and `0.5` a double.
  if (auto i = node.as_integer()) return json::value(i->get());
  if (auto f = node.as_floating_point()) return json::value(f->get());
  if (auto b = node.as_boolean()) return json::value(b->get());
  // Dates and times (not expected in server tables) travel as their text.
  std::ostringstream text;
  node.visit([&text](const auto& n) { text << n; });
  return json::value(text.str());
}

// Turns toml++'s exception into nullopt, so to the callers a broken file looks like one without
// settings. The second argument only names the source in parse errors; no file is opened.
std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text, std::string_view("config.toml"));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

// The cap counts kept characters, not bytes, and removed control characters don't count: `a`, a
// tab, `b`, `c` with a cap of 2 gives `ab`.
std::string clean_text(std::string_view text, std::size_t max_chars, bool keep_line_feeds) {
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size() && count < max_chars) {
    const char32_t c = next_char(text, pos);
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    // Carriage returns go even when line feeds are kept, so a CRLF line end becomes a plain line
    // feed.
    if (control && !(keep_line_feeds && c == U'\n')) continue;
    append_utf8(out, c);
    ++count;
  }
  return out;
}

// Tries the setting as a file first. Only one without a slash is then looked up as a command name;
// a path that names no regular file gives nothing, with no search elsewhere.
std::optional<fs::path> find_program(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return std::nullopt;
  const fs::path path(*setting);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  if (setting->find('/') == std::string::npos) return adapters::which(*setting);
  return std::nullopt;
}

// Matches anywhere in the name, ignoring case: `work-Jira` counts, and so does `airplane` through
// `plane`. In these lists it only sets a flag and affects the order.
bool board_like(std::string_view name) {
  const std::string lower = lower_case(name);
  return std::any_of(std::begin(kTrackerWords), std::end(kTrackerWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Reads lines of the form `name: target - status` and skips others silently. From `jira: npx a - b
// - ! Connected` come the name `jira` and the status `Connected`.
std::vector<types::McpServer> parse_mcp_list(std::string_view text) {
  std::vector<types::McpServer> out;
  std::size_t start = 0;
  // A last line without a line feed is read too: `end` becomes the text's size and `start` moves
  // one past it, which ends the loop even when a `continue` skips the break at the bottom.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    // The last separator is taken, since the target may contain ` - ` itself.
    const auto sep = line.rfind(" - ");
    if (sep == std::string_view::npos) continue;
    const std::string_view head = line.substr(0, sep);
    // The first colon followed by a space ends the name, so `a:b: cmd` keeps the name `a:b`.
    const auto colon = head.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_white_space(head.substr(0, colon));
    if (name.empty() || name.find("\u2026") != std::string_view::npos) continue;
    const std::string status(trim_white_space(strip_marks(line.substr(sep + 3))));
    types::McpServer server;
    server.name = std::string(name);
    // Only the start counts, so `Connected` with more text after it passes, while `Not connected`
    // doesn't.
    server.connected = lower_case(status).starts_with("connected");
    server.status = status;
    server.board_like = board_like(name);
    server.runner = types::McpRunner::claude;
    out.push_back(std::move(server));
    if (end == text.size()) break;
  }
  return out;
}

// nullopt means that no array was found; an empty array is a valid empty list. Entries without a
// usable name are skipped one by one and don't spoil the rest.
std::optional<std::vector<CodexMcpServer>> parse_codex_mcp_json(std::string_view text) {
  auto found = kelvo::json::extract_array(text);
  if (!found || !found->is_array()) return std::nullopt;
  std::vector<CodexMcpServer> out;
  for (const auto& element : found->as_array()) {
    const auto* obj = element.if_object();
    if (!obj) continue;
    const auto* name = obj->if_contains("name");
    if (!name || !name->is_string()) continue;
    const std::string_view trimmed = trim_white_space(name->as_string());
    if (trimmed.empty()) continue;
    CodexMcpServer server;
    server.name = std::string(trimmed);
    if (const auto* transport = obj->if_contains("transport"); transport && transport->is_object()) {
      for (const auto& [key, value] : transport->as_object()) {
        // A transport with type `stdio`, command `npx`, empty args and a null env leaves a config
        // holding `command` alone.
        if (key == "type" || value.is_null() || (value.is_array() && value.as_array().empty())) continue;
        server.config[key] = value;
      }
    }
    // These stand beside `transport` in the listing but go into the same flat config.
    for (std::string_view key : {"startup_timeout_sec", "tool_timeout_sec"}) {
      if (const auto* v = obj->if_contains(key); v && !v->is_null()) server.config[key] = *v;
    }
    if (const auto* enabled = obj->if_contains("enabled"); enabled && enabled->is_bool())
      server.enabled = enabled->as_bool();
    // Only this exact value asks for a login; other values count as not needing one.
    if (const auto* auth = obj->if_contains("auth_status"); auth && auth->is_string())
      server.needs_auth = auth->as_string() == "not_logged_in";
    out.push_back(std::move(server));
  }
  return out;
}

// Gives an existing folder to run in: an unset or empty HOME, or one that is no directory, falls
// back to the temporary folder.
fs::path claude_list_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::error_code ec;
    if (fs::is_directory(home, ec)) return home;
  }
  return fs::temp_directory_path();
}

// CODEX_HOME goes before HOME and is the folder itself: `/data/cx` gives `/data/cx/config.toml`,
// whereas a HOME of `/home/me` gives `/home/me/.codex/config.toml`.
std::optional<std::string> codex_config_text() {
  fs::path folder;
  if (const char* home = std::getenv("CODEX_HOME")) {
    folder = home;
  } else if (const char* user_home = std::getenv("HOME"); user_home && *user_home) {
    folder = fs::path(user_home) / ".codex";
  } else {
    return std::nullopt;
  }
  auto text = config::read_text_file(folder / "config.toml");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Each table under `mcp_servers` becomes a server, and other values there are skipped. The config
// is the complete table, `enabled` included; needs_auth keeps its default, as nothing is read for
// it here.
std::vector<CodexMcpServer> parse_codex_config(std::string_view text) {
  std::vector<CodexMcpServer> out;
  auto doc = parse_toml(text);
  if (!doc) return out;
  const auto* servers = doc->get_as<toml::table>("mcp_servers");
  if (!servers) return out;
  // Points into `doc`, which has to outlive the loop below.
  std::map<std::string, const toml::table*> sorted;
  for (const auto& [key, value] : *servers) {
    if (const auto* t = value.as_table()) sorted.emplace(std::string(key.str()), t);
  }
  for (const auto& [key, table] : sorted) {
    CodexMcpServer server;
    server.name = key;
    server.config = toml_table_to_json(*table);
    if (const auto* enabled = table->get_as<bool>("enabled")) server.enabled = enabled->get();
    out.push_back(std::move(server));
  }
  return out;
}

json::object parse_codex_user_config(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return {};
  return toml_table_to_json(*doc);
}

json::object codex_user_config() {
  auto text = codex_config_text();
  if (!text) return {};
  return parse_codex_user_config(*text);
}

// For a name in both lists only the settings come from the file; the enabled and login flags stay
// as listed. So a listed `jira` that needs a login still does after taking the file's command.
// Servers found only in the file are appended.
std::vector<CodexMcpServer> merge_codex_lists(std::vector<CodexMcpServer> listed,
                                              const std::vector<CodexMcpServer>& from_file) {
  for (const auto& server : from_file) {
    auto same = std::find_if(listed.begin(), listed.end(), [&](const CodexMcpServer& s) { return s.name == server.name; });
    if (same != listed.end())
      same->config = server.config;
    else
      listed.push_back(server);
  }
  return listed;
}

std::vector<types::McpServer> merge_server_lists(std::vector<types::McpServer> list,
                                                 const std::vector<CodexMcpServer>& codex) {
  for (const auto& server : codex) {
    types::McpServer candidate;
    candidate.name = server.name;
    // Being disabled outranks a missing login. The status is derived from the two flags alone; no
    // connection is tried here.
    candidate.status = !server.enabled ? "Disabled" : server.needs_auth ? "Needs authentication" : "Connected";
    candidate.connected = server.enabled && !server.needs_auth;
    candidate.board_like = board_like(server.name);
    candidate.runner = types::McpRunner::codex;
    // On equal names Claude's entry stays, unless it isn't connected and Codex's is. Then the
    // whole entry is replaced, runner included, so the server is listed as Codex's.
    auto same = std::find_if(list.begin(), list.end(), [&](const types::McpServer& s) { return s.name == server.name; });
    if (same == list.end())
      list.push_back(std::move(candidate));
    else if (!same->connected && candidate.connected)
      *same = std::move(candidate);
  }
  std::vector<std::pair<std::string, types::McpServer>> keyed;
  keyed.reserve(list.size());
  // std::move is only a cast; the entry is moved when the pair is built, after its name has been
  // read for the key.
  for (auto& s : list) keyed.emplace_back(lower_case(s.name), std::move(s));
  // Connected servers come first, then tracker-like names, then alphabetical order. A connected
  // `zeta` precedes an unconnected `jira`, but a connected `jira` precedes a connected `alpha`.
  // Names that differ only in case keep their earlier order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.connected != b.second.connected) return a.second.connected;
    if (a.second.board_like != b.second.board_like) return a.second.board_like;
    return a.first < b.first;
  });
  std::vector<types::McpServer> out;
  out.reserve(keyed.size());
  for (auto& [key, s] : keyed) out.push_back(std::move(s));
  return out;
}

}  // namespace kelvo::boardsync
