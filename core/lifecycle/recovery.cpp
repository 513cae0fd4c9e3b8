// Recovery after a restart: nothing of the previous run is alive any more,
// so the stored state is put back in line with that before any request is
// served.
#include "core/lifecycle/recovery.h"

#include <system_error>
#include <tuple>
#include <utility>

#include "core/chat/chat.h"
#include "core/checkpoints/checkpoints.h"
#include "core/db/db.h"
#include "core/git/unfinished_add.h"
#include "core/ids/ids.h"
#include "core/log/log.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupInterrupted =
    "Setup was interrupted before the worktree was made. Archive this session and start a new one.";

constexpr std::string_view kTarget = "kelvo_core::sessions";

// Everything in the folder `tree` but its `.git` file; false when any of it
// stays. A link in the folder's place is removed itself, never followed.
bool clear_all_but_git(const fs::path& tree) {
  std::error_code ec;
  const auto status = fs::symlink_status(tree, ec);
  if (ec) return !fs::exists(status);
  if (!fs::is_directory(status)) return false;
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == ".git") continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) return false;
  }
  return !ec;
}

// A worktree the previous run's end caught while git was adding it (git's
// "initializing" mark) holds part of the branch and no index: a commit from
// it would delete the rest on the branch, and an agent would work in the
// part. Nothing ran in it (the setup goes on only once git is done), and
// no git run of the previous core is left (start-up ended them before
// this), so it goes, and its session ends in `error` as one whose worktree
// was never made. So does what is left of one whose removal here a kill
// cut short: that session already reads so. The steps are ordered so that
// a kill at any point leaves what the next start takes up again: the
// session is marked first; git's mark goes only once nothing but the
// `.git` file is left (through which the mark is found); the rest last. A
// folder another live session names is never touched.
Result<void> remove_unfinished_worktrees(db::Db& db, sessions::SessionStore& store) {
  struct Row {
    std::string id;
    std::string worktree;
    bool setting_up = false;
  };
  auto rows = [&]() -> Result<std::vector<Row>> {
    auto conn = db.lock();
    if (!conn) return std::move(conn).error();
    return conn->query_skipping(
        "SELECT id, worktree_path, status = 'setting_up' FROM session WHERE archived_at IS NULL "
        "AND (status = 'setting_up' OR (status = 'error' AND last_error = ?1))",
        {db::Value(kSetupInterrupted)}, [](const db::Row& r) -> Result<Row> {
          auto id = r.text(0);
          if (!id) return std::move(id).error();
          auto worktree = r.text(1);
          if (!worktree) return std::move(worktree).error();
          auto setting_up = r.int64(2);
          if (!setting_up) return std::move(setting_up).error();
          return Row{std::move(*id), std::move(*worktree), *setting_up != 0};
        });
  }();
  if (!rows) return std::move(rows).error();
  for (const Row& row : *rows) {
    const fs::path tree(row.worktree);
    if (row.worktree.empty()) continue;
    const std::optional<fs::path> admin = git::unfinished_add(tree);
    std::error_code ec;
    if (row.setting_up ? !admin : !fs::exists(fs::symlink_status(tree, ec))) continue;
    auto other = store.worktree_claimed(row.worktree, row.id);
    if (!other) return std::move(other).error();
    if (*other) continue;
    if (row.setting_up) {
      if (auto failed = store.mark_error(row.id, kSetupInterrupted); !failed) return std::move(failed).error();
    }
    if (!clear_all_but_git(tree)) {
      // Git's mark stays, and with it the refusal to commit from the tree.
      log::warn(kTarget, "unfinished worktree not removed", {{"session", row.id}, {"path", row.worktree}});
      continue;
    }
    if (admin) git::lift_unfinished_mark(*admin);
    fs::remove_all(tree, ec);
    log::info(kTarget, "unfinished worktree removed", {{"session", row.id}, {"path", row.worktree}});
  }
  return ok();
}

// A session left setting up whose worktree was never made (or holds no
// checkout) has nothing to resume into: it ends in `error`, saying so,
// instead of being reset to idle with a promise of resuming.
Result<void> fail_unmade_worktrees(sessions::SessionStore& store) {
  auto pending = store.setting_up();
  if (!pending) return std::move(pending).error();
  for (const auto& [id, worktree] : *pending) {
    std::error_code ec;
    if (fs::exists(fs::path(worktree) / ".git", ec)) continue;
    if (auto failed = store.mark_error(id, kSetupInterrupted); !failed) return std::move(failed).error();
  }
  return ok();
}

constexpr const char* kCardGivenBack =
    "Kelvo was restarted before this card's session was set up, so nobody was working on it; it's back in Ready.";

