/*
 * Turns one JSON event into one `Event`: `read_line` parses, `read_event` picks by type, and item
 * events go on to `item_body`, which builds the chat body. No state is kept, so an item that is
 * started, updated and completed gives a whole new body each time it shows, and the item's key is
 * what links them. `unwrap_shell` serves both the command shown and the command reported as not
 * run. `refused_in_log` stands apart and works on log text instead of events.
 */
#include "core/chat/codex_events.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/unicode.h"
#include "core/chat/transcript.h"
#include "json/codec.h"
#include "json/reader.h"

namespace kelvo::chat::codex {

namespace {

namespace bj = boost::json;

// The text under `key`, if it is text.
std::optional<std::string> text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

const bj::object* object_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// A missing status compares unequal to "failed", so it counts as not failed.
bool status_failed(const bj::object& item) { return text_of(item, "status") == "failed"; }

// The part of `command` after `flag` when the program before it is a shell.
std::optional<std::string> cut_after(std::string_view command, std::string_view flag) {
  const std::size_t at = command.find(flag);
  // The test for `at < 2` must come before the `substr`, since `at - 2` would wrap around for a
  // flag at the very start. Only the two characters before the flag are compared: "zsh" and "bash"
  // pass, "python" does not.
  if (at == std::string_view::npos || at < 2 || command.substr(at - 2, 2) != "sh") return std::nullopt;
  return std::string(trim_white_space(command.substr(at + flag.size())));
}

types::ToolBody tool(std::string key, std::string name, bj::value input, std::optional<std::string> result,
                     bool is_error, bool done) {
  return types::ToolBody{std::move(key), std::move(name), std::move(input), std::move(result), is_error, done};
}

// Gives the chat body an item shows in this event, or nothing when there is nothing to show yet.
// Tool bodies come out for unfinished items too, with `done` false, and commands and MCP calls get
// their result text only on completion.
std::optional<types::ChatBody> item_body(std::string_view event, const std::string& key, const bj::object& item) {
  const bool completed = event == "item.completed";
  const std::string type = text_of(item, "type").value_or("");
  if (type == "agent_message") {
    // Text appears once, when complete; the earlier events of the same message show nothing.
    if (!completed) return std::nullopt;
    return types::TextBody{text_of(item, "text").value_or(""), false};
  }
  if (type == "reasoning") {
    auto text = text_of(item, "text");
    // Blank reasoning is dropped even when completed, so no empty thinking item appears.
    if (!completed || !text || is_blank(*text)) return std::nullopt;
    return types::ThinkingBody{std::move(*text)};
  }
  if (type == "command_execution") {
    bj::object input;
    // The shell wrapper is removed here, so the input shows the command itself.
    input["command"] = unwrap_shell(text_of(item, "command").value_or(""));
    const bj::value* code = item.if_contains("exit_code");
    // Failed by its exit code, or by Codex's word: a command it refused to
    // run ends `failed` with no exit code.
    const bool failed = completed && ((code && code->is_int64() && code->get_int64() != 0) ||
                                      (code && code->is_uint64() && code->get_uint64() != 0) || status_failed(item));
    return tool(key, "Bash", std::move(input),
                completed ? std::optional<std::string>(command_output(item)) : std::nullopt, failed, completed);
  }
  if (type == "file_change") {
    bj::array changes;
    // The list is copied because the item is const and the copy is moved into the input below.
    if (const bj::value* c = item.if_contains("changes"); c && c->is_array()) changes = c->get_array();
    bool all_added = true;
    std::string paths;
    for (const bj::value& change : changes) {
      const bj::object* o = change.if_object();
      // A single change that is not an addition, or not an object, turns the whole item into an
      // "Edit". Adding a.txt and updating b.txt gives "Edit" with the path text "a.txt, b.txt".
      if (!o || text_of(*o, "kind") != "add") all_added = false;
      if (auto path = o ? text_of(*o, "path") : std::nullopt) {
        if (!paths.empty()) paths += ", ";
        paths += *path;
      }
    }
    bj::object input;
    // The move has to follow the loop, which still reads the list.
    input["changes"] = std::move(changes);
    input["file_path"] = std::move(paths);
    return tool(key, all_added ? "Write" : "Edit", std::move(input), std::nullopt, status_failed(item), completed);
  }
  if (type == "mcp_tool_call") {
    // Server "db" and tool "query" give "mcp__db__query"; with both missing the name is
    // "mcp__mcp__tool".
    const std::string name =
        "mcp__" + text_of(item, "server").value_or("mcp") + "__" + text_of(item, "tool").value_or("tool");
    const bj::value* args = item.if_contains("arguments");
    return tool(key, name, args ? *args : bj::value(nullptr),
                completed ? std::optional<std::string>(mcp_tool_result(item)) : std::nullopt, status_failed(item),
                completed);
  }
  if (type == "web_search") {
    bj::object input;
    const bj::value* query = item.if_contains("query");
    input["query"] = query ? *query : bj::value(nullptr);
    return tool(key, "WebSearch", std::move(input), std::nullopt, false, completed);
  }
  if (type == "todo_list") {
    bj::array todos;
    if (const bj::value* items = item.if_contains("items"); items && items->is_array()) {
      for (const bj::value& element : items->get_array()) todos.push_back(todo_entry(element));
    }
    bj::object input;
    input["todos"] = std::move(todos);
    return tool(key, "TodoWrite", std::move(input), std::nullopt, false, true);
  }
  if (type == "error") {
    return types::NoticeBody{text_of(item, "message").value_or("Codex reported an error."), "error"};
  }
  return std::nullopt;
}

}  // namespace

Event read_event(const bj::value& event) {
  const bj::object* e = event.if_object();
  if (!e) return Ignored{};
  const std::string type = text_of(*e, "type").value_or("");
  if (type == "thread.started") {
    if (auto id = text_of(*e, "thread_id")) return ThreadStarted{std::move(*id)};
    return Ignored{};
  }
  if (type == "turn.completed") return TurnEnded{false, std::nullopt};
  if (type == "turn.failed") {
    const bj::object* error = object_of(*e, "error");
    // A failed turn without an error object is still reported as failed, just without a message.
    return TurnEnded{true, error ? text_of(*error, "message") : std::nullopt};
  }
  if (type == "error") return Notice{text_of(*e, "message").value_or("Codex reported an error.")};
  if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    const bj::object* item = object_of(*e, "item");
    if (!item) return Ignored{};
    // The key is copied out first because `item_body` needs it, and it is moved into the `Item`
    // only after that call.
    std::string key = text_of(*item, "id").value_or("");
    auto body = item_body(type, key, *item);
    if (!body) return Ignored{};
    std::optional<std::string> not_run;
    if (type == "item.completed" && text_of(*item, "type") == "command_execution" && status_failed(*item)) {
      const bj::value* code = item->if_contains("exit_code");
      // A null exit code counts as missing. With the status "failed", exit code 1 means the
      // command ran, so `not_run` stays empty; no code at all puts the unwrapped command there.
      if (!code || code->is_null()) not_run = unwrap_shell(text_of(*item, "command").value_or(""));
    }
    return Item{std::move(key), std::move(*body), std::move(not_run)};
  }
  return Ignored{};
}

