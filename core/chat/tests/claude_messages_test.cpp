/*
 * Builds outgoing messages with the functions under test, writes them as JSON text and compares
 * that text byte for byte with literals. Messages go through one helper, which checks and masks a
 * generated request id so that the rest of the text can be fixed in advance. The parsed inputs are
 * made once and shared by the cases. All texts are made while the table is being filled, and the
 * comparisons run afterwards in a single loop.
 */
#include "core/chat/claude_messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/json.hpp>

#include "json/codec.h"

namespace kelvo::chat {
namespace {

// Malformed text makes Boost.JSON throw, so a typo in a test input fails the test instead of
// passing on as a null.
boost::json::value parse(const char* text) { return boost::json::parse(text); }

// The line as written, with a fresh request id (checked to be one) replaced
// by "ID".
std::string line(boost::json::value message, std::set<std::string>* ids = nullptr) {
  // The id is masked only when both keys stand at the top level. A reply holds its id inside
  // "response", so it passes through untouched and the expected text can check that the caller's
  // own id, such as "r1", came back.
  if (auto* obj = message.if_object(); obj && obj->contains("request_id") && obj->contains("request")) {
    const std::string id(obj->at("request_id").as_string());
    EXPECT_EQ(id.size(), 26u) << id;
    // The allowed set is the digits and capitals without I, L, O and U. A failed expectation is
    // reported but does not stop the function, so the text is still compared.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    // The two interrupt requests read the same once masked, so the shared set is what shows that
    // their ids differ.
    if (ids) {
      EXPECT_TRUE(ids->insert(id).second) << "a request id is made for one message";
    }
    (*obj)["request_id"] = "ID";
  }
  return json::to_string(message);
}

// Blanks are treated differently by function. set_model drops the spaces and line feed around its
// name, while permission_denied keeps "  not that one " whole and uses its default only when
// nothing but white space was given, U+3000 included.
TEST(ClaudeMessages, EveryWrittenMessageByteForByte) {
  const boost::json::value null;
  // Keys are out of order at both depths on purpose: z, command, b must come out as b, command, z,
  // and the inner y, a as a, y.
  const auto input = parse(R"({"z":1,"command":"ls","b":{"y":2,"a":1}})");
  // Both keys sort after "answers", so an added "answers" that was merely appended would come out
  // last and fail the case.
  const auto late_keys = parse(R"({"questions":[{"q":"Which?"}],"zz":true})");
  // Case "r1" passes this with Grant::once and expects no "updatedPermissions"; case "r6" passes
  // it with Grant::always and expects it back.
  const auto suggestions = parse(R"([{"type":"addRules","rules":[{"toolName":"Bash"}]}])");
  // Must be declared before the table, because the calls in the table's initializer fill it.
  std::set<std::string> ids;
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {line(user_message("Add a health check endpoint")),
       R"({"message":{"content":[{"text":"Add a health check endpoint","type":"text"}],"role":"user"},"parent_tool_use_id":null,"type":"user"})"},
      // A line feed or a quote stays inside the one line.
      {line(user_message("a \"b\"\nc")),
       R"({"message":{"content":[{"text":"a \"b\"\nc","type":"text"}],"role":"user"},"parent_tool_use_id":null,"type":"user"})"},
      {line(unsupported_request("x9")),
       R"({"response":{"error":"not supported by Kelvo","request_id":"x9","subtype":"error"},"type":"control_response"})"},
      {line(unsupported_request("")),
       R"({"response":{"error":"not supported by Kelvo","request_id":"","subtype":"error"},"type":"control_response"})"},
      // Allowed: the input goes back as received, keys in byte order.
      {line(permission_allowed("r1", input, null, Grant::once, suggestions)),
       R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"b":{"a":1,"y":2},"command":"ls","z":1}},"subtype":"success"},"type":"control_response"})"},
      // Answers are set on an object input; "answers" sorts first here.
      {line(permission_allowed("r2", late_keys, parse(R"({"Which?":"That"})"), Grant::once, null)),
       R"({"response":{"request_id":"r2","response":{"behavior":"allow","updatedInput":{"answers":{"Which?":"That"},"questions":[{"q":"Which?"}],"zz":true}},"subtype":"success"},"type":"control_response"})"},
      // ... replacing answers the agent put there, but never on another kind of input.
      {line(permission_allowed("r3", parse(R"({"answers":1})"), parse("2"), Grant::once, null)),
       R"({"response":{"request_id":"r3","response":{"behavior":"allow","updatedInput":{"answers":2}},"subtype":"success"},"type":"control_response"})"},
      {line(permission_allowed("r4", parse("[1]"), parse("2"), Grant::once, null)),
       R"({"response":{"request_id":"r4","response":{"behavior":"allow","updatedInput":[1]},"subtype":"success"},"type":"control_response"})"},
      {line(permission_allowed("r5", null, null, Grant::once, null)),
       R"({"response":{"request_id":"r5","response":{"behavior":"allow","updatedInput":null},"subtype":"success"},"type":"control_response"})"},
      // The suggestions go back for "always", and only as an array.
      {line(permission_allowed("r6", parse("{}"), null, Grant::always, suggestions)),
       R"({"response":{"request_id":"r6","response":{"behavior":"allow","updatedInput":{},"updatedPermissions":[{"rules":[{"toolName":"Bash"}],"type":"addRules"}]},"subtype":"success"},"type":"control_response"})"},
      {line(permission_allowed("r7", parse("{}"), null, Grant::always, parse(R"({"not":"a list"})"))),
       R"({"response":{"request_id":"r7","response":{"behavior":"allow","updatedInput":{}},"subtype":"success"},"type":"control_response"})"},
      {line(permission_allowed("r8", parse("{}"), null, Grant::always, null)),
       R"({"response":{"request_id":"r8","response":{"behavior":"allow","updatedInput":{}},"subtype":"success"},"type":"control_response"})"},
      // Denied: the user's words unchanged, or the default refusal.
      {line(permission_denied("r9", "  not that one ")),
       R"({"response":{"request_id":"r9","response":{"behavior":"deny","message":"  not that one "},"subtype":"success"},"type":"control_response"})"},
      {line(permission_denied("r10", " \n\u3000")),
       R"({"response":{"request_id":"r10","response":{"behavior":"deny","message":"The user declined this. Stop and ask what to do instead."},"subtype":"success"},"type":"control_response"})"},
      {line(set_permission_mode("acceptEdits"), &ids),
       R"({"request":{"mode":"acceptEdits","subtype":"set_permission_mode"},"request_id":"ID","type":"control_request"})"},
      {line(set_model("  claude-opus-4-1\n"), &ids),
       R"({"request":{"model":"claude-opus-4-1","subtype":"set_model"},"request_id":"ID","type":"control_request"})"},
      {line(interrupt_request(), &ids),
       R"({"request":{"subtype":"interrupt"},"request_id":"ID","type":"control_request"})"},
      {line(interrupt_request(), &ids),
       R"({"request":{"subtype":"interrupt"},"request_id":"ID","type":"control_request"})"},
  };
  // The left side is a std::string, so this compares characters and not pointers. One mismatch
  // does not hide the later ones.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelvo::chat
