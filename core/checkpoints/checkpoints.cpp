// Checkpoints: snapshots of a session's worktree stored as commits under
// refs/kelvo/checkpoints/<session>/<seq>, their listing, and restoring one.
//
// A snapshot goes through a private index file, so the worktree's own
// staging area, HEAD, branch and files are never touched by taking one.
// Checkpoints and restores of one session hold the session's lock: two
// overlapping snapshots would share that index file, and a restore must not
// compare the worktree against a half-written one. While a restore changes
// files, `restore.pending` in the session's state folder says so; one left
// behind by a crash is reported on the session at the next start.
#include "core/checkpoints/checkpoints.h"

#include <boost/json.hpp>

#include <set>
#include <system_error>

#include "base/os_error.h"
#include "core/git/diff_parsers.h"
#include "core/git/git.h"
#include "core/git/no_follow.h"
#include "core/git/safe_relative.h"
#include "core/log/log.h"
#include "core/paths/private_dir.h"
#include "core/paths/whole_file.h"
#include "core/paths/write_private.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/sessions/committer.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/worktree_state.h"
#include "core/time/clock.h"

namespace kelvo::checkpoints {

using namespace sessions;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions";

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Everything in the worktree that git does not ignore, written as a tree
// through the private index `index` (removed again in every case), so the
// worktree's own index, HEAD and files are never touched.
awaitable<Result<std::string>> snapshot_tree(const git::Git& git, fs::path index) {
  const git::EnvPairs with_index{{"GIT_INDEX_FILE", index.string()}};
  remove_quietly(index);
  std::vector<std::string> read_tree{"read-tree", "HEAD"};
  std::vector<std::string> add{"add", "-A"};
  std::vector<std::string> write_tree{"write-tree"};
  auto r = co_await git.run(std::move(read_tree), with_index);
  if (r) r = co_await git.run(std::move(add), with_index);
  if (r) r = co_await git.run(std::move(write_tree), with_index);
  remove_quietly(index);
  if (!r) co_return std::move(r).error();
  co_return std::string(git::trimmed(r->out));
}

// The tree of `commit`, when there is one.
awaitable<Result<std::optional<std::string>>> tree_of(const git::Git& git, std::optional<std::string> commit) {
  using Out = std::optional<std::string>;
  if (!commit) co_return Out{};
  std::vector<std::string> args{"rev-parse", *commit + "^{tree}"};
  auto r = co_await git.run(std::move(args));
  if (!r) co_return std::move(r).error();
  co_return Out{std::string(git::trimmed(r->out))};
}

// Puts the files of checkpoint commit `sha` into the worktree: every file
// of the checkpoint written (through the private index `index`), then every
// file git lists that the checkpoint lacks deleted. Folders stay. A failing
// git command ends it where it is.
//
// Neither step follows a link in a parent component: git's checkout
// replaces a link where the checkpoint has a folder, and deletions walk the
// path without following links (a tracked path now beneath a link names a
// file outside the worktree, or one the checkpoint keeps elsewhere).
awaitable<Result<void>> restore_files(git::Git git, fs::path index, std::string sha) {
  const git::EnvPairs with_index{{"GIT_INDEX_FILE", index.string()}};
  remove_quietly(index);
  {
    std::vector<std::string> read_tree{"read-tree", sha};
    std::vector<std::string> checkout{"checkout-index", "-a", "-f"};
    auto r = co_await git.run(std::move(read_tree), with_index);
    if (r) r = co_await git.run(std::move(checkout), with_index);
    remove_quietly(index);
    if (!r) co_return std::move(r).error();
  }

  std::vector<std::string> ls_tree{"ls-tree", "-r", "--name-only", "-z", sha};
  auto listed = co_await git.run(std::move(ls_tree));
  if (!listed) co_return std::move(listed).error();
  std::set<std::string> keep;
  for (auto& name : git::split_nul(listed->out)) keep.insert(std::move(name));

  // Files the checkpoint did not have go; folders stay.
  std::vector<std::string> ls_files{"ls-files", "-z", "--cached", "--others", "--exclude-standard"};
  auto present = co_await git.run(std::move(ls_files));
  if (!present) co_return std::move(present).error();
  for (const std::string& entry : git::split_nul(present->out)) {
    if (keep.count(entry) != 0) continue;
    if (!git::safe_relative(entry)) continue;
    git::remove_no_follow(git.dir(), entry);
  }
  co_return ok();
}

}  // namespace

