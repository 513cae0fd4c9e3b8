/*
 * Checks that a PackedRow gives back exactly the row that was packed, and that packing again
 * reports whether anything changed. Rows are compared through dump, so a field that dump leaves
 * out is not covered by these comparisons. full_row and bare_row are the two extremes, with
 * optional fields set or missing, and used_row makes a target full of leftovers that unpack has to
 * overwrite.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/sessions/session_row.h"
#include "json/codec.h"

namespace kelvo::sessions {
namespace {

using types::SessionStatus;

// Everything a row holds, the fields the API never shows included.
std::string dump(const SessionRow& r) {
  // The "+" keeps a present but empty optional apart from a missing one: "" gives "+", nothing
  // gives "-". full_row relies on this with its empty agent_session_id.
  return json::to_string(r.session) + "|" + r.root_path + "|" + r.project_name + "|" + r.hook_token + "|" +
         (r.agent_session_id ? "+" + *r.agent_session_id : "-") + "|" + (r.base_commit ? "+" + *r.base_commit : "-");
}

SessionRow full_row() {
  SessionRow r;
  auto& s = r.session;
  s.id = "01JF0000000000000000000001";
  s.project_id = "01JF0000000000000000000002";
  s.title = "Fix the flaky login test, and the one beside it";
  // Long enough for lengths of two and three bytes.
  s.prompt = std::string(200, 'p') + "é\n" + std::string(70000, 'q');
  s.agent = "claude";
  s.model = "a-model-name-long-enough-for-the-heap";
  s.branch = "kelvo/fix-the-flaky-login-test";
  s.base_ref = "main";
  s.worktree_path = "/home/someone/.local/share/kelvo/worktrees/repo/fix-the-flaky-login-test";
  s.status = SessionStatus::waiting_for_input;
  // Includes both ends of the 16-bit range, and the order counts too.
  s.ports = {41000, 41001, 65535, 0};
  s.last_error = "the agent exited with code 1";
  s.unread = true;
  s.pr_url = "https://example.com/pr/7";
  s.mode = types::SessionMode::chat;
  s.permission_mode = "plan";
  s.team_id = "01JF0000000000000000000003";
  s.role = "Tester";
  s.effort = "high";
  s.card_id = "01JF0000000000000000000004";
  s.teammate_id = "01JF0000000000000000000005";
  s.kind = "card";
  // Negative, so that a packing which loses the sign shows up.
  s.created_at = -1;
  s.updated_at = 1765789200123;
  r.root_path = "/home/someone/src/repo";
  r.project_name = "repo";
  r.hook_token = "0123456789abcdef0123456789abcdef";
  // Present but empty, which must not come back as missing.
  r.agent_session_id = "";
  r.base_commit = "0123456789abcdef0123456789abcdef01234567";
  return r;
}

SessionRow bare_row() {
  SessionRow r;
  r.session.id = "a";
  r.session.status = SessionStatus::archived;
  return r;
}

// What a row is unpacked into: another row's every field set, and what a
// listing adds to a record.
SessionRow used_row(const SessionRow& other) {
  SessionRow r = other;
  r.session.processes.emplace_back();
  r.session.services.emplace_back();
  r.session.setup_status = types::SetupStatus::failed;
  return r;
}

TEST(PackedRowTest, UnpacksToTheRowItPackedOverWhateverTheTargetHeld) {
  // Full over bare shows that fields get filled, bare over full that they get cleared. Full over
  // full covers equal rows, and the last pair a row with nothing set at all.
  for (const auto& [row, target] : {std::pair{full_row(), bare_row()}, std::pair{bare_row(), full_row()},
                                    std::pair{full_row(), full_row()}, std::pair{SessionRow{}, full_row()}}) {
    PackedRow packed;
    // The first assign reports a change even for the default row, so a new PackedRow does not
    // count as already holding an empty one.
    EXPECT_TRUE(packed.assign(row));
    SessionRow out = used_row(target);
    packed.unpack(out);
    EXPECT_EQ(dump(out), dump(row));
    // These are read from the packed form itself and must agree with the row without unpacking it.
    EXPECT_EQ(packed.id(), row.session.id);
    EXPECT_EQ(packed.project_id(), row.session.project_id);
    EXPECT_EQ(packed.root_path(), row.root_path);
    EXPECT_EQ(packed.status(), row.session.status);
    EXPECT_EQ(packed.updated_at(), row.session.updated_at);
  }
}

// A row packed again tells whether it reads otherwise, field by field, and
// one packed over a longer or shorter one keeps nothing of it.
TEST(PackedRowTest, PackingAgainTellsAnyChange) {
  // Each change touches one field, in the ways a comparison could miss: one character longer or
  // shorter, an optional emptied (last_error) as against reset (model), a number off by one.
  const std::vector<std::function<void(SessionRow&)>> changes = {
      [](SessionRow& r) { r.session.title += "!"; },
      [](SessionRow& r) { r.session.prompt.pop_back(); },
      [](SessionRow& r) { r.session.model.reset(); },
      [](SessionRow& r) { r.session.last_error = ""; },
      [](SessionRow& r) { r.session.ports.pop_back(); },
      [](SessionRow& r) { r.session.unread = false; },
      [](SessionRow& r) { r.session.status = SessionStatus::running; },
      [](SessionRow& r) { r.session.mode = types::SessionMode::terminal; },
      [](SessionRow& r) { r.session.updated_at += 1; },
      [](SessionRow& r) { r.session.created_at = 0; },
      [](SessionRow& r) { r.session.kind = "team"; },
      [](SessionRow& r) { r.hook_token.clear(); },
      [](SessionRow& r) { r.agent_session_id.reset(); },
      [](SessionRow& r) { r.base_commit = "other"; },
      [](SessionRow& r) { r.session.teammate_id.reset(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A new PackedRow for each change, so the index in a failure message points at one change
    // alone.
    PackedRow packed;
    const SessionRow row = full_row();
    packed.assign(row);
    // The same row again is no change. Without this check, an assign that gave true each time
    // would pass.
    EXPECT_FALSE(packed.assign(row)) << i;
    SessionRow changed = row;
    changes[i](changed);
    EXPECT_TRUE(packed.assign(changed)) << i;
    // The target holds the old values, so a field that unpack skipped would still show the old
    // one.
    SessionRow out = used_row(row);
    packed.unpack(out);
    EXPECT_EQ(dump(out), dump(changed)) << i;
  }
}

}  // namespace
}  // namespace kelvo::sessions
