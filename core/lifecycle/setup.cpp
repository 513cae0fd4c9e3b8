#include "core/lifecycle/setup.h"

#include <malloc.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/git/git.h"
#include "core/log/log.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/runtime/task.h"
#include "core/agent/agent_control.h"
#include "core/configs/project_configs.h"
#include "core/services/run_services.h"
#include "core/sessions/copy_tree.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/settings/settings_service.h"

namespace kelvo::lifecycle {

using namespace sessions;
namespace trust = configs::trust;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions";

bool has_script(const std::optional<std::string>& script) { return script && !is_blank(*script); }

}  // namespace

awaitable<void> Setup::setup_and_launch(std::string session_id, fs::path repo_root) {
  // Awaited in this small frame rather than in `launch`'s, which holds the
  // locals of every step of the setup: a burst of queued sessions would
  // each wait in kilobytes that stayed resident after the burst.
  const auto registry = core_->worktrees_lock(repo_root);
  auto turn = co_await registry->lock();
  co_await launch(std::move(session_id), std::move(turn));
}

bool Setup::archived(const std::string& session_id) {
  auto row = core_->load(session_id);
  return row && row->session.status == types::SessionStatus::archived;
}

awaitable<void> Setup::remove_made(const SessionRow& row) {
  const std::string& id = row.session.id;
  const git::Git repo(core_->git_program(), row.root_path);
  const auto registry = core_->worktrees_lock(row.root_path);
  {
    std::vector<std::string> remove{"worktree", "remove", "--force", lossy_utf8(row.session.worktree_path)};
    auto held = co_await registry->lock();
    // Already removed by the archive's clean-up: only a stale entry may be
    // left, which the prune takes.
    (void)co_await repo.run(std::move(remove));
    std::vector<std::string> prune{"worktree", "prune"};
    if (auto pruned = co_await repo.run(std::move(prune)); !pruned) {
      log::warn(kTarget, "archive cleanup failed", {{"session", id}, {"error", log::long_form(pruned.error())}});
    }
  }
  // Under the naming lock, as the archive deletes a branch: no new session
  // takes the name in between.
  auto naming = co_await core_->names_lock().lock();
  Result<bool> claimed = core_->store().branch_claimed(row.session.project_id, row.session.branch, id);
  if (!claimed || *claimed || !co_await repo.branch_exists(row.session.branch)) co_return;
  std::vector<std::string> del{"branch", "-D", "--end-of-options", row.session.branch};
  auto held = co_await registry->lock();
  if (auto deleted = co_await repo.run(std::move(del)); !deleted) {
    log::warn(kTarget, "archive cleanup failed", {{"session", id}, {"error", log::long_form(deleted.error())}});
  }
}

awaitable<void> Setup::launch(std::string session_id, runtime::AsyncMutex::Guard turn) {
  auto failed = [&](const Error& error) {
    const std::string text = error.message();
    // A setup cut short by the core's exit (its script killed, or the agent
    // refused) is no failure of the session: left `setting_up`, it is
    // recovered at the next start.
    if (core_->procs().shutting_down()) {
      log::info(kTarget, "session setup stopped by shutdown", {{"session", session_id}, {"error", text}});
      return;
    }
    log::warn(kTarget, "session setup failed", {{"session", session_id}, {"error", text}});
    // Before the failure shows: a restart in between finds the session
    // still setting up, which recovery settles, never a card left on a
    // failed session.
    if (start_failed_) start_failed_(session_id, text);
    core_->report(session_id, Signal::SetupFailed, text);
    core_->attention(session_id, types::AttentionKind::error, text);
  };

  auto loaded = core_->load(session_id);
  if (!loaded) co_return failed(loaded.error());
  const SessionRow row = std::move(*loaded);
  const fs::path main_checkout = row.root_path;
  const fs::path worktree = row.session.worktree_path;

  // (Lambdas are named before a co_await: GCC 12 destroys a closure
  // temporary in a co_await operand twice.)
  const fs::path parent = worktree.parent_path();
  auto make_parent = [&parent]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(parent, ec);
    return ec;
  };
  const std::error_code made = co_await runtime::spawn_blocking(make_parent);
  if (made) co_return failed(Error(made.message()).context("creating " + worktree.parent_path().string()));

  const git::Git git(core_->git_program(), main_checkout);
  // Archived while it waited for the repository's turn: nothing is made.
  if (archived(session_id)) co_return;
  auto added = co_await git.worktree_add(row.session.branch, worktree, base_revision(row), std::move(turn));
  if (!added) co_return failed(added.error());
  // Archived while git made it: the archive's clean-up may have looked
  // before there was anything to remove.
  if (archived(session_id)) co_return co_await remove_made(row);

  // While the commands await approval the effective configuration has
  // none of them, so the steps below find nothing to do. One reading of
  // kelvo.toml gives both the configuration and its trust state.
  auto [as_loaded, state] = core_->configs().trust_state(row.session.project_id, row.root_path);
  const config::RepoConfig cfg = core_->session_config(row, trust::trusted_view(std::move(as_loaded), state));
  if (state == trust::TrustState::NeedsApproval) {
    core_->record_event(session_id, "setup_needs_approval", boost::json::object());
  }

  // File work stays off the runtime's threads, one entry after another.
  for (const std::string& entry : cfg.setup.copy) {
    auto copy = [&] { copy_into(main_checkout, worktree, entry); };
    co_await runtime::spawn_blocking(copy);
  }
  for (const std::string& entry : cfg.setup.symlink) {
    auto link = [&] { link_into(main_checkout, worktree, entry); };
    co_await runtime::spawn_blocking(link);
  }

  // Team sessions leave their setup to whoever runs it later.
  if (has_script(cfg.setup.script) && !row.session.team_id) {
    auto code = co_await run_setup_script(row, cfg.setup);
    if (!code) co_return failed(code.error());
    if (*code != 0) {
      co_return failed(Error::invalid("Setup script failed (exit code " + std::to_string(*code) +
                                      "). See the setup log; fix kelvo.toml or resume to start the agent anyway."));
    }
  }

  if (settings_->settings().auto_start_services) {
    for (const auto& entry : cfg.run) {
      auto started = co_await services_->start_service(session_id, entry.first);
      if (!started) {
        log::warn(kTarget, "auto-start failed",
                  {{"session", session_id}, {"service", entry.first}, {"error", started.error().message()}});
      }
    }
  }

  auto agent = co_await agent_->start_agent(session_id, false);
  if (!agent) co_return failed(agent.error());

  // Setting a session up frees far more than it keeps (git's output, the
  // configuration, the spawn's arguments), on whichever threads ran it; the
  // pages that leaves free in the heap are handed back once the agent runs,
  // off the runtime's threads, rather than held for as long as the core.
  auto trim = [] { ::malloc_trim(0); };
  co_await runtime::spawn_blocking(trim);
}

