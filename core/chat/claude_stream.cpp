/*
 * Turns one output line into one typed `Message`. `read_line` parses the text and hands the value
 * to `read_message`, which picks a reader by `type`; stream events are picked once more by their
 * own type. The small lookups at the top let the readers follow nested members without checking
 * each step, because an absent object is passed on as a null pointer. The results own copies of
 * what they hold, so they outlive the parsed line.
 */
#include "core/chat/claude_stream.h"

#include <boost/json/object.hpp>

#include "core/chat/transcript.h"
#include "json/codec.h"
#include "json/members.h"
#include "json/reader.h"

namespace kelvo::chat::stream {

namespace {

using boost::json::object;
using boost::json::value;

// Null in gives null out, so calls can be chained: an event without `message` still yields a
// `MessageStart`, with no id. The pointer borrows from the parsed value and must not outlive it.
const object* object_member(const object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const value* v = obj->if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// The member as is; null when it is missing.
value any_member(const object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const value* v = obj->if_contains(key);
  return v != nullptr ? *v : value();
}

// Copies the text because the parsed value is gone once `read_line` returns. An empty string stays
// distinct from a missing one: the first gives "", the second no value.
std::optional<std::string> text(const object* obj, std::string_view key) {
  const boost::json::string* s = json::text_member(obj, key);
  if (s == nullptr) return std::nullopt;
  return std::string(*s);
}

bool is_text(const object* obj, std::string_view key, std::string_view expected) {
  const boost::json::string* s = json::text_member(obj, key);
  return s != nullptr && *s == expected;
}

// Strict on purpose of the format: the text "true" or the number 1 reads as false, like a missing
// key.
bool flag(const object* obj, std::string_view key) {
  if (obj == nullptr) return false;
  const value* v = obj->if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The array under `key`; null when it is missing or not an array.
const boost::json::array* array_member(const object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const value* v = obj->if_contains(key);
  return v != nullptr ? v->if_array() : nullptr;
}

Message stream_event(const object* event) {
  if (event == nullptr) return Ignored{};
  const std::optional<std::string> type = text(event, "type");
  if (!type) return Ignored{};
  if (*type == "message_start") return MessageStart{text(object_member(event, "message"), "id")};
  if (*type == "content_block_start") {
    // Other kinds of block are ignored at their start.
    if (is_text(object_member(event, "content_block"), "type", "text")) return TextBlockStart{};
    return Ignored{};
  }
  if (*type == "content_block_delta") {
    const object* delta = object_member(event, "delta");
    if (is_text(delta, "type", "text_delta")) return TextDelta{text(delta, "text")};
    return Ignored{};
  }
  // The stop is not checked against a block type, so it also arrives for blocks whose start was
  // ignored. A caller that cares must remember whether a `TextBlockStart` came before it.
  if (*type == "content_block_stop") return BlockStop{};
  return Ignored{};
}

Message assistant(const object* message) {
  Assistant out;
  out.id = json::text_or(message, "id", "");
  const boost::json::array* content = array_member(message, "content");
  // A message without a content array still returns as an `Assistant` with its id and no blocks,
  // not as `Ignored`.
  if (content == nullptr) return out;
  for (const value& element : *content) {
    const object* block = element.if_object();
    const std::optional<std::string> type = text(block, "type");
    // Covers elements that are not objects as well as blocks without a type: `if_object` gave null
    // for the former. One bad element costs itself, and the blocks around it keep their order.
    if (!type) continue;
    if (*type == "text") {
      out.blocks.emplace_back(TextBlock{json::text_or(block, "text", "")});
    } else if (*type == "thinking") {
      out.blocks.emplace_back(ThinkingBlock{json::text_or(block, "thinking", "")});
    } else if (*type == "tool_use") {
      out.blocks.emplace_back(ToolUseBlock{json::text_or(block, "id", ""), json::text_or(block, "name", "tool"),
                                           any_member(block, "input")});
    }
  }
  return out;
}

// This is the reading for each `user` message that is not an echo. One without tool results gives
// an empty list, so callers must expect zero entries.
Message tool_results(const object* message) {
  ToolResults out;
  const boost::json::array* content = array_member(message, "content");
  if (content == nullptr) return out;
  for (const value& element : *content) {
    const object* block = element.if_object();
    if (!is_text(block, "type", "tool_result")) continue;
    // The content goes to `result_text` as a raw value, null when missing, since it need not be a
    // plain string here.
    out.results.push_back(ToolResult{json::text_or(block, "tool_use_id", ""),
                                     result_text(any_member(block, "content")), flag(block, "is_error")});
  }
  return out;
}

// The texts of an echoed message: its text blocks, or its content when that
// is one text.
Message user_echo(const object* message) {
  UserEcho out;
  // A plain string is tried first and becomes a single entry, so both forms of content reach the
  // caller as the same list.
  if (const boost::json::string* whole = json::text_member(message, "content")) {
    out.texts.emplace_back(*whole);
    return out;
  }
  const boost::json::array* content = array_member(message, "content");
  if (content == nullptr) return out;
  for (const value& element : *content) {
    const object* block = element.if_object();
    if (is_text(block, "type", "text")) out.texts.push_back(json::text_or(block, "text", ""));
  }
  return out;
}

Message turn_result(const object& obj) {
  TurnResult out;
  out.is_error = flag(&obj, "is_error");
  // 1200 is kept, while 1200.5 or "1200" leaves the duration unset. The type test has to come
  // before `get_int64`, which is valid only for that kind.
  if (const value* d = obj.if_contains("duration_ms"); d != nullptr && d->is_int64()) out.duration_ms = d->get_int64();
  if (const value* c = obj.if_contains("total_cost_usd"); c != nullptr && c->is_number()) {
    // `to_number` converts whichever number kind the parser chose, so a cost written as 0 becomes
    // 0.0; `get_double` would accept only a value stored as a double.
    out.total_cost_usd = c->to_number<double>();
  }
  // Depends on `is_error` being set above. For a turn that went well, `result` is not copied.
  if (out.is_error) out.error_text = text(&obj, "result");
  return out;
}

Message control_request(const object& obj) {
  std::string request_id = json::text_or(&obj, "request_id", "");
  const object* request = object_member(&obj, "request");
  // A missing `request` or `subtype` also ends here. The id is read before this test so that the
  // error answer can still name its request.
  if (!is_text(request, "subtype", "can_use_tool")) return UnsupportedRequest{std::move(request_id)};
  CanUseTool out;
  out.request_id = std::move(request_id);
  out.tool_name = json::text_or(request, "tool_name", "tool");
  // Input and suggestions are kept as raw JSON, because `permission_allowed` sends them back to
  // the agent.
  out.input = any_member(request, "input");
  out.description = text(request, "description");
  out.permission_suggestions = any_member(request, "permission_suggestions");
  return out;
}

}  // namespace

Message read_message(const value& v) {
  const object* obj = v.if_object();
  if (obj == nullptr) return Ignored{};
  const std::optional<std::string> type = text(obj, "type");
  if (!type) return Ignored{};
  if (*type == "system") {
    if (is_text(obj, "subtype", "init")) return SystemInit{text(obj, "session_id")};
    return Ignored{};
  }
  if (*type == "stream_event") return stream_event(object_member(obj, "event"));
  if (*type == "assistant") return assistant(object_member(obj, "message"));
  if (*type == "user") {
    // Both kinds have the type "user", so the flag has to be tested first: read as tool results,
    // an echo would lose its text blocks.
    if (flag(obj, "isReplay")) return user_echo(object_member(obj, "message"));
    return tool_results(object_member(obj, "message"));
  }
  if (*type == "result") return turn_result(*obj);
  if (*type == "control_request") return control_request(*obj);
  return Ignored{};
}

Message read_line(std::string_view line) {
  auto parsed = json::read<value>(line, json::kForeignText);
  if (parsed) return read_message(*parsed);
  // Reached only when the full parse failed. Scanning the damaged line for its top-level type
  // separates a request, which needs an answer, from noise that can be dropped. If the id cannot
  // be found either, the request is still reported, with an empty id.
  if (json::top_level_text(line, "type") != "control_request") return Ignored{};
  return UnreadableRequest{json::top_level_text(line, "request_id").value_or("")};
}

}  // namespace kelvo::chat::stream