fs::path Checkpoints::checkpoint_index(std::string_view session_id) const {
  return core_->state_dir(session_id) / "checkpoint.index";
}

fs::path Checkpoints::restore_marker(std::string_view session_id) const {
  return core_->state_dir(session_id) / "restore.pending";
}

Result<void> Checkpoints::report_interrupted_restores() {
  auto ids = core_->store().live_ids();
  if (!ids) return std::move(ids).error();
  for (const std::string& id : *ids) {
    const fs::path marker = restore_marker(id);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(marker, ec))) continue;
    // The marker holds the checkpoint's number; an unreadable one still
    // tells that a restore was under way.
    std::string seq(git::trimmed(paths::read_whole(marker).value_or("")));
    if (seq.empty() || seq.find_first_not_of("0123456789") != std::string::npos) seq.clear();
    const std::string message = (seq.empty() ? std::string("A restore of a checkpoint")
                                             : "A restore of checkpoint " + seq) +
                                " was cut short when Kelvo stopped; the worktree may be half-restored. "
                                "Restore the checkpoint again before you continue.";
    if (auto marked = core_->store().mark_error(id, message); !marked) return std::move(marked).error();
    log::warn(kTarget, "restore interrupted", {{"session", id}, {"checkpoint", seq}});
    remove_quietly(marker);
  }
  return ok();
}

Result<std::vector<types::Checkpoint>> Checkpoints::checkpoints(std::string_view session_id) {
  auto row = core_->load(session_id);
  if (!row) return std::move(row).error();
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  return conn->query(
      "SELECT seq, commit_sha, label, created_at FROM checkpoint WHERE session_id = ?1 ORDER BY seq DESC",
      {db::Value(session_id)}, checkpoint_from_row);
}

awaitable<Result<std::optional<types::Checkpoint>>> Checkpoints::checkpoint(std::string session_id,
                                                                          std::string label) {
  // Asked of an archived session, "nothing changed" would be a false
  // answer: there is no worktree left to look at.
  if (auto row = core_->load_live(session_id); !row) co_return std::move(row).error();
  auto lock = core_->procs().session_lock(session_id);
  auto guard = co_await lock->lock();
  co_return co_await checkpoint_locked(session_id, label);
}

void Checkpoints::checkpoint_later(std::string session_id, std::string label) {
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<Checkpoints> svc, std::string id, std::string label) -> awaitable<void> {
    auto taken = co_await svc->checkpoint(id, std::move(label));
    if (!taken) {
      log::debug(kTarget, "checkpoint skipped",
                 {{"session", id}, {"error", log::long_form(taken.error())}});
    }
  };
  spawn_detached(core_->tasks(), self, task(self, std::move(session_id), std::move(label)), "checkpoint");
}

