// The command line of a Codex board run, the prompts, and reading what the
// agent answers: boards, tickets, their digest, and the sync's timing.
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/ascii.h"
#include "base/env.h"
#include "base/unicode.h"
#include "config/toml_line_string.h"
#include "core/boardsync/rules.h"
#include "core/crypto/hex.h"
#include "json/extract.h"

namespace kelvo::boardsync {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Builds what a Codex run is started with and reads what it answers, keeping no state between
// calls. codex_exec_args writes settings through toml_text and ends with a prompt. Each prompt
// fixes the shape its reader expects: discovery_prompt pairs with read_boards, listing_prompt with
// read_ticket and tickets_hash, so field names must change on both sides. push_status picks the
// wording that push_prompt takes. Elements of the wrong shape are dropped one by one, without
// failing the whole answer. The timing functions turn unusable text into defaults and saturate
// where a product or sum would overflow.
constexpr std::string_view kFeaturesOff[] = {
    "shell_tool", "unified_exec", "shell_snapshot", "apps", "plugins", "remote_plugin", "browser_use",
    "browser_use_external", "in_app_browser", "computer_use", "image_generation", "view_image", "multi_agent",
    "multi_agent_v2", "js_repl", "code_mode", "hooks", "memories", "skill_mcp_dependency_install", "tool_suggest",
    "workspace_dependencies"};

// The run is started with --ignore-user-config, so a user setting reaches it only if its key is
// listed here. A user's approval_policy, for instance, is not carried and cannot compete with the
// fixed one.
constexpr std::string_view kCarriedKeys[] = {"model",
                                             "model_provider",
                                             "model_providers",
                                             "model_reasoning_effort",
                                             "cli_auth_credentials_store",
                                             "mcp_oauth_credentials_store",
                                             "forced_login_method",
                                             "forced_chatgpt_workspace_id",
                                             "chatgpt_base_url",
                                             "openai_base_url"};

// Five minutes, used for an unset interval and for text that gives no usable one.
constexpr std::int64_t kDefaultIntervalMs = 300'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The builtin reports overflow where a plain signed product would be undefined. A product can
// overflow only if neither operand is zero, so comparing the signs is enough to choose the limit.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? kMin : kMax;
  return out;
}

// The id of an element as text: a string as given, a number's JSON text.
std::optional<std::string> id_text(const json::value* id, bool trim) {
  if (!id) return std::nullopt;
  if (id->is_string()) {
    std::string_view text = id->as_string();
    return std::string(trim ? trim_white_space(text) : text);
  }
  // The number 17 becomes "17", the same text as the string "17", so both forms name the same
  // ticket.
  if (id->is_number()) return json::serialize(*id);
  return std::nullopt;
}

// A missing key, a value that is not a string and a blank string all give "". read_ticket uses
// this to refuse a ticket without a title, and tickets_hash to treat the three cases alike.
std::string trimmed_string(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(trim_white_space(v->as_string()));
}

}  // namespace

// Accepts what TOML allows in a bare key. A dot would split the key into a longer path when it is
// joined into a -c assignment, so "my.server" is refused, as is an empty name.
bool plain_key(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Writes a value on one line by recursion. TOML has no null, so nulls inside arrays and objects
// are left out, and a null at the top gives empty text; callers must check for that before they
// build an assignment.
std::string toml_text(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_:
      return value.as_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return json::serialize(value);
    case json::kind::string:
      return config::toml_line_string(value.as_string());
    case json::kind::array: {
      std::string out = "[";
      // A flag rather than the index decides on the comma, since leading elements may be skipped:
      // [null, 1] must give [1]. Dropping a null also moves later elements forward, so [1, null,
      // "x"] becomes [1, "x"].
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (item.is_null()) continue;
        if (!first) out += ", ";
        first = false;
        out += toml_text(item);
      }
      return out + "]";
    }
    case json::kind::object: {
      // Sorting makes the text independent of the order of keys in the input. The map holds views
      // and pointers into value, which must not change while it is in use.
      std::map<std::string_view, const json::value*> sorted;
      for (const auto& [key, v] : value.as_object())
        if (!v.is_null()) sorted.emplace(key, &v);
      std::string out = "{";
      bool first = true;
      for (const auto& [key, v] : sorted) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted here, so a name with a dot or a space stays one key and needs no
        // plain_key check.
        out += config::toml_line_string(key) + " = " + toml_text(*v);
      }
      return out + "}";
    }
    case json::kind::null:
      break;
  }
  return {};
}

