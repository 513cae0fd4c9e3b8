// The card records at their faces: the writer of a card, the strict readers
// of the board's request bodies, and the schemas without a golden file.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "api-types/board.h"
#include "api-types/tests/read_back.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

using read_back::outcome;

// Fields left out of the initialiser take their defaults: `body` is written as "", `comments` as
// 0, and the unset optional fields as null rather than being dropped. The comparison is on the
// text, so key order counts too, and a field added to the card or moved within it needs this
// string changed with it.
TEST(BoardRecordsTest, BareCardWritesEveryKeyAbsentOnesAsNull) {
  Card bare{.id = "c1", .project_id = "p1", .number = 12, .title = "T", .status = "backlog", .position = 1.5,
            .created_by = "you", .created_at = 1700000000000, .updated_at = 1700000000001};
  EXPECT_EQ(json::to_string(bare),
            R"({"id":"c1","project_id":"p1","number":12,"title":"T","body":"","status":"backlog","position":1.5,)"
            R"("assignee":null,"session_id":null,"blocked":null,"created_by":"you","comments":0,)"
            R"("created_at":1700000000000,"updated_at":1700000000001,"done_at":null,"source":null,)"
            R"("external_id":null,"external_url":null})");

  EXPECT_EQ(json::to_string(LeadChat{}), R"({"session_id":null})");
  // The quote inside `text` has to come out escaped. In the raw literal below, `a\"b` really holds
  // a backslash and a quote, while in the C++ initialiser the same characters mean a quote alone.
  EXPECT_EQ(json::to_string(CardComment{.id = "m", .card_id = "c1", .author = "kelvo", .text = "a\"b",
                                        .kind = "memory", .undone = true, .created_at = 5}),
            R"({"id":"m","card_id":"c1","author":"kelvo","text":"a\"b","kind":"memory","undone":true,"created_at":5})");
}

// A board without a link writes `"link":null`; the board of a project that
// has its team writes an empty suggestion; a link is written whole.
TEST(BoardRecordsTest, BoardWritesItsLinkAndSuggestionsInPlace) {
  Board with_team{.project_id = "p1", .team_ready = true, .auto_pickup = true};
  EXPECT_EQ(json::to_string(with_team),
            R"({"project_id":"p1","teammates":[],"cards":[],"link":null,"team_ready":true,"suggested":[],)"
            R"("auto_pickup":true})");

  Board without{.project_id = "p1"};
  // Just name and role are set, so the expected text also shows the defaults of a suggestion: `id`
  // as "" and the fields from `strengths` to `teammate_id` as null.
  without.suggested = {{.name = "Ada", .role = "lead"}};
  without.link = BoardLink{.server = "linear", .query = "team:ENG"};
  without.link->mapping.states = {{"Todo", "ready"}, {"Backlog", "backlog"}};
  EXPECT_EQ(json::to_string(without),
            R"({"project_id":"p1","teammates":[],"cards":[],"link":{"server":"linear","query":"team:ENG",)"
            R"("ready_rule":"","auto_sync":false,"mapping":{"states":{"Backlog":"backlog","Todo":"ready"},)"
            R"("push":{}},"synced_at":null,"last_error":null,"last_summary":null,"next_sync_at":null,)"
            R"("runs_today":0,"daily_limit":0,"runner":null},"team_ready":false,"suggested":[{"id":"",)"
            R"("name":"Ada","role":"lead","strengths":null,"agent":null,"model":null,"photo":null,)"
            R"("teammate_id":null}],"auto_pickup":false})");
}

