#include "core/lifecycle/archive.h"

#include <boost/json.hpp>

#include <system_error>

#include "base/unicode.h"
#include "core/git/git.h"
#include "core/log/log.h"
#include "core/ports/ports.h"
#include "core/pty/proc.h"
#include "core/runtime/notify.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/sessions/chat_proc.h"
#include "core/configs/project_configs.h"
#include "core/lifecycle/setup.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/worktree_state.h"
#include "core/time/clock.h"

namespace kelvo::lifecycle {

using namespace sessions;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions";

// How a teardown run that the clean-up waits for ended.
struct TeardownRun {
  std::mutex mu;
  std::optional<Result<int>> result;
  runtime::Notify done;
};

}  // namespace

awaitable<Result<void>> Archiver::archive(std::string session_id, bool discard_changes, bool delete_branch) {
  // Two archives of one session, or an archive racing with an agent start,
  // are taken one after the other.
  auto lock = core_->procs().session_lock(session_id);
  auto guard = co_await lock->lock();

  auto loaded = core_->load(session_id);
  if (!loaded) co_return std::move(loaded).error();
  SessionRow row = std::move(*loaded);

  // The folder is not this session's when another live session's row names
  // it (older versions could give two sessions one folder): then it is
  // neither checked nor, later, torn down or removed.
  const fs::path worktree = row.session.worktree_path;
  bool own_folder = worktree_exists(worktree);
  if (own_folder) {
    auto other = worktree_of_another(row);
    if (!other) co_return std::move(other).error();
    own_folder = !*other;
  }
  // An archived session is done with, unless its clean-up left its
  // worktree behind: then this call tries the clean-up again.
  const bool again = row.session.status == types::SessionStatus::archived;
  if (again && !own_folder) co_return ok();

  // Uncommitted work is never thrown away without consent, and a worktree
  // whose state git cannot tell counts as possibly dirty.
  if (!discard_changes && own_folder) {
    const WorktreeState state = co_await worktree_state(core_->git_program(), worktree);
    if (state.kind == WorktreeState::Dirty) {
      co_return conflict("The worktree has uncommitted changes. Commit them, or confirm discarding them.");
    }
    if (state.kind == WorktreeState::Unknown) {
      co_return conflict("Can't tell whether the worktree has uncommitted changes (" + state.error->message() +
                         "). Commit them, or confirm discarding them.");
    }
  }

  if (!again) {
    for (const auto& proc : core_->procs().take(session_id).procs) proc->kill();
    if (auto done = core_->store().mark_archived(session_id, now_ms()); !done) co_return std::move(done).error();

    // Both flags: a clean-up cut short (the core killed) is done again at
    // the next start as this call asked, the consent to discard included.
    core_->record_event(session_id, "archived",
                        boost::json::object{{"delete_branch", delete_branch}, {"discard_changes", discard_changes}});
    core_->publish(session_id);
    if (row.session.team_id) archive_team_row(*row.session.team_id);
    if (archived_) archived_(session_id);
    row.session.status = types::SessionStatus::archived;
  }

  // One clean-up of a session at a time: a repeated call while one runs
  // leaves the work to it.
  if (!core_->procs().begin_cleanup(session_id)) co_return ok();
  auto self = shared_from_this();
  spawn_detached(core_->tasks(), self, archive_cleanup(std::move(row), discard_changes, delete_branch), "archive cleanup");
  co_return ok();
}

Result<bool> Archiver::worktree_of_another(const SessionRow& row) {
  return core_->store().worktree_claimed(row.session.worktree_path, row.session.id);
}

void Archiver::archive_team_row(std::string_view team_id) {
  core_->store().archive_team_if_done(team_id, now_ms());
}

awaitable<void> Archiver::archive_cleanup(SessionRow row, bool discard_changes, bool delete_branch) {
  const std::string id = row.session.id;
  // However this task ends (even cut short), a later archive call may try
  // again.
  struct Finished {
    ProcessTable& procs;
    std::string id;
    ~Finished() { procs.end_cleanup(id); }
  } finished{core_->procs(), id};

  auto removed = co_await remove_archived_work(row, discard_changes, delete_branch);
  if (!removed) {
    log::warn(kTarget, "archive cleanup failed", {{"session", id}, {"error", log::long_form(removed.error())}});
  }

  // The leases go whatever happened to the folder: an archived session
  // runs nothing, and held ports only narrow the range for every other.
  if (auto released = ports::release(core_->db(), id); !released) {
    log::warn(kTarget, "archive cleanup failed", {{"session", id}, {"error", log::long_form(released.error())}});
  }

  // The entry may hold the teardown script's process; it has ended or
  // been stopped.
  const bool dropped = core_->procs().erase(id);
  // The archived record no longer lists those processes.
  if (dropped) core_->publish(id);
}