// A card made active on a session whose setup the restart cut short has
// nobody working on it, yet keeps its teammate busy: it goes back to the
// bottom of Ready with a note saying why, as a move by the owner would
// leave it, and is taken again in a new session. That holds whether the
// worktree was made or not, as long as the card's prompt never reached an
// agent: a chat session shows its first message in its transcript before
// the agent is given it, so one with an empty transcript never got it (a
// terminal session keeps no such record, and its card stays). The session
// stays, in `error` without a worktree, else idle as every session cut
// short, and never gets the prompt: only a setup gives it. Runs before the
// reset to idle.
Result<void> give_back_cards(db::Db& db) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto tx = conn->transaction();
  if (!tx) return std::move(tx).error();
  auto stranded = conn->query_skipping(
      "SELECT c.id FROM card c JOIN session s ON s.id = c.session_id "
      "WHERE c.status = 'active' AND c.archived_at IS NULL AND ((s.status = 'error' AND s.last_error = ?1) "
      "OR (s.status = 'setting_up' AND s.mode = 'chat' AND s.archived_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM chat_item i WHERE i.session_id = s.id)))",
      {db::Value(kSetupInterrupted)}, [](const db::Row& r) { return r.text(0); });
  if (!stranded) return std::move(stranded).error();
  const std::int64_t now = now_ms();
  for (const std::string& card_id : *stranded) {
    auto moved = conn->execute(
        "UPDATE card SET status = 'ready', blocked = NULL, updated_at = ?2, position = 1 + COALESCE("
        "(SELECT MAX(o.position) FROM card o WHERE o.project_id = card.project_id AND o.status = 'ready' "
        "AND o.archived_at IS NULL), 0) WHERE id = ?1",
        {db::Value(card_id), db::Value(now)});
    if (!moved) return std::move(moved).error();
    auto noted = conn->execute(
        "INSERT INTO card_comment(id, card_id, author, text, kind, created_at) "
        "VALUES (?1, ?2, 'kelvo', ?3, 'comment', ?4)",
        {db::Value(new_id()), db::Value(card_id), db::Value(kCardGivenBack), db::Value(now)});
    if (!noted) return std::move(noted).error();
  }
  return tx->commit();
}

// The projects on the list with a card in Ready, each once.
Result<std::vector<std::string>> projects_with_ready_cards(db::Db& db) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  return conn->query_skipping(
      "SELECT DISTINCT c.project_id FROM card c JOIN project p ON p.id = c.project_id "
      "WHERE c.status = 'ready' AND c.archived_at IS NULL AND p.archived_at IS NULL ORDER BY c.project_id",
      {}, [](const db::Row& r) { return r.text(0); });
}

// The archived sessions whose worktree folder is still there; what the
// archive asked (branch, discarding) is read from its latest timeline entry.
// None, a flag missing (an older core wrote only `delete_branch`) or a
// payload that is no JSON: keep the branch and the changes.
Result<std::vector<Recovered::LeftBehind>> left_behind(db::Db& db) {
  struct Row {
    std::string id;
    std::string worktree;
    bool delete_branch = false;
    bool discard_changes = false;
  };
  auto archived = [&]() -> Result<std::vector<Row>> {
    auto conn = db.lock();
    if (!conn) return std::move(conn).error();
    return conn->query_skipping(
        "SELECT s.id, s.worktree_path, "
        "CASE WHEN json_valid(e.payload_json) THEN json_extract(e.payload_json, '$.delete_branch') END IS 1, "
        "CASE WHEN json_valid(e.payload_json) THEN json_extract(e.payload_json, '$.discard_changes') END IS 1 "
        "FROM session s LEFT JOIN session_event e ON e.id = (SELECT l.id FROM session_event l "
        "WHERE l.session_id = s.id AND l.kind = 'archived' ORDER BY l.ts DESC LIMIT 1) "
        "WHERE s.status = 'archived'",
        {}, [](const db::Row& r) -> Result<Row> {
          auto id = r.text(0);
          if (!id) return std::move(id).error();
          auto worktree = r.text(1);
          if (!worktree) return std::move(worktree).error();
          auto branch = r.int64(2);
          if (!branch) return std::move(branch).error();
          auto discard = r.int64(3);
          if (!discard) return std::move(discard).error();
          return Row{std::move(*id), std::move(*worktree), *branch != 0, *discard != 0};
        });
  }();
  if (!archived) return std::move(archived).error();
  std::vector<Recovered::LeftBehind> left;
  for (auto& row : *archived) {
    std::error_code ec;
    if (row.worktree.empty() || !fs::exists(fs::path(row.worktree) / ".git", ec)) continue;
    // An archive whose session's worktree git was still adding when the
    // previous run ended finds it locked by git's mark of that add, which
    // no git run lifts any more: git would refuse to remove it for good.
    if (auto admin = git::unfinished_add(row.worktree)) git::lift_unfinished_mark(*admin);
    left.push_back({std::move(row.id), row.delete_branch, row.discard_changes});
  }
  return left;
}

}  // namespace

Result<Recovered> Recovery::recover() {
  auto chats = core_->store().live_chat_ids();
  if (!chats) return std::move(chats).error();
  for (const std::string& id : *chats) chat_->recover_transcript(id);
  // Before the reset below, which leaves a session marked `error` here alone.
  if (auto reported = checkpoints_->report_interrupted_restores(); !reported) return std::move(reported).error();
  if (auto removed = remove_unfinished_worktrees(core_->db(), core_->store()); !removed) {
    return std::move(removed).error();
  }
  if (auto failed = fail_unmade_worktrees(core_->store()); !failed) return std::move(failed).error();
  if (auto given = give_back_cards(core_->db()); !given) return std::move(given).error();
  auto ready = projects_with_ready_cards(core_->db());
  if (!ready) return std::move(ready).error();
  auto reset = core_->store().reset_after_restart();
  if (!reset) return std::move(reset).error();
  auto left = left_behind(core_->db());
  if (!left) return std::move(left).error();
  return Recovered{*reset, std::move(*ready), std::move(*left)};
}

}  // namespace kelvo::lifecycle
