/*
 * Feeds single lines of agent output to read_line and checks which kind of message comes back and
 * with what fields. The returned variant is turned into one short line of text, so a case is just
 * an input line and the description expected of it. One test covers how kinds are chosen, what
 * missing or mistyped keys become, and how deep or cut-off input is handled. The other covers text
 * that is not valid Unicode or holds raw control bytes.
 */
#include "core/chat/claude_stream.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

namespace kelvo::chat::stream {
namespace {

// The quotes keep a present but empty string, shown as '', apart from a missing one, shown as
// none.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "none"; }

// A message as one line of text, for comparing.
std::string describe(const Message& msg) {
  // std::visit needs a call operator that accepts each alternative of Message, so a new
  // alternative without a fitting one here stops the build instead of going untested.
  struct V {
    std::string operator()(const Ignored&) const { return "ignored"; }
    std::string operator()(const SystemInit& m) const { return "init " + opt(m.session_id); }
    std::string operator()(const MessageStart& m) const { return "message_start " + opt(m.id); }
    std::string operator()(const TextBlockStart&) const { return "text_start"; }
    // The text is optional: a delta whose "text" is an array is still a delta and shows as "delta
    // none", not as ignored.
    std::string operator()(const TextDelta& m) const { return "delta " + opt(m.text); }
    std::string operator()(const BlockStop&) const { return "stop"; }
    // The id is a plain string here, so a missing one shows as '' and not as none.
    std::string operator()(const Assistant& m) const {
      std::string out = "assistant '" + m.id + "'";
      // At most one of the three checks matches a block, and blocks are printed in the order held,
      // so the expected text checks their order as well as their content.
      for (const auto& b : m.blocks) {
        if (const auto* t = std::get_if<TextBlock>(&b)) out += " text '" + t->text + "'";
        if (const auto* t = std::get_if<ThinkingBlock>(&b)) out += " thinking '" + t->text + "'";
        if (const auto* t = std::get_if<ToolUseBlock>(&b)) {
          // The name is unquoted and defaults to "tool", which is why a block without id and name
          // reads "tool '' tool": label, empty id, default name. Serializing keeps the keys in the
          // order held, so {"z":1,"a":[]} also shows that reading did not sort them.
          out += " tool '" + t->id + "' " + t->name + " " + boost::json::serialize(t->input);
        }
      }
      return out;
    }
    // The text is already flat when it gets here. A list holding the text "a" and an image gives
    // "a", a line feed and "[image]", while the object {"k":1} gives its own JSON text.
    std::string operator()(const ToolResults& m) const {
      std::string out = "results";
      for (const auto& r : m.results) {
        out += " '" + r.tool_use_id + "' '" + r.text + "' " + (r.is_error ? "error" : "ok");
      }
      return out;
    }
    // Each text is quoted separately, so two messages taken together show as 'second\n' 'third'
    // and can't be mistaken for one joined text. Content that is neither a string nor a list, such
    // as 7, leaves a bare "echo".
    std::string operator()(const UserEcho& m) const {
      std::string out = "echo";
      for (const std::string& text : m.texts) out += " '" + text + "'";
      return out;
    }
    std::string operator()(const TurnResult& m) const {
      // Starting from a std::string is needed, since two character pointers can't be added with +.
      return std::string("result ") + (m.is_error ? "error" : "ok") + " " +
             (m.duration_ms ? std::to_string(*m.duration_ms) : "none") + " " +
             (m.total_cost_usd ? std::to_string(*m.total_cost_usd) : "none") + " " + opt(m.error_text);
    }
    // Input and suggestions are JSON values and not optionals, so missing ones print as null,
    // while a description that is missing or not a string prints as none.
    std::string operator()(const CanUseTool& m) const {
      return "can_use_tool '" + m.request_id + "' " + m.tool_name + " " + boost::json::serialize(m.input) + " " +
             opt(m.description) + " " + boost::json::serialize(m.permission_suggestions);
    }
    // This is a request that was read but is of another subtype, or has no usable "request" at
    // all. The id is kept, and one that is not a string, such as 1, becomes ''.
    std::string operator()(const UnsupportedRequest& m) const { return "unsupported '" + m.request_id + "'"; }
    // This is a line that could not be parsed whole but still shows itself to be a control
    // request. The id is '' when the line has none, as in the case that puts "type" after the deep
    // input.
    std::string operator()(const UnreadableRequest& m) const { return "unreadable '" + m.request_id + "'"; }
  };
  return std::visit(V{}, msg);
}

// Wraps 1 in that many arrays: nested(2) is "[[1]]". In the permission cases two objects surround
// it, so nested(40) makes 42 levels, more than the 32 that Boost.JSON's parser accepts by default.
std::string nested(int depth) {
  std::string s = "1";
  for (int i = 0; i < depth; ++i) s = "[" + s + "]";
  return s;
}

// The same damage has different results by kind: a cut-off "result" line or an assistant message
// nested 5000 deep is ignored, while a control request in that state comes back as unreadable.
TEST(ClaudeStream, ReadingRules) {
  struct Case {
    // A std::string because some lines are put together at run time around nested().
    std::string line;
    std::string expected;
  } cases[] = {
      // Not a message the core acts on.
      {"", "ignored"},
      {"{\"type\":\"result\"", "ignored"},
      {"[1]", "ignored"},
      {R"({"type":7})", "ignored"},
      {R"({"type":"control_response","response":{}})", "ignored"},
      {R"({"type":"system","subtype":"compact","session_id":"s"})", "ignored"},
      {R"({"type":"stream_event","event":{"type":"message_delta"}})", "ignored"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use"}}})",
       "ignored"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"x"}}})",
       "ignored"},
      // Text keys holding other types count as missing.
      {R"({"type":"system","subtype":"init","session_id":"s1"})", "init 's1'"},
      {R"({"type":"system","subtype":"init","session_id":5})", "init none"},
      {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})", "message_start 'm1'"},
      {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":null}}})", "message_start none"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})",
       "text_start"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})",
       "delta 'Hi'"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":[]}}})",
       "delta none"},
      {R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})", "stop"},
      // Blocks in order; unknown ones dropped; defaults for missing keys.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"thinking"},)"
       R"({"type":"tool_use","input":{"z":1,"a":[]}},{"type":"tool_use","id":"t","name":3}]}})",
       R"(assistant '' text 'a' thinking '' tool '' tool {"z":1,"a":[]} tool 't' tool null)"},
      {R"({"type":"assistant","message":{"id":"m","content":"text"}})", "assistant 'm'"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},)"
       R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"image"}],"is_error":true},)"
       R"({"type":"tool_result","content":{"k":1},"is_error":1}]}})",
       R"(results 't' 'a
