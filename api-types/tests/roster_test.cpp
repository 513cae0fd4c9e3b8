// Teammate, roster and team records at their faces: writers (colours as
// plain numbers, every key written), the member list writer and its two
// readers, the request-body readers, and the small schemas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api-types/team.h"
#include "api-types/teammate.h"
#include "api-types/tests/read_back.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

using read_back::refusal;

// The initialisers leave out `avatar`, `agent`, `model` and `card_id`, and these four come out as
// `null`. An empty text is not the same as an absent one: `knowledge` is set to `""` and stays
// `""`. The colour 200 lies above the signed eight-bit range, so a writer that took it for a
// signed byte would print -56.
TEST(RosterRecordsTest, ColourIsAPlainNumberAndAbsentValuesAreNull) {
  Teammate t{.id = "tm1",
             .project_id = "p1",
             .name = "Ada",
             .role = "developer",
             .role_name = "Developer",
             .color = 200,
             .strengths = "tests",
             .knowledge = "",
             .state = "free",
             .done = 3,
             .created_at = 1700000000000};
  // The comparison is on text, so it fixes the order of the keys as well as their values. The
  // adjacent literals join into one string without any space between them.
  EXPECT_EQ(json::to_string(t),
            R"({"id":"tm1","project_id":"p1","name":"Ada","role":"developer","role_name":"Developer","color":200,)"
            R"("avatar":null,"strengths":"tests","knowledge":"","agent":null,"model":null,"state":"free",)"
            R"("card_id":null,"done":3,"created_at":1700000000000})");

  RoleTemplate r{.id = "developer",
                 .name = "Developer",
                 .summary = "s",
                 .instructions = "i",
                 .prefer = {"claude", "codex"},
                 .color = 200};
  // `prefer` keeps the order it was given, and the unset `permission_mode` is written as `null`.
  EXPECT_EQ(json::to_string(r),
            R"({"id":"developer","name":"Developer","summary":"s","instructions":"i","prefer":["claude","codex"],)"
            R"("permission_mode":null,"color":200})");

  // `template` is a keyword in C++, so the member is called `template_` while the JSON key stays
  // `template`. `reason` and `reason_args` were not set and are written as `""` and `[]`, not as
  // `null`: they are a plain text and a plain list.
  EXPECT_EQ(json::to_string(SuggestedTeam{.template_ = "duo", .roles = {"lead", "developer"}, .reason_key = "goal.duo"}),
            R"({"template":"duo","roles":["lead","developer"],"reason":"","reason_key":"goal.duo","reason_args":[]})");
}

// A member read with only `name` and `role` is written back with all eight
// keys, by the list writer and by a record holding the list alike.
TEST(RosterRecordsTest, MemberListWriterWritesEveryKey) {
  auto team = json::read<SaveTeam>(R"({"members":[{"name":"Ada","role":"developer"}]})");
  // Has to be fatal, because the lines below dereference `team`. The streamed reason is evaluated
  // only when the assertion fails, so `error()` is not called on a successful read.
  ASSERT_TRUE(team) << team.error().reason();
  // The absent keys do not all come back alike: `id` becomes an empty text, while `strengths`,
  // `agent`, `model`, `photo` and `teammate_id` become `null`.
  const std::string member =
      R"({"id":"","name":"Ada","role":"developer","strengths":null,"agent":null,"model":null,"photo":null,)"
      R"("teammate_id":null})";

  // The writer puts its text into `out`, so the string is declared first and read only once the
  // object has been closed.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Each call writes a key together with its array, so it needs an object that is already open. An
  // empty list still gives `"suggested":[]`; the key is not dropped.
  serialize_member_specs(w, "suggested", {});
  serialize_member_specs(w, "members", team->members);
  w.end_object();
  EXPECT_EQ(out, R"({"suggested":[],"members":[)" + member + "]}");
  EXPECT_EQ(json::to_string(*team), R"({"members":[)" + member + "]}");
}

