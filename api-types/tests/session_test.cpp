/*
 * Checks how a session is written as JSON and how the bodies of session requests are read. The
 * writing tests compare whole texts, once for a session with its fields filled and once for one
 * left at its defaults, so they fix key order, escaping and the use of `null`. The reading tests
 * pass small bodies to the strict reader and look at the record or at the refusal. Together they
 * show three cases kept apart: a key that is absent, a key that is `null`, and a key the record
 * does not know. Each test builds its own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "api-types/session.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

// Values are picked to strain the writer: quotes in the title, a line break in the prompt, the
// ports 0 and 65535 at both ends of the 16-bit range, and negative numbers for an exit code and
// for `updated_at`. The processes and services are filled by position, so reordering the members
// of those records would change what these lines mean.
Session filled_session() {
  Session s;
  s.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
  s.project_id = "01HZX3K4M5N6P7Q8R9S0T1V2W4";
  s.title = "Fix \"login\" bug";
  s.prompt = "Line one\nline two";
  s.agent = "claude-code";
  s.model = "sonnet";
  s.branch = "kelvo/fix-login-bug";
  s.base_ref = "main";
  s.worktree_path = "/home/u/.kelvo/worktrees/fix-login-bug";
  s.status = SessionStatus::waiting_for_input;
  s.ports = {41234, 0, 65535};
  s.last_error = "setup failed";
  s.unread = true;
  s.processes = {{"p1", "agent", ProcessStatus::running, std::nullopt}, {"p2", "setup", ProcessStatus::exited, -1}};
  s.services = {{"web", "pnpm dev", "http://localhost:41234", ServiceStatus::running, "p3", std::nullopt},
                {"api", "cargo run", std::nullopt, ServiceStatus::stopped, std::nullopt, std::nullopt}};
  s.setup_status = SetupStatus::done;
  s.pr_url = "https://example.test/pr/1";
  s.mode = SessionMode::chat;
  s.permission_mode = "acceptEdits";
  s.team_id = "t1";
  s.role = "developer-2";
  s.effort = "high";
  s.card_id = "c1";
  s.teammate_id = "m1";
  s.kind = "card";
  s.created_at = 1700000000000;
  s.updated_at = -5;
  return s;
}

// A new session field has to be added both to the filled session and to this text, at the place
// where the writer puts it.
TEST(SessionWriteTest, FilledSessionHasEveryKeyInOrder) {
  EXPECT_EQ(json::to_string(filled_session()),
            R"({"id":"01HZX3K4M5N6P7Q8R9S0T1V2W3","project_id":"01HZX3K4M5N6P7Q8R9S0T1V2W4",)"
            R"("title":"Fix \"login\" bug","prompt":"Line one\nline two","agent":"claude-code","model":"sonnet",)"
            R"("branch":"kelvo/fix-login-bug","base_ref":"main","worktree_path":"/home/u/.kelvo/worktrees/fix-login-bug",)"
            R"("status":"waiting_for_input","ports":[41234,0,65535],"last_error":"setup failed","unread":true,)"
            R"("processes":[{"id":"p1","kind":"agent","status":"running","exit_code":null},)"
            R"({"id":"p2","kind":"setup","status":"exited","exit_code":-1}],)"
            R"("services":[{"name":"web","cmd":"pnpm dev","url":"http://localhost:41234","status":"running",)"
            R"("process_id":"p3","exit_code":null},{"name":"api","cmd":"cargo run","url":null,"status":"stopped",)"
            R"("process_id":null,"exit_code":null}],"setup_status":"done","pr_url":"https://example.test/pr/1",)"
            R"("mode":"chat","permission_mode":"acceptEdits","team_id":"t1","role":"developer-2","effort":"high",)"
            R"("card_id":"c1","teammate_id":"m1","kind":"card","created_at":1700000000000,"updated_at":-5})");
}

// Only `mode` is set here; the other values are the record's defaults, among them `setting_up` for
// the status and `solo` for the kind. Empty lists are written as `[]` and unset optionals as
// `null`, so a client finds the same keys in each session.
TEST(SessionWriteTest, MinimalSessionKeepsEmptyListsAndNulls) {
  Session s;
  s.mode = SessionMode::terminal;
  EXPECT_EQ(json::to_string(s),
            R"({"id":"","project_id":"","title":"","prompt":"","agent":"","model":null,"branch":"","base_ref":"",)"
            R"("worktree_path":"","status":"setting_up","ports":[],"last_error":null,"unread":false,"processes":[],)"
            R"("services":[],"setup_status":null,"pr_url":null,"mode":"terminal","permission_mode":null,)"
            R"("team_id":null,"role":null,"effort":null,"card_id":null,"teammate_id":null,"kind":"solo",)"
            R"("created_at":0,"updated_at":0})");
}

// The eight texts are the same as in the `enum` of the `SessionStatus` schema, so a renamed status
// has to change in both places.
TEST(SessionWriteTest, EveryStatusIsWrittenAsItsText) {
  struct Case {
    SessionStatus status;
    const char* text;
  } cases[] = {
      {SessionStatus::setting_up, "\"setting_up\""}, {SessionStatus::running, "\"running\""},
      {SessionStatus::waiting_for_input, "\"waiting_for_input\""}, {SessionStatus::idle, "\"idle\""},
      {SessionStatus::error, "\"error\""},           {SessionStatus::reviewing, "\"reviewing\""},
      {SessionStatus::merged, "\"merged\""},         {SessionStatus::archived, "\"archived\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(c.status), c.text);
  EXPECT_EQ(json::to_string(AttentionKind::needs_input), "\"needs_input\"");
  EXPECT_EQ(json::to_string(AttentionKind::finished), "\"finished\"");
}

TEST(SessionWriteTest, TerminalOpenedIsAOneKeyObject) {
  EXPECT_EQ(json::to_string(TerminalOpened{"p9"}), R"({"process_id":"p9"})");
}

TEST(CreateSessionReadTest, ProjectIdAloneIsComplete) {
  auto r = json::read<CreateSession>(R"({"project_id":"p"})");
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->project_id, "p");
  EXPECT_EQ(r->prompt, "");
  // Passes only if all seven optionals are unset. `prompt` is not among them: it is a plain text
  // and reads as `""` when absent.
  EXPECT_FALSE(r->title || r->agent || r->model || r->base || r->mode || r->permission_mode || r->effort);
}

TEST(CreateSessionReadTest, NullOptionalReadsAsAbsentUnknownKeysSkipped) {
  auto r = json::read<CreateSession>(
      R"({"project_id":"p","title":null,"agent":"shell","future":{"x":[1,2]},"prompt":"do it"})");
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_FALSE(r->title);
  EXPECT_EQ(r->agent, "shell");
  EXPECT_EQ(r->prompt, "do it");
}

// `prompt` may be left out but may not be `null`, since it has a default without being optional.
// In the duplicate row the second `project_id` fills columns 19 to 30, and the refusal gives its
// last column.
TEST(CreateSessionReadTest, RefusalsNameTheKey) {
  struct Case {
    std::string body;
    std::string reason;
  } cases[] = {
      {R"({"prompt":"x"})", "missing field `project_id` at line 1 column 14"},
      {R"({"project_id":"p","prompt":null})", "prompt: invalid type: null, expected a string at line 1 column 31"},
      {R"({"project_id":"p","project_id":"p"})", "duplicate field `project_id` at line 1 column 30"},
      {"5", "invalid type: integer `5`, expected struct CreateSession at line 1 column 1"},
      {R"({"project_id":"p","mode":7})", "mode: invalid type: integer `7`, expected a string at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto r = json::read<CreateSession>(c.body);
    ASSERT_FALSE(r) << c.body;
    // These bodies are well-formed JSON of the wrong shape, and the flag keeps such refusals apart
    // from syntax errors.
    EXPECT_FALSE(r.error().syntax);
    EXPECT_EQ(r.error().reason(), c.reason);
  }
}

TEST(RequestBodyReadTest, SmallBodiesAndTheirArrayForm) {
  auto in = json::read<SessionInput>(R"({"text":"hi"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->text, "hi");
  EXPECT_EQ(json::read<SessionInput>("{}").error().message, "missing field `text`");

  // A body may also be an array that gives the fields by position. `title` has no default, so an
  // empty array is refused.
  auto rename = json::read<RenameSession>(R"(["x"])");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->title, "x");
  EXPECT_EQ(json::read<RenameSession>("[]").error().message,
            "invalid length 0, expected struct RenameSession with 1 element");
  EXPECT_EQ(json::read<RenameSession>("null").error().message, "invalid type: null, expected struct RenameSession");
  EXPECT_EQ(json::read<RenameSession>(R"({"title":"x","title":"y"})").error().message, "duplicate field `title`");
  auto extra = json::read<RenameSession>(R"({"title":"x","extra":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->title, "x");
}

// Both flags have defaults, so the array form may stop early: `[true]` sets `delete_branch` and
// leaves `discard_changes` false. The order of the members is thus part of the format, and
// swapping them would turn one request into the other.
TEST(RequestBodyReadTest, ArchiveRequestDefaultsBothFlags) {
  for (const char* body : {"{}", "[]"}) {
    auto r = json::read<ArchiveRequest>(body);
    ASSERT_TRUE(r) << body;
    EXPECT_FALSE(r->delete_branch);
    EXPECT_FALSE(r->discard_changes);
  }
  auto first_only = json::read<ArchiveRequest>("[true]");
  ASSERT_TRUE(first_only);
  EXPECT_TRUE(first_only->delete_branch);
  EXPECT_FALSE(first_only->discard_changes);
  auto both = json::read<ArchiveRequest>(R"({"discard_changes":true,"delete_branch":false})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->discard_changes);
  // The default stands in for an absent key only; an explicit `null` is refused.
  EXPECT_EQ(json::read<ArchiveRequest>(R"({"delete_branch":null})").error().message,
            "invalid type: null, expected a boolean");
}

}  // namespace
}  // namespace kelvo::types