// Returns the reason from the first matching line; later refusals in the same log are not looked
// at.
std::optional<std::string> refused_in_log(std::string_view log) {
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    // The log moves past the line before any test, so `continue` cannot meet the same line again.
    // A last line without a line feed leaves the log empty, which ends the loop.
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    // Both marks must stand in the same line; an error about something else does not count.
    if (line.find(" ERROR ") == std::string_view::npos || line.find("reject command") == std::string_view::npos) {
      continue;
    }
    const std::size_t at = line.find("error=");
    // Without "error=" the whole trimmed line is the reason, so a match never loses its text. The
    // 6 is the length of "error=".
    return std::string(trim_white_space(at == std::string_view::npos ? line : line.substr(at + 6)));
  }
  return std::nullopt;
}

std::string unwrap_shell(std::string_view command) {
  // For "/bin/zsh -lc 'npm test'" the flag is found at 8, the two characters before it are "sh",
  // and the rest is 'npm test' in quotes, which come off below. " -c " is tried only if this
  // fails: in "bash -c 'tool -lc x'" the first search meets "ol" before the flag and gives
  // nothing, and the second one cuts correctly.
  std::optional<std::string> cut = cut_after(command, " -lc ");
  if (!cut) cut = cut_after(command, " -c ");
  if (!cut) return std::string(command);
  std::string& s = *cut;
  // One matching pair of outer quotes is removed, and quotes or escapes inside stay as they are.
  // The size test keeps a lone quote from counting as both ends.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

std::string command_output(const bj::object& item) {
  return cap_result(text_of(item, "aggregated_output").value_or(""));
}

std::string mcp_tool_result(const bj::object& item) {
  if (const bj::object* result = object_of(item, "result")) {
    // Content that is present but empty still wins over the error; only missing or null content
    // falls through to it.
    if (const bj::value* content = result->if_contains("content"); content && !content->is_null()) {
      return cap_result(result_text(*content));
    }
  }
  if (const bj::object* error = object_of(item, "error")) {
    if (auto message = text_of(*error, "message")) return *message;
  }
  return {};
}

// An element that is not an object still gives an entry, with null content and "pending", so the
// list keeps its length. The text is copied as whatever JSON kind it has.
bj::value todo_entry(const bj::value& element) {
  const bj::object* o = element.if_object();
  bj::object entry;
  const bj::value* text = o ? o->if_contains("text") : nullptr;
  entry["content"] = text ? *text : bj::value(nullptr);
  const bj::value* done = o ? o->if_contains("completed") : nullptr;
  // Only JSON true means completed; the text "true" stays pending.
  entry["status"] = done && done->is_bool() && done->get_bool() ? "completed" : "pending";
  return entry;
}

Event read_line(std::string_view line) {
  auto event = json::read<bj::value>(line, json::kForeignText);
  if (!event) return Ignored{};
  return read_event(*event);
}

}  // namespace kelvo::chat::codex