// Each element of the result is one whole argument, without shell quoting. The order is fixed
// flags, -c assignments, the two paths, and the prompt last as the positional argument.
std::vector<std::string> codex_exec_args(std::string_view server, const json::object& settings,
                                         const json::object& user_config, const fs::path& work,
                                         const fs::path& last_message, std::string_view prompt) {
  std::vector<std::string> args = {"exec",    "--ignore-user-config", "--ignore-rules", "--ephemeral",
                                   "--skip-git-repo-check", "--sandbox", "read-only", "--color", "never"};
  // Each assignment takes two elements, the flag and the key=value text.
  auto set = [&args](std::string assignment) {
    args.emplace_back("-c");
    args.push_back(std::move(assignment));
  };
  set("approval_policy=\"never\"");
  set("web_search=\"disabled\"");
  for (std::string_view feature : kFeaturesOff) set("features." + std::string(feature) + "=false");
  for (std::string_view key : kCarriedKeys) {
    const auto* v = user_config.if_contains(key);
    // toml_text gives nothing for null, which would leave an assignment such as "model=" without a
    // value.
    if (v && !v->is_null()) set(std::string(key) + "=" + toml_text(*v));
  }
  std::map<std::string_view, const json::value*> sorted;
  // Sorted so that equal settings give an equal command line.
  for (const auto& [key, v] : settings) sorted.emplace(key, &v);
  for (const auto& [key, v] : sorted) {
    // "enabled" is left out because it is set to true after the loop: a server switched off in its
    // settings is still on for this run. A key that is not plain would be read as a different
    // path.
    if (key == "enabled" || !plain_key(key) || v->is_null()) continue;
    set("mcp_servers." + std::string(server) + "." + std::string(key) + "=" + toml_text(*v));
  }
  set("mcp_servers." + std::string(server) + ".enabled=true");
  args.emplace_back("--cd");
  args.push_back(lossy_utf8(work.string()));
  args.emplace_back("--output-last-message");
  args.push_back(lossy_utf8(last_message.string()));
  args.emplace_back(prompt);
  return args;
}

// The limit in the text is only a request to the agent; read_boards applies its own cap to the
// reply.
std::string discovery_prompt(std::string_view server) {
  return "Use the `" + std::string(server) +
         "` MCP tools to list the places work is tracked there (teams, projects, boards, repositories or "
         "databases, whichever this tool has; at most 30). For each, list the workflow statuses its items can "
         "have, in workflow order. Reply with ONLY a JSON array: [{\"name\": short display name, \"query\": how "
         "to find it again in plain words, naming the tool's own ids or keys, \"states\": [status names exactly "
         "as the tool shows them]}].";
}

std::string listing_prompt(std::string_view server, std::string_view query, std::string_view ready_rule) {
  const std::string where = query.empty() ? "the default project or board" : std::string(query);
  // Without a rule the agent is told to answer false, and read_ticket ignores the flag as well
  // when has_ready_rule is false, so a stray true has no effect.
  const std::string rule = ready_rule.empty() ? "(no rule: always false)" : std::string(ready_rule);
  return "Use the `" + std::string(server) + "` MCP tools to list the open work items (tickets, issues, tasks) in: " +
         where +
         ". Include items closed in the last 14 days too. Reply with ONLY a JSON array, no prose, each item: "
         "{\"id\": stable id or key, \"url\": link or null, \"title\": string, \"body\": description as Markdown "
         "(max 4000 characters), \"status\": its status name exactly as the tracker shows it, \"state\": \"open\" "
         "| \"in_progress\" | \"done\", \"ready\": true when it matches this rule: " +
         rule + "}. At most 100 items.";
}

// A word from the user's map comes first, then a default for three columns. Any other column
// without a usable entry gives nullopt, meaning there is no status to set. Keys match exactly, so
// an entry for "Done" does not serve "done".
std::optional<std::string> push_status(const std::map<std::string, std::string>* push, std::string_view column) {
  if (push) {
    auto it = push->find(std::string(column));
    // Quotes mark the user's word as an exact name, unlike the defaults, which allow the closest
    // state. Cleaning removes line breaks, and the cap keeps the name short within the prompt.
    if (it != push->end() && !is_blank(it->second)) return "\"" + clean_text(it->second, kStatusCap) + "\"";
  }
  if (column == "active") return std::string("In Progress (or the closest started state)");
  if (column == "review") return std::string("In Review (or the closest review state; if none, leave it as it is)");
  if (column == "done") return std::string("Done (or the closest completed state)");
  return std::nullopt;
}