awaitable<Result<int>> Setup::run_script(const SessionRow& row, std::string kind, std::string script,
                                            std::optional<std::vector<std::string>> shell, std::string preface) {
  const std::string session_id = row.session.id;
  const pty::ShellCommand sh = pty::shell_command(script, shell);
  pty::PtyCommand cmd;
  cmd.program = sh.program;
  cmd.args = sh.args;
  cmd.cwd = row.session.worktree_path;
  cmd.env = core_->base_env(row);
  cmd.cols = 120;
  cmd.rows = 32;
  cmd.preface = std::move(preface);
  const fs::path dir = core_->state_dir(session_id);
  auto proc = core_->pty().spawn(kind, cmd, dir / (kind + ".log"));
  if (!proc) co_return std::move(proc).error();
  std::shared_ptr<pty::Proc> p = std::move(*proc);
  if (auto tracked = core_->procs().track(session_id, p, false); !tracked) co_return std::move(tracked).error();
  core_->publish(session_id);

  const int code = co_await p->wait();
  if (kind == "setup") {
    auto write_exit = [&] {
      std::ofstream out(dir / "setup.exit", std::ios::binary | std::ios::trunc);
      out << code;
    };
    co_await runtime::spawn_blocking(write_exit);
  }
  core_->publish(session_id);
  co_return code;
}

awaitable<Result<int>> Setup::run_setup(std::string session_id) {
  // The script runs in the worktree, which an archived session lacks.
  auto loaded = core_->load_live(session_id);
  if (!loaded) co_return std::move(loaded).error();
  const config::RepoConfig cfg = core_->session_config(*loaded);
  if (!has_script(cfg.setup.script)) {
    if (core_->configs().trust_state(loaded->session.project_id, loaded->root_path).second ==
        trust::TrustState::NeedsApproval) {
      co_return commands_need_approval();
    }
    co_return Error::invalid("this project has no [setup] script in kelvo.toml");
  }
  if (core_->view_of(*loaded, &cfg).setup_status == types::SetupStatus::running) {
    co_return conflict("setup is already running");
  }
  co_return co_await run_setup_script(*loaded, cfg.setup);
}

awaitable<Result<int>> Setup::run_setup_script(const SessionRow& row, const config::ScriptSection& setup) {
  // The entries the setup skipped as no path of the repository are told
  // where the user reads how it went, ahead of what the script prints.
  std::string skipped = skipped_entries_notice(setup.copy, setup.symlink);
  auto code = co_await run_script(row, "setup", *setup.script, setup.shell, std::move(skipped));
  if (!code) co_return std::move(code).error();
  boost::json::object payload;
  payload["exit_code"] = *code;
  core_->record_event(row.session.id, "setup", payload);
  co_return *code;
}

}  // namespace kelvo::lifecycle
