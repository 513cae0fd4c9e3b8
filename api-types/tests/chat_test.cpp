/*
 * Checks how chat items and chat request bodies pass between C++ records and JSON text. An item is
 * a `seq`, an `at` and a variant body, flattened into one object whose `kind` names the body's
 * alternative. The write tests go from record to text; the read tests go from text to record and
 * often back through the writer, so that a single string shows the whole result. Damaged items are
 * matched against exact error messages, and the field matchers are tried directly on member names.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api-types/chat.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

// Wraps a body with a fixed `seq` and `at`, so the expected strings of the write test all open
// with the same two members and differ from `kind` onwards.
ChatItem item(ChatBody body) { return ChatItem{7, 1700000000123, std::move(body)}; }

// Unset optional fields are written as null, never left out, so a kind has the same keys whatever
// its values. Tool input is written with its keys sorted at each level: {"b":1,"a":{"d":2,"c":3}}
// becomes {"a":{"c":3,"d":2},"b":1}. JSON has no NaN, so a NaN cost becomes null, while a duration
// of -1 is kept as it is.
TEST(ChatItemWriteTest, EachKindIsOneFlatObject) {
  struct Case {
    ChatBody body;
    std::string json;
  } cases[] = {
      {UserBody{"hi"}, R"({"seq":7,"at":1700000000123,"kind":"user","text":"hi"})"},
      {TextBody{"**a**", true}, R"({"seq":7,"at":1700000000123,"kind":"text","text":"**a**","streaming":true})"},
      {ThinkingBody{"hmm"}, R"({"seq":7,"at":1700000000123,"kind":"thinking","text":"hmm"})"},
      {ToolBody{"t1", "Bash", boost::json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), std::nullopt, false, false},
       R"({"seq":7,"at":1700000000123,"kind":"tool","id":"t1","name":"Bash","input":{"a":{"c":3,"d":2},"b":1},)"
       R"("result":null,"is_error":false,"done":false})"},
      {PermissionBody{"r1", "Edit", nullptr, std::nullopt, "allow"},
       R"({"seq":7,"at":1700000000123,"kind":"permission","request_id":"r1","tool":"Edit","input":null,)"
       R"("description":null,"decision":"allow"})"},
      {TurnEndBody{false, std::nullopt, std::nullopt, std::nullopt},
       R"({"seq":7,"at":1700000000123,"kind":"turn_end","is_error":false,"duration_ms":null,"cost_usd":null,)"
       R"("message":null})"},
      {TurnEndBody{true, 1500, 0.0123, "done"},
       R"({"seq":7,"at":1700000000123,"kind":"turn_end","is_error":true,"duration_ms":1500,"cost_usd":0.0123,)"
       R"("message":"done"})"},
      {TurnEndBody{false, -1, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
       R"({"seq":7,"at":1700000000123,"kind":"turn_end","is_error":false,"duration_ms":-1,"cost_usd":null,)"
       R"("message":null})"},
      {NoticeBody{"agent restarted", "info"},
       R"({"seq":7,"at":1700000000123,"kind":"notice","text":"agent restarted","level":"info"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(item(c.body)), c.json);
  // The kind follows from which alternative the variant holds, so a default-constructed body is
  // enough to ask for it.
  EXPECT_EQ(chat_kind(TurnEndBody{}), "turn_end");
}

// The texts come back byte for byte because they are already in the writer's form: members in its
// order, nulls spelled out, no spaces. A new case has to keep to that form. The second one holds a
// negative `seq` and the largest signed 64-bit value in `at`.
TEST(ChatItemReadTest, StoredItemsReadBackToTheSameText) {
  for (const char* text : {
           R"({"seq":1,"at":2,"kind":"user","text":"hi"})",
           R"({"seq":-3,"at":9223372036854775807,"kind":"text","text":"x","streaming":false})",
           R"({"seq":1,"at":2,"kind":"tool","id":"t","name":"Read","input":[1,{"a":null}],"result":"ok","is_error":true,"done":true})",
           R"({"seq":1,"at":2,"kind":"permission","request_id":"r","tool":"Bash","input":{"command":"ls"},"description":"List","decision":null})",
           R"({"seq":1,"at":2,"kind":"turn_end","is_error":false,"duration_ms":10,"cost_usd":1.5,"message":null})",
           R"({"seq":1,"at":2,"kind":"notice","text":"t","level":"error"})",
       }) {
    auto r = json::read<ChatItem>(text);
    // ASSERT leaves the test at the first refused text, which keeps the next line from
    // dereferencing an empty result.
    ASSERT_TRUE(r) << text << ": " << r.error().reason();
    EXPECT_EQ(json::to_string(*r), text);
  }
}

TEST(ChatItemReadTest, MembersInAnyOrderUnknownOnesDropped) {
  // `streaming` and `text` come before `kind`, so the reader must accept body members before it
  // knows which body they belong to. `done` is a tool member and is dropped from a text item just
  // like the unknown `extra`. Spaces around the object are allowed.
  auto r = json::read<ChatItem>(
      R"(  {"streaming":true,"extra":1,"text":"a","done":false,"at":5,"kind":"text","seq":4}  )");
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(json::to_string(*r), R"({"seq":4,"at":5,"kind":"text","text":"a","streaming":true})");

  // Optional fields may be missing; `null` input is a value, not nothing.
  auto p = json::read<ChatItem>(R"({"seq":1,"at":2,"kind":"permission","request_id":"r","tool":"Bash","input":null})");
  ASSERT_TRUE(p) << p.error().reason();
  EXPECT_EQ(json::to_string(*p),
            R"({"seq":1,"at":2,"kind":"permission","request_id":"r","tool":"Bash","input":null,"description":null,)"
            R"("decision":null})");

  auto t = json::read<ChatItem>(R"({"seq":1,"at":2,"kind":"turn_end","is_error":false,"cost_usd":3})");
  ASSERT_TRUE(t) << t.error().reason();
  // `cost_usd` takes the integer 3 as 3.0, whereas the refusal table below shows `duration_ms`
  // turning down 1.5. `std::get` throws if another body was read, so this line checks the kind as
  // well.
  EXPECT_EQ(std::get<TurnEndBody>(t->body).cost_usd, 3.0);
}

// The messages are compared whole, without the line and column that `outcome` shows for other
// records. `kind` is case-sensitive, and a repeated key is refused even when both values agree.
// 9223372036854775808 is one more than a signed 64-bit integer can hold, so it is an invalid value
// and not a wrong type. A tool item without `input` is refused, although a null `input` counts as
// present.
TEST(ChatItemReadTest, RefusesDamagedItems) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"seq":1,"at":2,"kind":"text","text":"a"})", "missing field `streaming`"},
      {R"({"seq":1,"at":2,"kind":"tool","id":"t","name":"n","input":1,"is_error":false})", "missing field `done`"},
      {R"({"seq":1,"at":2,"kind":"tool","id":"t","name":"n","done":true,"is_error":false})", "missing field `input`"},
      {R"({"seq":1,"at":2,"kind":"Text","text":"a","streaming":true})",
       "unknown variant `Text`, expected one of `user`, `text`, `thinking`, `tool`, `permission`, `turn_end`, "
       "`notice`"},
      {R"({"seq":1,"at":2,"kind":"user","kind":"user","text":"a"})", "duplicate field `kind`"},
      {R"({"seq":1,"at":2,"text":"a"})", "missing field `kind`"},
      {R"({"seq":1,"at":2,"kind":5,"text":"a"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"seq":"1","at":2,"kind":"user","text":"a"})", "invalid type: string \"1\", expected i64"},
      {R"({"seq":1,"seq":1,"at":2,"kind":"user","text":"a"})", "duplicate field `seq`"},
      {R"({"at":2,"kind":"user","text":"a"})", "missing field `seq`"},
      {R"({"seq":1,"kind":"user","text":"a"})", "missing field `at`"},
      {R"({"seq":9223372036854775808,"at":2,"kind":"user","text":"a"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"seq":1,"at":2,"kind":"user","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"seq":1,"at":2,"kind":"turn_end","is_error":false,"duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"seq":1,"at":2,"kind":"user","text":null})", "invalid type: null, expected a string"},
      {R"([1,2,"user","a"])", "invalid type: sequence, expected struct ChatItem"},
  };
  for (const auto& c : cases) {
    auto r = json::read<ChatItem>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Text after the item, or a broken value anywhere, refuses it too.
  for (const char* text : {R"({"seq":1,"at":2,"kind":"user","text":"a"} x)", R"({"seq":1,"at":2,"kind":"user","text":"a",)",
                           R"({"seq":1,"at":2,"kind":"user","text":"a","x":[}])"}) {
    // In the last text the broken `[}` sits under the unknown key `x`: a dropped member is still
    // parsed, so its syntax has to be right.
    auto r = json::read<ChatItem>(text);
    ASSERT_FALSE(r) << text;
    // The `syntax` flag marks text that is not valid JSON, so these cases check the flag and leave
    // the wording open.
    EXPECT_TRUE(r.error().syntax) << text;
  }
}

// Keys that do not belong to the kind map to `skip`, which covers a different case, a trailing
// space, the empty key, the `kind` tag itself and members of other kinds such as `is_error`.
TEST(ChatFieldsTest, MatchersCompareExactly) {
  struct Case {
    const char* key;
    PermissionField field;
  } cases[] = {
      {"request_id", PermissionField::request_id}, {"tool", PermissionField::tool},
      {"input", PermissionField::input},           {"description", PermissionField::description},
      {"decision", PermissionField::decision},     {"Decision", PermissionField::skip},
      {"decision ", PermissionField::skip},        {"", PermissionField::skip},
      {"kind", PermissionField::skip},             {"is_error", PermissionField::skip},
  };
  for (const auto& c : cases) {
    std::string_view key = c.key;
    EXPECT_EQ(permission_fields(key), c.field) << c.key;
    // The matcher also has an overload for raw bytes; the same key goes through both, so that the
    // two cannot drift apart.
    std::vector<std::uint8_t> bytes(key.begin(), key.end());
    EXPECT_EQ(permission_fields(std::span<const std::uint8_t>(bytes)), c.field) << c.key;
  }
  EXPECT_EQ(turn_end_fields("is_error"), TurnEndField::is_error);
  EXPECT_EQ(turn_end_fields("duration_ms"), TurnEndField::duration_ms);
  EXPECT_EQ(turn_end_fields("cost_usd"), TurnEndField::cost_usd);
  EXPECT_EQ(turn_end_fields("message"), TurnEndField::message);
  EXPECT_EQ(turn_end_fields("Message"), TurnEndField::skip);
  EXPECT_EQ(turn_end_fields("text"), TurnEndField::skip);
}

TEST(ChatRequestReadTest, PermissionAnswerSetModelSetPermissionMode) {
  auto none = json::read<PermissionAnswer>(R"({"request_id":"r","decision":"deny","answers":null})");
  ASSERT_TRUE(none) << none.error().reason();
  // For `answers`, null means no answers and leaves the optional empty, unlike the `input` of a
  // permission item, where null is a value.
  EXPECT_FALSE(none->answers);
  EXPECT_FALSE(none->message);
  auto some = json::read<PermissionAnswer>(R"({"request_id":"r","decision":"allow","answers":{"Q?":"Yes"}})");
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->answers);
  // The answers are held as plain JSON, so the key is whatever the request sent; `as_object` and
  // `at` throw if the shape is different.
  EXPECT_EQ(some->answers->as_object().at("Q?").as_string(), "Yes");
  EXPECT_EQ(json::read<PermissionAnswer>(R"({"request_id":"r"})").error().message, "missing field `decision`");

  auto model = json::read<SetModel>(R"({"model":"opus"})");
  ASSERT_TRUE(model);
  // `effort` may be left out and then reads as "", while `model` is required.
  EXPECT_EQ(model->effort, "");
  EXPECT_EQ(json::read<SetModel>(R"({"effort":"high"})").error().message, "missing field `model`");

  auto mode = json::read<SetPermissionMode>(R"({"mode":"plan"})");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->mode, "plan");
  EXPECT_EQ(json::read<SetPermissionMode>(R"({"mode":"plan","mode":"plan"})").error().message,
            "duplicate field `mode`");
}

}  // namespace
}  // namespace kelvo::types
