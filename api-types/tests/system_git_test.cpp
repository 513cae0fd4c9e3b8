/*
 * Fixes the JSON text of the system and git records and the rules for reading git request bodies.
 * The write tests build records by position and compare whole strings, so a reordered struct
 * member or a renamed key shows up here. The read tests cover missing, null and out-of-range
 * values, checking either the bare message or the full reason with its path and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "api-types/git.h"
#include "api-types/system.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

TEST(SystemWriteTest, ResponseRecords) {
  // An empty optional is still written, as null, so clients find the same keys in every Problem.
  EXPECT_EQ(json::to_string(Problem{"https://kelvo.invalid/problems/not-found", "session not found", 404, std::nullopt}),
            R"({"type":"https://kelvo.invalid/problems/not-found","title":"session not found","status":404,"detail":null})");
  EXPECT_EQ(json::to_string(Problem{"t", "x", 400, "more"}), R"({"type":"t","title":"x","status":400,"detail":"more"})");
  EXPECT_EQ(json::to_string(Health{}), R"({"ok":true})");
  EXPECT_EQ(json::to_string(VersionInfo{"0.2.4", "v1", "01HZ", HostKind::local, "linux", "x86_64"}),
            R"({"version":"0.2.4","api":"v1","host_id":"01HZ","host_kind":"local","os":"linux","arch":"x86_64"})");
  // An enum value is written as a JSON string holding its enumerator's name, so renaming the
  // enumerator changes the API.
  EXPECT_EQ(json::to_string(HostKind::self_hosted), R"("self_hosted")");
  EXPECT_EQ(json::to_string(AgentInfo{"mytool", "mytool", true, std::nullopt, {}, false, true}),
            R"({"id":"mytool","name":"mytool","installed":true,"version":null,"models":[],"exact_status":false,"custom":true})");
  EXPECT_EQ(json::to_string(AgentInfo{"codex", "Codex", false, "1.2", {"o3", "gpt-5"}, true, false}),
            R"({"id":"codex","name":"Codex","installed":false,"version":"1.2","models":["o3","gpt-5"],"exact_status":true,"custom":false})");
  // The size is 2^64-1, the largest unsigned 64-bit value. It must come out digit for digit, which
  // a detour through a double would not give.
  EXPECT_EQ(json::to_string(Upload{"u1", "a.png", "/d/uploads/u1/a.png", 18446744073709551615u, "image/png"}),
            R"({"id":"u1","name":"a.png","path":"/d/uploads/u1/a.png","size":18446744073709551615,"mime":"image/png"})");
}

TEST(GitWriteTest, ResponseRecords) {
  // The list is written in the order given, here seq 2 before 1; writing does not sort.
  EXPECT_EQ(json::to_string(std::vector<Checkpoint>{{2, "abc", "Manual checkpoint", 9}, {1, "def", "Before restore", 8}}),
            R"([{"seq":2,"commit":"abc","label":"Manual checkpoint","created_at":9},)"
            R"({"seq":1,"commit":"def","label":"Before restore","created_at":8}])");
  EXPECT_EQ(json::to_string(CommitResult{"abc"}), R"({"commit":"abc"})");
  EXPECT_EQ(json::to_string(PushResult{"ok\n"}), R"({"output":"ok\n"})");
  EXPECT_EQ(json::to_string(PrStatus{"u", "OPEN", false, "none", {}}),
            R"({"url":"u","state":"OPEN","is_draft":false,"checks_summary":"none","checks":[]})");
  EXPECT_EQ(json::to_string(PrStatus{"u", "OPEN", true, "pending", {{"ci", "IN_PROGRESS", std::nullopt, std::nullopt}}}),
            R"({"url":"u","state":"OPEN","is_draft":true,"checks_summary":"pending","checks":[)"
            R"({"name":"ci","status":"IN_PROGRESS","conclusion":null,"url":null}]})");
}

TEST(GitReadTest, RequestBodies) {
  auto pr = json::read<CreatePr>("{}");
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->title || pr->body || pr->draft);
  // A null title counts as not given, but a null draft is an error although draft may be left out.
  // Clients that have no value for draft must omit the key.
  auto null_title = json::read<CreatePr>(R"({"title":null,"draft":true})");
  ASSERT_TRUE(null_title);
  EXPECT_FALSE(null_title->title);
  EXPECT_TRUE(null_title->draft);
  EXPECT_EQ(json::read<CreatePr>(R"({"draft":null})").error().message, "invalid type: null, expected a boolean");

  EXPECT_EQ(json::read<CommitRequest>("{}").error().message, "missing field `message`");

  // A line that is left out and one that is null both read as no line, while 0 is accepted as a
  // number. The unknown key x is ignored.
  auto comments = json::read<SendComments>(
      R"({"comments":[{"path":"a","text":"x"},{"path":"b","line":null,"text":"y"},{"path":"c","line":0,"text":"z"}],"x":1})");
  ASSERT_TRUE(comments) << comments.error().reason();
  ASSERT_EQ(comments->comments.size(), 3u);
  EXPECT_FALSE(comments->comments[0].line);
  EXPECT_FALSE(comments->comments[1].line);
  EXPECT_EQ(comments->comments[2].line, 0u);

  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {R"({"comments":[{"path":"a","text":"x"},{"path":"b","text":"y"},{"path":"c","line":-1,"text":"z"}]})",
       "comments[2].line: invalid value: integer `-1`, expected u32 at line 1 column 82"},
      {R"({"comments":[{"path":"c","line":4294967296,"text":"z"}]})",
       "comments[0].line: invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"({"comments":[{"path":"c","line":1.5,"text":"z"}]})",
       "comments[0].line: invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {R"({"comments":[{"line":1,"text":"z"}]})", "comments[0]: missing field `path` at line 1 column 34"},
  };
  // These bodies are well-formed JSON with unsuitable values, so syntax stays false. A missing
  // field is reported at the closing brace of its object, column 34 in the last case, since only
  // there is it known to be absent.
  for (const auto& c : cases) {
    auto r = json::read<SendComments>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_FALSE(r.error().syntax);
    EXPECT_EQ(r.error().reason(), c.reason);
  }
}

}  // namespace
}  // namespace kelvo::types