// The column shows where the reader stopped. A missing field is noticed at the closing brace, so
// `{}` gives column 2. A duplicate is noticed at the end of the second key: in the row with two
// `name` keys, the second one fills columns 25 to 30. A wrong plain value is reported at its end,
// and a map at its opening brace. If several fields are missing, one is named: `{"id":"x"}` lacks
// both `name` and `role`, and the refusal names `name`.
TEST(RosterRecordsTest, Readers) {
  struct Case {
    // Holds either the refusal or the word `read`, so bodies that are accepted and bodies that are
    // refused fit in the same table.
    std::string got;
    std::string want;
  } cases[] = {
      {refusal<SaveTeam>("{}"), "missing field `members` at line 1 column 2"},
      {refusal<SaveTeam>(R"({"members":[]})"), "read"},
      {refusal<SaveTeam>(R"({"members":[{"name":"a","role":"r","x":[1]},{"name":"b"}]})"),
       "members[1]: missing field `role` at line 1 column 56"},
      {refusal<SaveTeam>(R"({"members":[{"id":"x"}]})"), "members[0]: missing field `name` at line 1 column 22"},
      {refusal<SaveTeam>(R"({"members":[{"name":"a","name":"b","role":"r"}]})"),
       "members[0]: duplicate field `name` at line 1 column 30"},
      {refusal<SaveTeam>(R"({"members":[{"name":"a","role":"r","photo":null}]})"), "read"},
      {refusal<SaveTeam>(R"({"members":[{"name":"a","role":null}]})"),
       "members[0].role: invalid type: null, expected a string at line 1 column 35"},
      {refusal<SaveTeam>(R"({"members":{"name":"a"}})"),
       "members: invalid type: map, expected a sequence at line 1 column 12"},
      {refusal<SaveTeam>(R"({"members":["a"]})"),
       "members[0]: invalid type: string \"a\", expected struct TeamMemberSpec at line 1 column 15"},
      {refusal<CreateTeammate>(R"({"name":"Ada"})"), "missing field `role` at line 1 column 14"},
      {refusal<CreateTeammate>(R"({"role":"developer","name":null})"), "read"},
      {refusal<UpdateTeammate>("{}"), "read"},
      {refusal<CreateTeam>(R"({"project_id":"p"})"), "missing field `template` at line 1 column 18"},
      {refusal<CreateTeam>(R"({"project_id":"p","template":"duo","goal":"g","roles":["lead",1]})"),
       "roles[1]: invalid type: integer `1`, expected a string at line 1 column 63"},
      {refusal<CreateTeam>(R"({"project_id":"p","template":"duo","template":"x","goal":"g"})"),
       "duplicate field `template` at line 1 column 45"},
      {refusal<AddMember>("{}"), "missing field `role` at line 1 column 2"},
      {refusal<TeamPost>(R"({"text":"hi"})"), "read"},
      {refusal<TeamPost>(R"({"to":"lead"})"), "missing field `text` at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// What a body that reads means: an empty roster is not the absence of one,
// and `null` leaves a teammate's field alone while "" clears it.
TEST(RosterRecordsTest, AbsentNullAndEmptyAreTold) {
  // Left without its closing brace on purpose, so that each body below can add its own ending to
  // the same required fields.
  const std::string head = R"({"project_id":"p","template":"duo","goal":"g")";
  auto absent = json::read<CreateTeam>(head + "}");
  auto null = json::read<CreateTeam>(head + R"(,"roles":null})");
  // `title` is not a field of this request. It is skipped without a refusal and does not disturb
  // the fields around it.
  auto empty = json::read<CreateTeam>(head + R"(,"roles":[],"title":"ignored"})");
  ASSERT_TRUE(absent && null && empty);
  EXPECT_EQ(absent->template_, "duo");
  EXPECT_FALSE(absent->roles);
  EXPECT_FALSE(null->roles);
  // Fatal, because the next line looks inside the optional. The pair tells a list that was sent
  // empty from one that was not sent.
  ASSERT_TRUE(empty->roles);
  EXPECT_TRUE(empty->roles->empty());

  auto post = json::read<TeamPost>(R"({"text":"hi"})");
  ASSERT_TRUE(post);
  // The reader leaves `to` unset and does not put in a default addressee; whoever uses the request
  // has to handle the unset value.
  EXPECT_FALSE(post->to);

  auto clear = json::read<UpdateTeammate>(R"({"avatar":""})");
  auto keep = json::read<UpdateTeammate>(R"({"avatar":null})");
  ASSERT_TRUE(clear && keep);
  // Compared with an optional that holds `""`, so an unset `avatar` would fail here just as a
  // different text would.
  EXPECT_EQ(clear->avatar, std::optional<std::string>(""));
  EXPECT_FALSE(keep->avatar);
}

// The reader of parsed values gives what the reader of request bytes gives
// for the same list: the same members, or a refusal with the same message
// at the same element.
TEST(RosterRecordsTest, ParsedValueListReaderKeepsTheByteReadersRules) {
  // The first two texts read. The others are refused for a missing `role`, a missing `name`, a
  // `null` element, a number for `model`, and an object where the list should be. The test itself
  // asks only that both readers agree.
  const char* lists[] = {
      R"([{"name":"Ada","role":"developer","agent":null,"other":{"a":1}},{"id":"b","name":"Bo","role":"lead"}])",
      R"([])",
      R"([{"name":"a","role":"r"},{"name":"b"}])",
      R"([{"agent":"codex"}])",
      R"([{"name":"a","role":"r"},null])",
      R"([{"name":"a","role":"r","model":7}])",
      R"({"name":"a","role":"r"})",
  };
  for (const char* text : lists) {
    SCOPED_TRACE(text);
    std::vector<TeamMemberSpec> from_bytes;
    json::Reader r(text);
    // The byte reader reports through two channels: the return value says whether it succeeded,
    // and the cause stays in `r`. The other reader returns the list or the error in one object.
    const bool ok = read_member_specs(r, from_bytes);
    auto from_value = member_specs_from_value(boost::json::parse(text));
    // Fatal, because each branch below reads a side of `from_value` that exists only if the two
    // outcomes agree.
    ASSERT_EQ(ok, from_value.has_value());
    if (ok) {
      // Comparing the written text covers all the fields, since the writer emits each key even
      // when its value is absent.
      EXPECT_EQ(json::to_string(*from_value), json::to_string(from_bytes));
    } else {
      // Message and path are compared one by one, and not through `reason()`, because that text
      // also holds a line and column, which a parsed value no longer has.
      EXPECT_EQ(from_value.error().message, r.error().message);
      EXPECT_EQ(from_value.error().path, r.error().path);
    }
  }
}

// The `required` lists here mirror the refusals tested above: `CreateTeam` needs `project_id`,
// `template` and `goal`, while `UpdateTeammate` has no such list and reads from `{}`.
TEST(RosterRecordsTest, SmallSchemas) {
  struct Case {
    boost::json::value schema;
    const char* expected;
  } cases[] = {
      {json::schema<SaveTeam>(),
       R"({"type":"object","required":["members"],
           "properties":{"members":{"type":"array","items":{"$ref":"#/components/schemas/TeamMemberSpec"}}}})"},
      {json::schema<CreateTeammate>(),
       R"({"type":"object","required":["role"],"properties":{"role":{"type":"string","description":"Role template id."},
           "name":{"type":["string","null"]}}})"},
      {json::schema<UpdateTeammate>(),
       R"({"type":"object","properties":{"name":{"type":["string","null"]},
           "avatar":{"type":["string","null"],"description":"An uploaded file's path, or \"\" to remove the photo."},
           "strengths":{"type":["string","null"]},"knowledge":{"type":["string","null"]},
           "agent":{"type":["string","null"],"description":"\"\" = automatic."},"model":{"type":["string","null"]}}})"},
      {json::schema<CreateTeam>(),
       R"({"type":"object","required":["project_id","template","goal"],"properties":{"project_id":{"type":"string"},
           "template":{"type":"string","description":"Team template id."},"goal":{"type":"string"},
           "roles":{"type":["array","null"],"items":{"type":"string"},
                    "description":"Role ids to use instead of the template's (custom roster). The first is the lead."}}})"},
      {json::schema<AddMember>(),
       R"({"type":"object","required":["role"],"properties":{"role":{"type":"string","description":"Role template id."}}})"},
      {json::schema<TeamPost>(),
       R"({"type":"object","required":["text"],"properties":{"text":{"type":"string"},
           "to":{"type":["string","null"],"description":"Member label; `None` = the lead."}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schema, boost::json::parse(c.expected)) << c.expected;
}

// `SaveTeam` registers `TeamMemberSpec` because its schema points to it with a `$ref`.
// `CreateTeam` holds only texts and a list of texts, so it has nothing to register.
TEST(RosterRecordsTest, SchemasRegisterTheirReferencedRecords) {
  auto names = [](const std::vector<json::NamedSchema>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.name);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(json::referred<TeamTemplates>()), (Names{"RoleTemplate", "TeamTemplate"}));
  EXPECT_EQ(names(json::referred<SaveTeam>()), (Names{"TeamMemberSpec"}));
  EXPECT_TRUE(json::referred<Teammate>().empty());
  EXPECT_TRUE(json::referred<SuggestedTeam>().empty());
  EXPECT_TRUE(json::referred<CreateTeam>().empty());
}

}  // namespace
}  // namespace kelvo::types
