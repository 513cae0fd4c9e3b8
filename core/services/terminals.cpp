#include "core/services/terminals.h"

#include <cstdlib>

#include "base/env.h"
#include "base/shown_to_caller.h"
#include "core/log/log.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/sessions/errors.h"
#include "core/sessions/exit_watch.h"
#include "core/sessions/sessions.h"
#include "core/services/terminal/shell_startup.h"
#include "core/sessions/worktree_state.h"

namespace kelvo::services {

using namespace sessions;

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "kelvo_core::sessions";
}

awaitable<Result<std::string>> Terminals::open_terminal(std::string session_id) {
  // One running terminal per session.
  // An archived session's clean-up removes the worktree: a shell started
  // there now would fail, or run in a folder on its way out.
  auto row = core_->load_live(session_id);
  if (!row) co_return std::move(row).error();
  if (auto running = core_->procs().running(session_id, "terminal")) co_return running->id();

  const fs::path worktree = row->session.worktree_path;
  if (!worktree_exists(worktree)) co_return worktree_missing(row->session.worktree_path);

  pty::PtyCommand command;
  command.program = env_text("SHELL").value_or("/bin/sh");
  command.args = {"-l"};
  command.cwd = worktree;
  command.env = core_->base_env(*row);
  command.env.emplace_back("TERM", "xterm-256color");
  command.cols = 120;
  command.rows = 32;

  // The short prompt is a nicety: without it the shell still starts.
  const std::string shell_name = fs::path(command.program).filename().string();
  if (shell_name == "bash") {
    auto rc = write_bash_startup(core_->state_dir(session_id));
    if (rc) {
      command.args = {"--rcfile", rc->string(), "-i"};
    } else {
      log::debug(kTarget, "short prompt not set up", {{"error", log::long_form(rc.error())}});
    }
  } else if (shell_name == "zsh") {
    auto dir = write_zsh_startup(core_->state_dir(session_id));
    if (dir) {
      command.env.emplace_back("KELVO_USER_ZDOTDIR", user_zdotdir());
      command.env.emplace_back("ZDOTDIR", dir->string());
    } else {
      log::debug(kTarget, "short prompt not set up", {{"error", log::long_form(dir.error())}});
    }
  }

  auto proc = core_->pty().spawn("terminal", command, std::nullopt);
  // The user's own shell that cannot start ($SHELL missing, the worktree
  // gone meanwhile): the caller reads why.
  if (!proc) co_return shown_to_caller(std::move(proc).error());
  if (auto tracked = core_->procs().track(session_id, *proc, false); !tracked) co_return std::move(tracked).error();
  core_->publish(session_id);
  // Its end shows in `processes` too.
  publish_on_exit(core_, session_id, *proc);
  co_return (*proc)->id();
}

}  // namespace kelvo::services
