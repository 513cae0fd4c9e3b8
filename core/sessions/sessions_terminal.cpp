// A session's shell terminal: the user's login shell in the worktree, with
// the session's environment and a short prompt for bash and zsh.
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/env.h"
#include "core/log/log.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/runtime/runtime.h"
#include "core/sessions/sessions.h"
#include "core/sessions/terminal/shell_startup.h"
#include "core/sessions/worktree_state.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "kelvo_core::sessions";
}

// Gives the id of the session's running terminal when there is one, and otherwise builds a shell
// command, spawns it and records it for the session. A second call while the shell runs therefore
// gets the same id back.
awaitable<Result<std::string>> Sessions::open_terminal(std::string session_id) {
  // One running terminal per session.
  auto row = load(session_id);
  if (!row) co_return std::move(row).error();
  {
    std::lock_guard lock(runtime_mu_);
    if (auto it = runtime_.find(session_id); it != runtime_.end()) {
      // A process with an exit code has ended and is passed over, so closing the shell lets the
      // next call start a fresh one.
      for (const auto& p : it->second.procs) {
        if (p->kind() == "terminal" && !p->exit_code()) co_return p->id();
      }
    }
  }

  const fs::path worktree = row->session.worktree_path;
  if (!worktree_exists(worktree)) {
    co_return Error("the session's worktree is missing (" + row->session.worktree_path + ")");
  }

  pty::PtyCommand command;
  command.program = env_text("SHELL").value_or("/bin/sh");
  // `-l` asks for a login shell. The bash case below replaces these arguments; zsh and any other
  // shell keep them.
  command.args = {"-l"};
  command.cwd = worktree;
  command.env = base_env(*row);
  command.env.emplace_back("TERM", "xterm-256color");
  command.cols = 120;
  command.rows = 32;

  // The short prompt is a nicety: without it the shell still starts.
  const std::string shell_name = fs::path(command.program).filename().string();
  if (shell_name == "bash") {
    auto rc = write_bash_startup(state_dir(session_id));
    if (rc) {
      // A login bash ignores `--rcfile`, so `-l` is replaced here rather than added to.
      command.args = {"--rcfile", rc->string(), "-i"};
    } else {
      log::debug(kTarget, "short prompt not set up", {{"error", log::long_form(rc.error())}});
    }
  } else if (shell_name == "zsh") {
    auto dir = write_zsh_startup(state_dir(session_id));
    if (dir) {
      // zsh looks for its startup files in ZDOTDIR, which now names the written folder. The user's
      // own folder is passed under a second name, since ZDOTDIR no longer gives it.
      command.env.emplace_back("KELVO_USER_ZDOTDIR", user_zdotdir());
      command.env.emplace_back("ZDOTDIR", dir->string());
    } else {
      log::debug(kTarget, "short prompt not set up", {{"error", log::long_form(dir.error())}});
    }
  }

  auto proc = pty_->spawn("terminal", command, std::nullopt);
  if (!proc) co_return std::move(proc).error();
  if (auto tracked = track(session_id, *proc, false); !tracked) co_return std::move(tracked).error();
  publish(session_id);
  // Its end shows in `processes` too.
  const auto ex = co_await boost::asio::this_coro::executor;
  publish_on_exit(runtime::Runtime::of(ex), session_id, *proc);
  co_return (*proc)->id();
}

}  // namespace kelvo::sessions