[image]' error '' '{"k":1}' ok)"},
      // The echo of a message taken, only for `isReplay` true.
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"second"}]},"isReplay":true})",
       "echo 'second'"},
      // Two messages that waited together, taken together: a block each.
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"second\n"},)"
       R"({"type":"image"},{"type":"text","text":"third"}]},"isReplay":true})",
       "echo 'second\n' 'third'"},
      {R"({"type":"user","message":{"role":"user","content":"plain"},"isReplay":true})", "echo 'plain'"},
      {R"({"type":"user","message":{"role":"user","content":7},"isReplay":true})", "echo"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]},)"
       R"("isReplay":"true"})",
       "results 't' 'x' ok"},
      // `is_error` only for true; `duration_ms` only for an int64; any number of dollars.
      {R"({"type":"result","is_error":true,"duration_ms":1234,"total_cost_usd":1,"result":"boom"})",
       "result error 1234 1.000000 'boom'"},
      {R"({"type":"result","is_error":"true","duration_ms":1.5,"total_cost_usd":"1","result":"done"})",
       "result ok none none none"},
      {R"({"type":"result","duration_ms":18446744073709551615,"total_cost_usd":0.25})", "result ok none 0.250000 none"},
      {R"({"type":"result","is_error":true,"result":{"m":1}})", "result error none none none"},
      // Control requests.
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
       R"("input":{"command":"ls"},"description":"List","permission_suggestions":[1]}})",
       R"(can_use_tool 'r1' Bash {"command":"ls"} 'List' [1])"},
      {R"({"type":"control_request","request":{"subtype":"can_use_tool","description":false}})",
       "can_use_tool '' tool null none null"},
      {R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","input":)" + nested(40) +
           "}}",
       "can_use_tool 'r' tool " + nested(40) + " none null"},
      {R"({"type":"control_request","request_id":"x9","request":{"subtype":"interrupt"}})", "unsupported 'x9'"},
      {R"({"type":"control_request","request_id":1})", "unsupported ''"},
      // Deeper than a request body may be, as a tool input can be.
      {R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","input":)" + nested(200) +
           "}}",
       "can_use_tool 'r' tool " + nested(200) + " none null"},
      // Too deep, or cut short, to read whole: still a request to answer.
      {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","input":)" +
           nested(5000) + "}}",
       "unreadable 'r2'"},
      {R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","input":{"a":)",
       "unreadable 'r3'"},
      {R"({"request":{"subtype":"can_use_tool","input":)" + nested(5000) + R"(},"type":"control_request"})",
       "unreadable ''"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":)" + nested(5000) + "}]}}",
       "ignored"},
  };
  // The failure note is cut to 200 characters because nested(5000) alone is 10001 long.
  for (const auto& c : cases) EXPECT_EQ(describe(read_line(c.line)), c.expected) << c.line.substr(0, 200);
}

// What a program writes that is not quite JSON's text: a string cut inside
// an emoji leaves a lone surrogate escape; raw bytes that are not UTF-8 or
// raw control bytes. The message stays, with U+FFFD for what is not text.
TEST(ClaudeStream, TextThatIsNotQuiteUnicodeKeepsItsMessage) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string line;
    // Written with byte escapes where needed, so the comparison is on exact UTF-8. The raw tab and
    // escape byte of the last case must come through unchanged.
    std::string expected;
  } cases[] = {
      {R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"Done \ud83d"}]}})",
       "assistant 'm' text 'Done " + fffd + "'"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"a\udc00b"}]}})",
       "results 't' 'a" + fffd + "b' ok"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"\ud83d\ud83d\ude00"}]}]}})",
       "results 't' '" + fffd + "\xF0\x9F\x98\x80' ok"},
      {"{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"caf\xE9 \xF0\x9F\"}]}}",
       "assistant 'm' text 'caf" + fffd + " " + fffd + "'"},
      {"{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\tb\x1b[0m\"}}}",
       "delta 'a\tb\x1b[0m'"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_line(c.line)), c.expected) << c.line;
}

}  // namespace
}  // namespace kelvo::chat::stream
