/*
 * Pins the JSON frame of events as text. `envelope` puts an event under a `seq` and a `ts` and
 * writes it; the frame then carries a `type` tag and, for variants with fields, a `data` object.
 * Records nested in an event are compared with the output of their own writer, so their layout is
 * not repeated here. Further tests cover broken UTF-8, the writer functions that add to an object
 * already open, and the order of the type tags.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "api-types/event.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

std::string envelope(std::uint64_t seq, std::int64_t ts, Event e) {
  return json::to_string(EventEnvelope{seq, ts, std::move(e)});
}

TEST(EventWriteTest, FieldlessVariantsHaveNoData) {
  EXPECT_EQ(envelope(12, 1700000000000, ResyncEvent{}), R"({"seq":12,"ts":1700000000000,"type":"resync"})");
  EXPECT_EQ(envelope(13, -1, ProjectsChangedEvent{}), R"({"seq":13,"ts":-1,"type":"projects_changed"})");
  // This is the largest unsigned 64-bit value; written through a signed integer it would come out
  // as -1. `ts` is signed, as the -1 above shows.
  EXPECT_EQ(envelope(18446744073709551615u, 0, SettingsChangedEvent{}),
            R"({"seq":18446744073709551615,"ts":0,"type":"settings_changed"})");
}

// Variants with fields put them under `data`, in a fixed order. An optional field that is not set,
// such as `to` in the team message, is still written as null.
TEST(EventWriteTest, VariantsWithFieldsCarryDataInFieldOrder) {
  struct Case {
    Event event;
    std::string json;
  } cases[] = {
      {HelloEvent{"h1", "0.2.4"}, R"({"seq":0,"ts":5,"type":"hello","data":{"host_id":"h1","version":"0.2.4"}})"},
      {AuthChangedEvent{true}, R"({"seq":0,"ts":5,"type":"auth_changed","data":{"signed_in":true}})"},
      {BoardUpdatedEvent{"p1"}, R"({"seq":0,"ts":5,"type":"board_updated","data":{"project_id":"p1"}})"},
      {TeamMessageEvent{"t1", TeamMessage{3, 4, "lead", std::nullopt, "go", "goal"}},
       R"({"seq":0,"ts":5,"type":"team_message","data":{"team_id":"t1","message":{"seq":3,"at":4,"from":"lead",)"
       R"("to":null,"text":"go","kind":"goal"}}})"},
      {SessionAttentionEvent{"s1", "Needs you", "Permission asked", AttentionKind::needs_input},
       R"({"seq":0,"ts":5,"type":"session_attention","data":{"session_id":"s1","title":"Needs you",)"
       R"("body":"Permission asked","kind":"needs_input"}})"},
      {LogEvent{"info", "core ready"}, R"({"seq":0,"ts":5,"type":"log","data":{"level":"info","message":"core ready"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope(0, 5, c.event), c.json);
}

TEST(EventWriteTest, NestedRecordsAreTheirOwnWritersBytes) {
  Session s;
  s.id = "s1";
  s.mode = SessionMode::chat;
  s.ports = {4000};
  // The expected frame embeds `to_string` of the same session, so a new session field does not
  // break this test; what it checks is that nesting leaves the bytes unchanged.
  EXPECT_EQ(envelope(1, 2, SessionUpdatedEvent{s}),
            R"({"seq":1,"ts":2,"type":"session_updated","data":{"session":)" + json::to_string(s) + "}}");

  ChatItem item{3, 4, ToolBody{"t", "Bash", boost::json::object{{"z", 1}, {"a", 2}}, std::nullopt, false, false}};
  EXPECT_EQ(envelope(1, 2, ChatItemEvent{"s1", item}),
            R"({"seq":1,"ts":2,"type":"chat_item","data":{"session_id":"s1","item":)" + json::to_string(item) + "}}");

  Team team;
  team.id = "t1";
  // `template` is a C++ keyword, hence the underscore in the member name; the JSON key is written
  // without it, as the text below shows.
  team.template_ = "feature-squad";
  team.members = {{"developer-2", "developer", "Developer 2", "s2", 3}};
  team.tasks = {{1, "developer-2", "lead", "Write tests", "active", 10, 11}};
  EXPECT_EQ(json::to_string(team),
            R"({"id":"t1","project_id":"","title":"","goal":"","template":"feature-squad","members":[)"
            R"({"label":"developer-2","role":"developer","name":"Developer 2","session_id":"s2","color":3}],)"
            R"("tasks":[{"seq":1,"assignee":"developer-2","assigned_by":"lead","title":"Write tests",)"
            R"("status":"active","created_at":10,"updated_at":11}],"created_at":0})");
  EXPECT_EQ(envelope(1, 2, TeamUpdatedEvent{team}),
            R"({"seq":1,"ts":2,"type":"team_updated","data":{"team":)" + json::to_string(team) + "}}");
}

TEST(EventWriteTest, ABrokenByteNeverBreaksTheFrame) {
  Session s;
  // The bytes e2 86 begin a three-byte UTF-8 sequence whose last byte is missing. The pair is
  // replaced by a single U+FFFD, the bytes ef bf bd.
  s.title = "cut \xe2\x86 short";
  // The length 8 is needed: without it the string would end at the NUL after `nul`.
  s.last_error = std::string("nul\0and\xff", 8);
  std::string frame = envelope(1, 2, SessionUpdatedEvent{s});
  boost::system::error_code ec;
  // Boost.JSON refuses invalid UTF-8 by default, so a frame that parses shows that the replacement
  // took place before the text was sent out.
  auto v = boost::json::parse(frame, ec);
  ASSERT_FALSE(ec) << frame;
  const auto& session = v.at("data").at("session");
  EXPECT_EQ(session.at("title").as_string(), "cut \xef\xbf\xbd short");
  // The NUL survives, and the one byte ff becomes three, so the 8 bytes turn into 7 + 3 = 10.
  EXPECT_EQ(session.at("last_error").as_string(), std::string_view("nul\0and\xef\xbf\xbd", 10));
}

TEST(EventWriteTest, EntriesAppendToAnOpenObject) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("seq");
  w.uinteger(0);
  // The caller opens and closes the object; the function adds its members after `seq`, and the
  // writer supplies the comma between them.
  write_event_entries(w, ResyncEvent{});
  w.end_object();
  EXPECT_EQ(out, R"({"seq":0,"type":"resync"})");

  std::string tag_first;
  json::Writer t(tag_first);
  t.begin_object();
  write_tag(t, "hello");
  t.end_object();
  EXPECT_EQ(tag_first, R"({"type":"hello"})");
}

TEST(EventWriteTest, TypeTagsInVariantOrder) {
  // The order must follow the alternatives of `Event`, since the loop below goes by variant index.
  // A new alternative needs its tag at the same place here.
  const char* tags[] = {"hello",        "resync",          "auth_changed",    "projects_changed",
                        "settings_changed", "team_updated", "board_updated",   "team_message",
                        "session_updated", "session_attention", "chat_item", "log"};
  ASSERT_EQ(std::variant_size_v<Event>, std::size(tags));
  std::vector<std::string_view> seen;
  // Builds each alternative from its index with default values, so all of them must be
  // default-constructible. The comma fold runs from left to right, which keeps `seen` in index
  // order. The views outlive the temporary events, so the tags must not be stored inside an event.
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (seen.push_back(event_type(Event(std::in_place_index<Is>))), ...);
  }(std::make_index_sequence<std::variant_size_v<Event>>{});
  EXPECT_EQ(seen, std::vector<std::string_view>(std::begin(tags), std::end(tags)));
}

}  // namespace
}  // namespace kelvo::types