awaitable<Result<void>> Archiver::remove_archived_work(const SessionRow& row, bool discard_changes,
                                                       bool delete_branch) {
  const std::string& id = row.session.id;
  const fs::path worktree = row.session.worktree_path;
  const git::Git repo(core_->git_program(), row.root_path);
  const auto registry = core_->worktrees_lock(row.root_path);

  auto other = worktree_of_another(row);
  if (!other) co_return std::move(other).error();
  if (!worktree_exists(worktree)) {
    // Removed by hand: only git's registration of it is left.
    std::vector<std::string> prune{"worktree", "prune"};
    auto held = co_await registry->lock();
    (void)co_await repo.run(std::move(prune));
  } else if (!*other) {
    // (A folder another live session's row names is that session's work:
    // neither torn down nor removed here.)
    // Teardown, bounded in time; a script that overruns is stopped so it
    // cannot keep working in a folder that is about to be removed.
    const config::RepoConfig cfg = core_->configs().trusted_config(row.session.project_id, row.root_path);
    if (cfg.teardown.script && !is_blank(*cfg.teardown.script)) {
      auto run = std::make_shared<TeardownRun>();
      auto task = [](std::shared_ptr<Setup> setup, std::shared_ptr<TeardownRun> run, SessionRow row,
                     std::string script, std::optional<std::vector<std::string>> shell) -> awaitable<void> {
        auto code = co_await setup->run_script(row, "teardown", std::move(script), std::move(shell));
        {
          std::lock_guard lock(run->mu);
          run->result = std::move(code);
        }
        run->done.notify_one();
      };
      spawn_detached(core_->tasks(), setup_, task(setup_, run, row, *cfg.teardown.script, cfg.teardown.shell), "teardown");

      using namespace runtime::operators;
      const auto finished = co_await (run->done.notified() || runtime::sleep_for(teardown_limit_));
      if (finished.index() == 0) {
        std::optional<Result<int>> result;
        {
          std::lock_guard lock(run->mu);
          result = std::move(run->result);
        }
        if (result && *result) {
          core_->record_event(id, "teardown", boost::json::object{{"exit_code", **result}});
        } else if (result) {
          log::warn(kTarget, "teardown failed", {{"session", id}, {"error", log::long_form(result->error())}});
        }
      } else {
        log::warn(kTarget, "teardown timed out");
        // TERM now, KILL a few seconds later; wait (boundedly) for the end.
        for (const auto& p : core_->procs().of_kind(id, "teardown")) {
          if (!p->exit_code()) p->kill();
        }
        (void)co_await (run->done.notified() || runtime::sleep_for(std::chrono::seconds(10)));
      }
    }

    // A plain removal refuses every worktree with a populated submodule,
    // clean or not. Whether the user's work is safe is decided by asking
    // git right before the removal (the teardown may have left files): a
    // worktree found clean, or one whose changes the user agreed to
    // discard, is removed by force; any other removal is left to git's
    // own refusal.
    bool force = discard_changes;
    if (!force) force = (co_await worktree_state(core_->git_program(), worktree)).kind == WorktreeState::Clean;
    std::vector<std::string> remove{"worktree", "remove"};
    if (force) remove.emplace_back("--force");
    remove.push_back(lossy_utf8(worktree.string()));
    auto held = co_await registry->lock();
    auto removed = co_await repo.run(std::move(remove));
    if (!removed) {
      if (worktree_exists(worktree)) co_return std::move(removed).error();
      std::vector<std::string> prune{"worktree", "prune"};
      auto pruned = co_await repo.run(std::move(prune));
      if (!pruned) co_return std::move(pruned).error();
    }
  }

  if (delete_branch) {
    // Checked and deleted under the naming lock, so that no new session can
    // take the name in between; a branch another live session's row names
    // is that session's, and one that never came to be needs no deleting.
    auto naming = co_await core_->names_lock().lock();
    Result<bool> claimed = core_->store().branch_claimed(row.session.project_id, row.session.branch, id);
    if (!claimed) co_return std::move(claimed).error();
    if (!*claimed && co_await repo.branch_exists(row.session.branch)) {
      std::vector<std::string> args{"branch", "-D", "--end-of-options", row.session.branch};
      auto held = co_await registry->lock();
      auto deleted = co_await repo.run(std::move(args));
      if (!deleted) co_return std::move(deleted).error();
    }
  }

  // Checkpoint refs; a failure here leaves them and goes on.
  std::vector<std::string> list{"for-each-ref", "--format=%(refname)", "refs/kelvo/checkpoints/" + id};
  if (auto refs = co_await repo.run(std::move(list))) {
    std::string_view text = refs->out;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      std::vector<std::string> del{"update-ref", "-d", std::string(line)};
      if (!co_await repo.run(std::move(del))) break;
    }
  }
  co_await repo.remove_empty_ref_folders("refs/kelvo/checkpoints");
  co_return ok();
}

}  // namespace kelvo::lifecycle
