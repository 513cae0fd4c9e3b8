// What a Claude Code chat process writes on its standard output, read into
// typed messages: one JSON object per line, dispatched on its `type`.
//
//   const stream::Message msg = stream::read_line(line);
//   if (const auto* delta = std::get_if<stream::TextDelta>(&msg)) ...
//
// Reading rules, for every key:
// - a missing key reads as null, and a key read as text that holds another
//   JSON type counts as missing (the defaults below say what it becomes);
// - `is_error` and `isReplay` are true only for JSON true; `duration_ms` only for a JSON
//   integer that fits a signed 64-bit integer; `total_cost_usd` for any
//   JSON number;
// - keys not named here are ignored.
// Lines are read as other programs' text (json::kForeignText): nesting up to
// 1024 deep, and strings repaired, so that a lone surrogate escape or a
// byte that is not UTF-8 costs one U+FFFD, not the message. A line that is
// not JSON, not an object, or whose `type` is unknown reads as `Ignored`;
// but one whose first members still say it is a control request (too deep
// or cut short to read whole) reads as `UnreadableRequest`, since the agent
// waits for its answer.
//
// Pure: no I/O, no locks; any thread. No failure result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace kelvo::chat::stream {

// A line the core does not act on: not JSON, an unknown `type`, another
// `system` subtype, another stream event, a control response.
struct Ignored {};

// "system" with subtype "init": the process's own conversation id.
struct SystemInit {
  std::optional<std::string> session_id;
};

// Stream events of the assistant message being written.
struct MessageStart {
  std::optional<std::string> id;  // the message that is about to stream
};
struct TextBlockStart {};  // a content block of type "text" starts
struct TextDelta {
  std::optional<std::string> text;  // the next piece of the text block
};
struct BlockStop {};  // the streaming block ended

// Blocks of a complete assistant message; other block types are dropped.
struct TextBlock {
  std::string text;  // empty when missing
};
struct ThinkingBlock {
  std::string text;  // empty when missing
};
struct ToolUseBlock {
  std::string id;             // empty when missing
  std::string name = "tool";  // "tool" when missing
  boost::json::value input;   // null when missing
};
using AssistantBlock = std::variant<TextBlock, ThinkingBlock, ToolUseBlock>;

// "assistant": one complete message, its blocks in order.
struct Assistant {
  std::string id;  // empty when missing
  std::vector<AssistantBlock> blocks;
};

// A "tool_result" block of a "user" message.
struct ToolResult {
  std::string tool_use_id;  // empty when missing
  std::string text;         // `result_text` of its content
  bool is_error = false;
};
// "user": the tool results it carries; other blocks are dropped.
struct ToolResults {
  std::vector<ToolResult> results;
};

// "user" with `isReplay` true: the echo of a message of ours, written when
// the agent takes it (with `--replay-user-messages`), either as a turn of
// its own or into the turn under way. Messages that waited together are
// taken together: one echo, a text block of each.
struct UserEcho {
  std::vector<std::string> texts;  // the text blocks (a text content is one)
};

// "result": the end of a turn.
struct TurnResult {
  bool is_error = false;
  std::optional<std::int64_t> duration_ms;
  std::optional<double> total_cost_usd;
  std::optional<std::string> error_text;  // `result`, read only for a failed turn
};

// "control_request" with subtype "can_use_tool".
struct CanUseTool {
  std::string request_id;          // empty when missing
  std::string tool_name = "tool";  // "tool" when missing
  boost::json::value input;        // null when missing
  std::optional<std::string> description;
  boost::json::value permission_suggestions;  // null when missing
};

// Any other "control_request" (or one without a subtype): answered with an
// error.
struct UnsupportedRequest {
  std::string request_id;  // empty when missing
};

// A "control_request" line that cannot be read whole; answered with an
// error as well.
struct UnreadableRequest {
  std::string request_id;  // empty when it cannot be found
};

using Message = std::variant<Ignored, SystemInit, MessageStart, TextBlockStart, TextDelta, BlockStop, Assistant,
                             ToolResults, UserEcho, TurnResult, CanUseTool, UnsupportedRequest, UnreadableRequest>;

// One output line (without its line feed).
Message read_line(std::string_view line);
// One message already read as JSON.
Message read_message(const boost::json::value& value);

}  // namespace kelvo::chat::stream