std::string push_prompt(std::string_view server, std::string_view external_id,
                        const std::optional<std::string>& external_url, std::string_view status,
                        std::string_view comment) {
  const std::string url = external_url ? " (" + *external_url + ")" : "";
  return "Use the `" + std::string(server) + "` MCP tools to update the work item " + std::string(external_id) + url +
         ": set its status to " + std::string(status) + ", and add this comment from Kelvo:\n\n" +
         std::string(comment) + "\n\nDo nothing else. Reply with DONE, or with the problem if you couldn't.";
}

// nullopt means the answer held no array at all; an empty vector means an array was found but had
// no usable element.
std::optional<std::vector<types::ExternalBoard>> read_boards(std::string_view answer) {
  auto found = kelvo::json::extract_array(answer);
  if (!found || !found->is_array()) return std::nullopt;
  std::vector<types::ExternalBoard> out;
  for (const auto& element : found->as_array()) {
    // Counts boards accepted so far, so skipped elements do not use up places.
    if (out.size() >= kMaxBoards) break;
    const auto* obj = element.if_object();
    if (!obj) continue;
    const auto* name = obj->if_contains("name");
    if (!name || !name->is_string()) continue;
    types::ExternalBoard board;
    board.name = std::string(trim_white_space(name->as_string()));
    const auto* query = obj->if_contains("query");
    // Without a query the trimmed name serves to find the board: "  Eng " gives the query "Eng". A
    // query that is given is kept untrimmed, even if empty.
    board.query = query && query->is_string() ? std::string(query->as_string()) : board.name;
    if (const auto* states = obj->if_contains("states"); states && states->is_array()) {
      for (const auto& s : states->as_array())
        if (s.is_string()) board.states.emplace_back(s.as_string());
    }
    out.push_back(std::move(board));
  }
  return out;
}

// Reads one element of the listing reply; nullopt means the ticket is to be ignored. The values in
// states are column words, of which "skip", "done" and "ready" have an effect here. Any other
// word, such as "backlog", leaves the decision to the element's own fields.
std::optional<Ticket> read_ticket(const json::value& element, const std::map<std::string, std::string>& states,
                                  bool has_ready_rule) {
  const auto* obj = element.if_object();
  if (!obj) return std::nullopt;
  auto raw_id = id_text(obj->if_contains("id"), false);
  if (!raw_id) return std::nullopt;
  Ticket ticket;
  ticket.id = clean_text(*raw_id, kIdCap);
  // Tested after cleaning, because an id made only of control characters becomes empty only then.
  if (ticket.id.empty()) return std::nullopt;
  ticket.title = trimmed_string(*obj, "title");
  if (ticket.title.empty()) return std::nullopt;
  if (const auto* body = obj->if_contains("body"); body && body->is_string())
    ticket.body = std::string(first_chars(body->as_string(), kMaxBodyChars));
  if (const auto* url = obj->if_contains("url"); url && url->is_string()) ticket.url = clean_text(url->as_string(), kUrlCap);

  std::string_view column;
  if (const auto* status = obj->if_contains("status"); status && status->is_string() && !states.empty()) {
    const std::string_view wanted = trim_white_space(status->as_string());
    // The comparison ignores case, so several keys can match and the first in byte order wins.
    // With "WONTFIX" mapped to skip and "wontfix" to done, the status "wontfix" is skipped, since
    // capitals sort first.
    for (const auto& [key, word] : states) {
      if (ascii_iequals(key, wanted)) {
        column = word;
        break;
      }
    }
  }
  if (column == "skip") return std::nullopt;
  // A status mapped to done overrides the element's state. Otherwise state decides, even under
  // another mapping: a status mapped to ready with state "done" gives a ticket that is done and
  // not ready.
  if (column == "done") {
    ticket.done = true;
  } else {
    const auto* state = obj->if_contains("state");
    ticket.done = state && state->is_string() && state->as_string() == "done";
  }
  const auto* ready = obj->if_contains("ready");
  // Only the JSON value true counts; the string "true" does not.
  const bool marked_ready = has_ready_rule && ready && ready->is_bool() && ready->as_bool();
  ticket.ready = !ticket.done && (column == "ready" || marked_ready);
  return ticket;
}