// `outcome` gives back either the record written as JSON or the error text, so one string
// comparison covers both results. Unknown keys are dropped, and for an optional field null reads
// the same as a missing key, while an `assignee` of "" stays distinct from both. `CardAssist`
// takes "juggle" although its schema lists three actions: the reader checks the type, not the
// value.
TEST(BoardRecordsTest, Readers) {
  // Columns count from 1 and mark where reading stopped. In {"title":"a","title":"a"} the second
  // key fills columns 14 to 20, so the duplicate is reported at 20, before its value is read. A
  // missing field shows up at the closing brace, column 12 of {"body":"x"}. A bad value is
  // reported at its last character with the field name in front; 1e400 is refused because a double
  // ends near 1.8e308.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {outcome<CreateCard>(R"({"title":"t"})"), R"({"title":"t","body":"","status":null,"assignee":null})"},
      {outcome<CreateCard>(R"({"title":"t","other":{"x":[1]}})"),
       R"({"title":"t","body":"","status":null,"assignee":null})"},
      {outcome<CreateCard>(R"({"body":"x"})"), "missing field `title` at line 1 column 12"},
      {outcome<CreateCard>(R"({"title":"a","title":"a"})"), "duplicate field `title` at line 1 column 20"},
      {outcome<CreateCard>(R"({"title":"a","status":null})"),
       R"({"title":"a","body":"","status":null,"assignee":null})"},
      {outcome<UpdateCard>("{}"), R"({"title":null,"body":null,"status":null,"position":null,"assignee":null})"},
      {outcome<UpdateCard>(R"({"position":3})"),
       R"({"title":null,"body":null,"status":null,"position":3,"assignee":null})"},
      {outcome<UpdateCard>(R"({"position":-2.25e1})"),
       R"({"title":null,"body":null,"status":null,"position":-22.5,"assignee":null})"},
      {outcome<UpdateCard>(R"({"position":null})"),
       R"({"title":null,"body":null,"status":null,"position":null,"assignee":null})"},
      {outcome<UpdateCard>(R"({"position":"3"})"),
       "position: invalid type: string \"3\", expected f64 at line 1 column 15"},
      {outcome<UpdateCard>(R"({"position":1e400})"), "position: number out of range at line 1 column 17"},
      {outcome<UpdateCard>(R"({"assignee":""})"),
       R"({"title":null,"body":null,"status":null,"position":null,"assignee":""})"},
      {outcome<UpdateCard>(R"({"assignee":null})"),
       R"({"title":null,"body":null,"status":null,"position":null,"assignee":null})"},
      {outcome<UpdateCard>(R"({"assignee":null,"assignee":null})"),
       "duplicate field `assignee` at line 1 column 27"},
      {outcome<PostComment>(R"({"text":"hi"})"), R"({"text":"hi","send_back":false})"},
      {outcome<PostComment>(R"({"send_back":true})"), "missing field `text` at line 1 column 18"},
      {outcome<PostComment>(R"({"text":"hi","send_back":null})"),
       "send_back: invalid type: null, expected a boolean at line 1 column 29"},
      {outcome<CardAssist>(R"({"action":"juggle"})"), R"({"action":"juggle"})"},
      {outcome<CardAssist>("{}"), "missing field `action` at line 1 column 2"},
      {outcome<SetAutoPickup>(R"({"on":true})"), R"({"on":true})"},
      {outcome<SetAutoPickup>("{}"), "missing field `on` at line 1 column 2"},
      {outcome<StartLeadChat>("{}"), "missing field `text` at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // An integer position is held as a floating-point value.
  auto moved = json::read<UpdateCard>(R"({"position":3})");
  ASSERT_TRUE(moved);
  // The writer prints 3.0 as `3`, so the table above cannot show which type holds the value; the
  // field itself is compared here.
  EXPECT_EQ(moved->position, std::optional<double>(3.0));
}

// Schemas of the card records without a golden file, one table of cases.
TEST(BoardRecordsTest, SmallSchemas) {
  // The expected text is parsed before it is compared, so its line breaks and key order do not
  // matter: Boost.JSON compares objects by key. Arrays compare in order, so `required` and `enum`
  // must list their entries as the schema does, including the null that closes the enum of a
  // nullable field.
  struct Case {
    boost::json::value schema;
    const char* expected;
  } cases[] = {
      {json::schema<CreateCard>(),
       R"({"type":"object","required":["title"],"properties":{"title":{"type":"string"},"body":{"type":"string"},
           "status":{"type":["string","null"],"enum":["backlog","ready",null],"description":"Default `backlog`."},"assignee":{"type":["string","null"]}}})"},
      {json::schema<PostComment>(),
       R"({"type":"object","required":["text"],"properties":{"text":{"type":"string"},
           "send_back":{"type":"boolean","description":"On a card in review: send it back to the teammate with this comment."}}})"},
      {json::schema<LeadChat>(),
       R"({"type":"object","description":"The owner's board chat with the project's lead.",
           "properties":{"session_id":{"type":["string","null"],"description":"The chat session, once the owner has written to the lead."}}})"},
      {json::schema<CardAssist>(),
       R"({"type":"object","description":"Ask the lead about a card: `grill`, `refine` or `split`.","required":["action"],
           "properties":{"action":{"type":"string","enum":["grill","refine","split"]}}})"},
  };
  // `parse` throws on malformed text, so a typing slip in an expected schema fails the test
  // instead of matching by accident.
  for (const auto& c : cases) EXPECT_EQ(c.schema, boost::json::parse(c.expected)) << c.expected;
}

}  // namespace
}  // namespace kelvo::types
