// The account records at their faces: writers, the strict readers of request
// bodies and account-server answers, and the records their schemas register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api-types/account.h"
#include "api-types/tests/read_back.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

using read_back::refusal;

// The expected texts are compared byte for byte, so they fix the order of the keys as well as
// their presence.
TEST(AccountRecordsTest, WritersWriteEveryKeyAbsentOnesAsNull) {
  // Only the server is set. The two flags come out as `false` and the three optional fields as
  // `null`, which shows that defaults are written and not left out.
  AuthStatus signed_out{.account_server = "https://accounts.example"};
  EXPECT_EQ(json::to_string(signed_out),
            R"({"signed_in":false,"user":null,"plan":null,"login_pending":false,"last_error":null,)"
            R"("account_server":"https://accounts.example"})");

  // The rule holds inside a nested record too: the user has no display name, and the key is still
  // written as `null`.
  AuthStatus signed_in{.signed_in = true,
                       .user = AccountUser{.id = "u1", .email = "a@b.c"},
                       .account_server = "https://accounts.example"};
  EXPECT_EQ(json::to_string(signed_in),
            R"({"signed_in":true,"user":{"id":"u1","email":"a@b.c","display_name":null},"plan":null,)"
            R"("login_pending":false,"last_error":null,"account_server":"https://accounts.example"})");

  // `verification_uri_complete` is left unset on purpose, so this short record also covers an
  // absent value between two present ones.
  EXPECT_EQ(json::to_string(DeviceLogin{.user_code = "ABCD", .verification_uri = "https://v", .expires_in = 900}),
            R"({"user_code":"ABCD","verification_uri":"https://v","verification_uri_complete":null,"expires_in":900})");
  EXPECT_EQ(json::to_string(OneTimeCode{.code = "c", .url = "http://u", .expires_in_secs = 60}),
            R"({"code":"c","url":"http://u","expires_in_secs":60})");
}

// An OrgTeam answer without `description` and `created_by` goes on with both.
TEST(AccountRecordsTest, SharedTeamAnswerIsPassedOnWithEveryField) {
  // The member gives only `name` and `role` plus an unknown `extra`. The unknown key is dropped,
  // `id` becomes an empty text and the other five come back as `null`, so what is passed on has a
  // fixed shape whatever the server sent.
  auto teams = json::read<OrgTeams>(
      R"({"teams":[{"id":"t1","name":"Core","members":[{"name":"Ada","role":"developer","extra":[1]}]}]})");
  // An assertion and not an expectation, because the next statement dereferences the result.
  ASSERT_TRUE(teams) << teams.error().reason();
  EXPECT_EQ(json::to_string(*teams),
            R"({"teams":[{"id":"t1","name":"Core","description":"","members":[{"id":"","name":"Ada",)"
            R"("role":"developer","strengths":null,"agent":null,"model":null,"photo":null,"teammate_id":null}],)"
            R"("created_by":null}]})");
}

// Request bodies and account-server answers, one table: what reads, and the
// refusal of what does not.
TEST(AccountRecordsTest, Readers) {
  // One complete organisation, 95 characters long, shared by several rows. One row cuts off its
  // closing brace to append an unknown key; another puts it first so that the refusal falls on the
  // second element.
  const std::string org =
      R"({"id":"o1","name":"Acme","slug":"acme","role":"owner","plan":"team","org_teams":true,"url":"u"})";
  // `want` is either the word `read` for an accepted body or the whole refusal: path, message and
  // position. The column depends on the kind of refusal. A missing field is reported at the
  // closing brace of its record, a wrong type at the last character of the value, and a duplicate
  // at the closing quote of the repeated key. In `{"name":"x","name":"y","members":[]}` the second
  // `name` ends at column 18. Changing any text before that point in a row shifts its number.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {refusal<BrowserLoginRequest>("{}"), "read"},
      {refusal<BrowserLoginRequest>(R"({"other":{"x":null}})"), "read"},
      {refusal<BrowserLoginRequest>(R"({"open_browser":null})"),
       "open_browser: invalid type: null, expected a boolean at line 1 column 20"},
      {refusal<ShareOrgTeam>(R"({"name":"x","members":[]})"), "read"},
      {refusal<ShareOrgTeam>(R"({"name":"x"})"), "missing field `members` at line 1 column 12"},
      {refusal<ShareOrgTeam>(R"({"members":[]})"), "missing field `name` at line 1 column 14"},
      {refusal<ShareOrgTeam>(R"({"name":"x","members":[{"name":"a","role":"r"},{"name":"b"}]})"),
       "members[1]: missing field `role` at line 1 column 59"},
      {refusal<ShareOrgTeam>(R"({"name":"x","members":[{"agent":null}]})"),
       "members[0]: missing field `name` at line 1 column 37"},
      {refusal<ShareOrgTeam>(R"({"name":"x","name":"y","members":[]})"),
       "duplicate field `name` at line 1 column 18"},
      {refusal<Orgs>(R"({"orgs":[],"new_url":"n"})"), "read"},
      {refusal<Orgs>(R"({"orgs":[)" + org.substr(0, org.size() - 1) + R"(,"more":1}],"new_url":"n"})"), "read"},
      {refusal<Orgs>(R"({"orgs":[]})"), "missing field `new_url` at line 1 column 11"},
      {refusal<Orgs>(R"({"orgs":[)" + org + R"(,{"id":"o2","name":"B","slug":"b","role":"member","plan":"free","url":"u"}],"new_url":"n"})"),
       "orgs[1]: missing field `org_teams` at line 1 column 178"},
      {refusal<Orgs>(R"({"orgs":[{"id":"o2","name":"B","slug":"b","role":"member","plan":"free","org_teams":"yes","url":"u"}],"new_url":"n"})"),
       "orgs[0].org_teams: invalid type: string \"yes\", expected a boolean at line 1 column 89"},
      {refusal<Orgs>(R"({"orgs":[],"orgs":[],"new_url":"n"})"), "duplicate field `orgs` at line 1 column 17"},
      {refusal<OrgTeams>(R"({"teams":[{"name":"Core","members":[]}]})"),
       "teams[0]: missing field `id` at line 1 column 38"},
      {refusal<OrgTeams>(R"({"teams":[{"id":"t","id":"u","name":"Core","members":[]}]})"),
       "teams[0]: duplicate field `id` at line 1 column 24"},
  };
  // Rows are independent, so a failed one does not stop the rest. In the row with only `agent`
  // both `name` and `role` are missing, and `name` is reported because it is declared first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Schemas of the account records without a golden file, one table of cases.
TEST(AccountRecordsTest, SmallSchemas) {
  // Both sides are compared as parsed values. Line breaks and indentation in the expected texts
  // therefore do not matter, nor does the order of keys inside an object, but the order inside
  // arrays such as `required` does. The `\n` in the first description is a JSON escape, since raw
  // literals leave it alone, and it parses to a real line break. A field with a default, such as
  // `open_browser`, is missing from `required` yet does not admit `null`; an optional one lists
  // `null` as a second type.
  struct Case {
    boost::json::value schema;
    const char* expected;
  } cases[] = {
      {json::schema<BrowserLoginRequest>(),
       R"({"type":"object","properties":{"open_browser":{"type":"boolean","description":"Let the core open the system browser (only honoured when the core runs on this\nmachine). The URL is returned either way."}}})"},
      {json::schema<DeviceLogin>(),
       R"({"type":"object","description":"RFC 8628 device login (for `kelvo login` on headless machines).",
           "required":["user_code","verification_uri","expires_in"],"properties":{"user_code":{"type":"string"},
           "verification_uri":{"type":"string"},"verification_uri_complete":{"type":["string","null"]},
           "expires_in":{"type":"integer","format":"int64","minimum":0}}})"},
      {json::schema<OneTimeCode>(),
       R"({"type":"object","description":"One-time code that a browser exchanges for a session cookie (`GET /auth/local?code=`).",
           "required":["code","url","expires_in_secs"],"properties":{"code":{"type":"string"},
           "url":{"type":"string","description":"Absolute URL to open in a browser."},
           "expires_in_secs":{"type":"integer","format":"int64","minimum":0}}})"},
      {json::schema<OrgTeam>(),
       R"({"type":"object","description":"A team shared with a whole company (roles and names only).",
           "required":["id","name","members"],"properties":{"id":{"type":"string"},"name":{"type":"string"},
           "description":{"type":"string"},"members":{"type":"array","items":{"$ref":"#/components/schemas/TeamMemberSpec"}},
           "created_by":{"type":["string","null"]}}})"},
      {json::schema<ShareOrgTeam>(),
       R"({"type":"object","required":["name","members"],"properties":{"name":{"type":"string"},
           "description":{"type":"string"},"members":{"type":"array","items":{"$ref":"#/components/schemas/TeamMemberSpec"}}}})"},
      {json::schema<TeamMemberSpec>(),
       R"({"type":"object","description":"A teammate as saved in the project's kelvo.toml.","required":["name","role"],
           "properties":{"id":{"type":"string","description":"Stable id; empty = made from the name."},
           "name":{"type":"string"},"role":{"type":"string"},"strengths":{"type":["string","null"]},
           "agent":{"type":["string","null"]},"model":{"type":["string","null"]},
           "photo":{"type":["string","null"],"description":"A path in the repository, or an uploaded file's path (copied into `.kelvo/team/`)."},
           "teammate_id":{"type":["string","null"],"description":"An existing teammate this becomes (keeps their notes and history)."}}})"},
  };
  // The expected text is printed on failure because the table has no other label for a row.
  for (const auto& c : cases) EXPECT_EQ(c.schema, boost::json::parse(c.expected)) << c.expected;
}

// A record's list leaves out the record itself and follows references to the end: `OrgTeams`
// yields `OrgTeam` and then the `TeamMemberSpec` found inside it. Leaving out an indirect one
// would give a document with a `$ref` that points nowhere.
TEST(AccountRecordsTest, SchemasRegisterTheirReferencedRecordsInOrder) {
  // Reduces each list to its names, in order, so a failure prints short texts and the schemas
  // themselves play no part in the comparison.
  auto names = [](const std::vector<json::NamedSchema>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.name);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(json::referred<AuthStatus>()), (Names{"AccountUser"}));
  EXPECT_EQ(names(json::referred<Orgs>()), (Names{"Org"}));
  EXPECT_EQ(names(json::referred<OrgTeams>()), (Names{"OrgTeam", "TeamMemberSpec"}));
  EXPECT_EQ(names(json::referred<OrgTeam>()), (Names{"TeamMemberSpec"}));
  EXPECT_EQ(names(json::referred<ShareOrgTeam>()), (Names{"TeamMemberSpec"}));
}

}  // namespace
}  // namespace kelvo::types
