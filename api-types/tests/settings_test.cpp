/*
 * Pins the JSON form of Settings as exact text, both compact and indented. Bodies are parsed
 * through json::read or read_settings, and successful results are written back with
 * json::to_string, so records are compared as text. That makes key order and spacing part of what
 * is checked. Refused bodies are compared by their full reason, with path, line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "api-types/read_settings.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

constexpr const char* kDefaultJson =
    R"({"default_agent":"claude-code","models":{},"permission_mode":"acceptEdits","instructions":"",)"
    R"("ai_titles":true,"auto_start_services":false,"branch_prefix":"kelvo/","delete_branch_on_archive":false,)"
    R"("draft_prs":false,"editor":"auto","notify_needs_you":true,"notify_finished":true,"team_auto_extend":true,)"
    R"("effort":""})";

// The default record is pinned to literal text first, so the second comparison shows that an empty
// object, even with spaces around it, fills in the same defaults. A changed default or a new field
// needs kDefaultJson updated too.
TEST(SettingsTest, EmptyObjectReadsAsTheDefaultRecord) {
  EXPECT_EQ(json::to_string(Settings{}), kDefaultJson);
  auto r = json::read<Settings>(" {} ");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_string(*r), kDefaultJson);
}

// The unknown key is skipped without an error, and each field the body leaves out takes its
// default, not a previously stored value. A client must therefore send every setting it wants to
// keep.
TEST(SettingsTest, AReplacementIsWholeNeverMerged) {
  auto r = json::read<Settings>(R"({"editor":"vim","unknown_future_setting":[1,2]})");
  ASSERT_TRUE(r) << r.error().reason();
  Settings expected;
  expected.editor = "vim";
  EXPECT_EQ(json::to_string(*r), json::to_string(expected));
}

// The input has codex first, yet claude-code is written first because 'l' sorts before 'o'. A
// repeated key inside the models map is accepted and "o3" replaces "gpt-5", whereas a repeated
// field of the record itself is an error.
TEST(SettingsTest, ModelsAreWrittenInByteOrderLastDuplicateWins) {
  auto r = json::read<Settings>(R"({"models":{"codex":"gpt-5","claude-code":"sonnet","codex":"o3"}})");
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_NE(json::to_string(*r).find(R"("models":{"claude-code":"sonnet","codex":"o3"})"), std::string::npos);
}

// The column is that of the last character read when the error is found. In {"ai_titles":null} the
// value fills columns 14 to 17, so 17 is reported; for the repeated editor it is 24, the closing
// quote of the second key, before its value is read.
TEST(SettingsTest, WrongTypesAreErrorsNotDefaults) {
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {R"({"ai_titles":null})", "ai_titles: invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"ai_titles":"true"})", "ai_titles: invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"models":{"codex":5}})", "models.codex: invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"models":null})", "models: invalid type: null, expected a map at line 1 column 14"},
      {R"({"editor":"zed","editor":"zed"})", "duplicate field `editor` at line 1 column 24"},
      // Only an object is a record: no array of the values in field order.
      {R"(["x"])", "invalid type: sequence, expected struct Settings at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct Settings at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_settings(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().reason(), c.reason);
  }
  // A second value after a complete object is refused, and as a syntax error, not a type error.
  auto trailing = read_settings("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().syntax);
}

TEST(SettingsTest, TheSettingsFileIsIndentedByTwoSpaces) {
  Settings s;
  s.models = {{"codex", "o3"}};
  EXPECT_EQ(json::to_string(s, json::Style::Indented),
            "{\n"
            "  \"default_agent\": \"claude-code\",\n"
            "  \"models\": {\n"
            "    \"codex\": \"o3\"\n"
            "  },\n"
            "  \"permission_mode\": \"acceptEdits\",\n"
            "  \"instructions\": \"\",\n"
            "  \"ai_titles\": true,\n"
            "  \"auto_start_services\": false,\n"
            "  \"branch_prefix\": \"kelvo/\",\n"
            "  \"delete_branch_on_archive\": false,\n"
            "  \"draft_prs\": false,\n"
            "  \"editor\": \"auto\",\n"
            "  \"notify_needs_you\": true,\n"
            "  \"notify_finished\": true,\n"
            "  \"team_auto_extend\": true,\n"
            "  \"effort\": \"\"\n"
            "}");
  // Reading the indented text back must give the same record, so whitespace carries no meaning.
  auto back = json::read<Settings>(json::to_string(s, json::Style::Indented));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_string(*back), json::to_string(s));
}

}  // namespace
}  // namespace kelvo::types