// The digest covers id, title, status, state and ready, so a change in body or URL alone leaves it
// the same. Unlike read_ticket it asks for no title: {"id":7} gives the row ["7","","","",false].
std::string tickets_hash(const json::array& elements) {
  std::vector<std::string> lines;
  // The cap applies to elements before any are skipped, so what follows the first kMaxTickets
  // cannot alter the digest.
  const std::size_t n = std::min(elements.size(), kMaxTickets);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* obj = elements[i].if_object();
    if (!obj) continue;
    auto id = id_text(obj->if_contains("id"), true);
    if (!id) continue;
    const auto* ready = obj->if_contains("ready");
    // JSON escapes quotes and line breaks inside the fields, so neither fields nor rows can run
    // into each other once joined.
    json::array row{json::value(*id), json::value(trimmed_string(*obj, "title")),
                    json::value(trimmed_string(*obj, "status")), json::value(trimmed_string(*obj, "state")),
                    json::value(ready && ready->is_bool() && ready->as_bool())};
    lines.push_back(json::serialize(row));
  }
  // Makes the digest independent of the order in which the agent lists the tickets.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return crypto::sha256_hex(joined);
}

std::string sync_summary(const SyncCounts& counts, std::size_t checked) {
  std::string out;
  auto part = [&out](std::uint32_t n, std::string_view word) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + std::string(word);
  };
  part(counts.added, "new");
  part(counts.started, "started");
  part(counts.updated, "updated");
  part(counts.closed, "closed");
  // No part was written, so all four counts were zero. The number is capped because no more than
  // kMaxTickets are taken into account: 150 is shown as 100.
  if (out.empty()) out = "Up to date (" + std::to_string(std::min(checked, kMaxTickets)) + " tickets checked)";
  return out;
}

// Takes whole seconds and gives milliseconds: "30" and "+30" give 30000, while "60s", " 60" and
// "0.5" give the default.
std::int64_t parse_sync_every_ms(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultIntervalMs;
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultIntervalMs;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // With only digits left, this catches a number too large for 64 unsigned bits.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultIntervalMs;
  // Zero, a negative number and a number out of range all give the default.
  if (negative) return kDefaultIntervalMs;
  if (magnitude > static_cast<std::uint64_t>(kMax)) return kDefaultIntervalMs;
  const auto secs = static_cast<std::int64_t>(magnitude);
  if (secs <= 0) return kDefaultIntervalMs;
  // The largest accepted number of seconds would overflow when multiplied, so it stays at kMax.
  return saturating_mul(secs, 1000);
}

std::int64_t sync_every_ms() { return parse_sync_every_ms(env_text("KELVO_BOARD_SYNC_SECS")); }

// Unlike the interval, zero is a valid value here and is returned as 0. A minus sign is not
// accepted, so "-1" gives 60.
std::uint32_t parse_daily_limit(const std::optional<std::string>& value) {
  constexpr std::uint32_t kDefault = 60;
  if (!value || value->empty()) return kDefault;
  std::string_view text = *value;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  std::uint32_t limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefault;
  return limit;
}

std::uint32_t daily_limit() { return parse_daily_limit(env_text("KELVO_BOARD_SYNC_DAILY")); }

// The wait doubles with each backoff step up to a ceiling: steps 0 to 4 give the factors 1, 2, 4,
// 8 and 12, where 12 replaces 16. Clamping first keeps the shift defined for negative or huge
// steps.
std::int64_t next_run_at(std::int64_t now, std::int64_t interval, std::int64_t backoff) {
  const std::int64_t b = std::clamp<std::int64_t>(backoff, 0, 4);
  const std::int64_t factor = std::min<std::int64_t>(12, std::int64_t{1} << b);
  // Saturation keeps a huge interval in the far future; a wrapped sum could land in the past and
  // make the run due at once.
  return saturating_add(now, saturating_mul(interval, factor));
}

// Keeps the period between one second and one minute, so an interval of 300000 gives 60000.
std::int64_t loop_period_ms(std::int64_t interval) { return std::clamp<std::int64_t>(interval, 1000, 60000); }

}  // namespace kelvo::boardsync