awaitable<Result<std::optional<types::Checkpoint>>> Checkpoints::checkpoint_locked(const std::string& session_id,
                                                                                  const std::string& label) {
  using Out = std::optional<types::Checkpoint>;
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  const fs::path worktree = row->session.worktree_path;
  if (!worktree_exists(worktree) || row->session.status == types::SessionStatus::archived) co_return Out{};

  using Previous = std::optional<std::pair<std::int64_t, std::string>>;
  Result<Previous> previous = [&]() -> Result<Previous> {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    return conn->query_row(
        "SELECT seq, commit_sha FROM checkpoint WHERE session_id = ?1 ORDER BY seq DESC LIMIT 1",
        {db::Value(session_id)},
        [](const db::Row& r) -> Result<std::pair<std::int64_t, std::string>> {
          auto seq = r.int64(0);
          if (!seq) return std::move(seq).error();
          auto sha = r.text(1);
          if (!sha) return std::move(sha).error();
          return std::make_pair(*seq, std::move(*sha));
        });
  }();
  if (!previous) co_return std::move(previous).error();
  const std::int64_t seq = *previous ? (*previous)->first + 1 : 1;

  const fs::path state = core_->state_dir(session_id);
  // (Named jobs and arguments throughout: GCC 12 mishandles temporaries
  // that own memory inside a co_await expression.)
  auto make_state = [state] { return paths::create_private_dirs(state); };
  auto made = co_await runtime::spawn_blocking(make_state);
  if (!made) co_return std::move(made).error();

  // The snapshot (through the private index) and the two revisions
  // it is compared with and hung from are independent reads: they run side
  // by side.
  const std::string ref = "refs/kelvo/checkpoints/" + session_id + "/" + std::to_string(seq);
  const fs::path index = checkpoint_index(session_id);
  const git::Git git(core_->git_program(), worktree);
  auto snapshot = snapshot_tree(git, index);
  auto last_tree = tree_of(git, *previous ? std::optional<std::string>((*previous)->second) : std::nullopt);
  auto head_commit = git.rev_parse("HEAD");
  using namespace runtime::operators;
  auto [tree, last, head] = co_await (std::move(snapshot) && std::move(last_tree) && std::move(head_commit));
  if (!tree) co_return std::move(tree).error();
  if (!last) co_return std::move(last).error();
  // An unchanged snapshot leaves no trace.
  if (*last && **last == *tree) co_return Out{};
  if (!head) co_return std::move(head).error();

  std::vector<std::string> commit_args =
      as_kelvo(kCheckpointCommitterEmail, {"commit-tree", *tree, "-p", *head, "-m", label});
  auto commit = co_await git.run(std::move(commit_args));
  if (!commit) co_return std::move(commit).error();
  const std::string sha(git::trimmed(commit->out));
  std::vector<std::string> update_args{"update-ref", ref, sha};
  auto updated = co_await git.run(std::move(update_args));
  if (!updated) co_return std::move(updated).error();

  types::Checkpoint cp{seq, sha, label, now_ms()};
  {
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto inserted = conn->execute(
        "INSERT INTO checkpoint(session_id, seq, commit_sha, label, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        {db::Value(session_id), db::Value(cp.seq), db::Value(cp.commit), db::Value(cp.label),
         db::Value(cp.created_at)});
    if (!inserted) co_return std::move(inserted).error();
  }

  core_->record_event(session_id, "checkpoint", boost::json::object{{"commit", sha}, {"seq", seq}});
  core_->publish(session_id);
  co_return Out{std::move(cp)};
}

awaitable<Result<void>> Checkpoints::restore_checkpoint(std::string session_id, std::int64_t seq) {
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  Result<std::optional<std::string>> stored = [&]() -> Result<std::optional<std::string>> {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    return conn->query_row("SELECT commit_sha FROM checkpoint WHERE session_id = ?1 AND seq = ?2",
                           {db::Value(session_id), db::Value(seq)},
                           [](const db::Row& r) { return r.text(0); });
  }();
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return not_found("checkpoint");
  // An archived session's worktree is gone, or going: nothing to put back.
  if (auto live = refuse_archived(*row); !live) co_return std::move(live).error();
  const std::string sha = **stored;

  // The whole restore holds the session's lock: its own "Before restore"
  // snapshot must see the worktree as it is, and no other snapshot may run
  // while files are being rewritten.
  auto lock = core_->procs().session_lock(session_id);
  auto guard = co_await lock->lock();

  const std::string before_label = "Before restore";
  auto before = co_await checkpoint_locked(session_id, before_label);
  if (!before) co_return std::move(before).error();

  // From here on files change: a marker says so until the restore is done,
  // so that a restart after a crash can tell the worktree may be
  // half-restored. It is written (and flushed) before the first change.
  const fs::path marker = restore_marker(session_id);
  auto mark = [marker, text = std::to_string(seq) + "\n"]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) return os_error(ec.value()).context("writing " + marker.string());
    return paths::write_private(marker, text).context("writing " + marker.string());
  };
  auto marked = co_await runtime::spawn_blocking(mark);
  if (!marked) co_return std::move(marked).error();

  auto restoring =
      restore_files(git::Git(core_->git_program(), row->session.worktree_path), checkpoint_index(session_id), sha);
  auto restored = co_await std::move(restoring);
  // A failure is told to the caller; only a restore cut short by the end of
  // the process leaves the marker behind.
  remove_quietly(marker);
  if (!restored) co_return std::move(restored).error();

  core_->record_event(session_id, "restore", boost::json::object{{"commit", sha}, {"seq", seq}});
  core_->publish(session_id);
  co_return ok();
}

}  // namespace kelvo::checkpoints
