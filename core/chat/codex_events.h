// Reading Codex's `exec --json` events: what each event of a turn means and
// which chat item each Codex item becomes.
//
//   codex::Event e = codex::read_event(value);
//   if (auto* item = std::get_if<codex::Item>(&e)) ... item->key, item->body
//
// Keys that are missing or of another JSON type count as missing and take
// their defaults; an event is never refused. Tool results keep their last
// `kMaxToolResult` bytes behind "…" (a character is never cut).
//
// Pure: no I/O, no state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "api-types/chat.h"

namespace kelvo::chat::codex {

// "thread.started": the thread to resume in later turns.
struct ThreadStarted {
  std::string thread_id;
};
// "turn.completed" (not an error) and "turn.failed" (with its message).
// `refused`: what Codex's log says of a command it refused to run during
// the turn (`refused_in_log`), filled by whoever reads that log.
struct TurnEnded {
  bool failed = false;
  std::optional<std::string> message;
  std::optional<std::string> refused;
};
// "error": a notice.
struct Notice {
  std::string text;
};
// "item.started", "item.updated", "item.completed" of a Codex item that
// shows: its id (empty without one) and the chat item's body.
// `not_run` holds the command of a `command_execution` Codex reports
// failed without an exit code: it never ran (refused, or not allowed), so
// the turn did not do what it was asked.
struct Item {
  std::string key;
  types::ChatBody body;
  std::optional<std::string> not_run;
};
// Everything else, and an item that shows nothing in this event.
struct Ignored {};

using Event = std::variant<Ignored, ThreadStarted, TurnEnded, Notice, Item>;

Event read_event(const boost::json::value& event);
// One output line, read as other programs' text (json::kForeignText: deep,
// strings repaired with U+FFFD); a line that is not JSON is `Ignored`.
Event read_line(std::string_view line);

// Why Codex refused to run a command the model asked for, from its log
// (standard error): its tool router's error line "... ERROR
// codex_core::tools::router: error=approval policy is Never; reject
// command — ...", as the text after "error=". Some versions print no
// command item for such a command, so the log is all that tells the turn
// did not do what it was asked. Nothing when no line says so.
std::optional<std::string> refused_in_log(std::string_view log);

// The command of a `command_execution` without its shell wrapper
// (`/bin/zsh -lc 'npm test'` gives `npm test`); a command started by a
// program whose name does not end in "sh" stays as it is.
std::string unwrap_shell(std::string_view command);
// A command's output (`aggregated_output`), capped.
std::string command_output(const boost::json::object& item);
// A tool call's result text (`result.content`, capped), else its error
// message, else empty.
std::string mcp_tool_result(const boost::json::object& item);
// One entry of a `TodoWrite` input from an element of a `todo_list`.
boost::json::value todo_entry(const boost::json::value& element);

}  // namespace kelvo::chat::codex
