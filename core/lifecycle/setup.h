// Worktree setup and launch: the detached task that turns a stored session
// into a worktree with its copies, its setup script and its agent; and the
// `[setup]`/`[teardown]` scripts run in a pseudo-terminal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "config/repo_config.h"
#include "core/runtime/async_mutex.h"
#include "core/sessions/session_row.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::settings {
class SettingsService;
}
namespace kelvo::services {
class RunServices;
}
namespace kelvo::agent {
class AgentControl;
}

namespace kelvo::lifecycle {

using boost::asio::awaitable;

class Setup {
 public:
  Setup(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<settings::SettingsService> settings,
        std::shared_ptr<services::RunServices> services, std::shared_ptr<agent::AgentControl> agent)
      : core_(std::move(core)),
        settings_(std::move(settings)),
        services_(std::move(services)),
        agent_(std::move(agent)) {}

  // Told of a setup that failed (the agent's start after it included),
  // with the failure's text, before the session shows the failure: the
  // work the session was made for learns first that it never started.
  // Not told of a setup the core's exit cut short.
  using StartFailed = std::function<void(const std::string& session_id, const std::string& error)>;
  // Set once at start-up, before the first session is made.
  void set_start_failed(StartFailed hook) { start_failed_ = std::move(hook); }

  // The detached setup task of a new session of the repository at
  // `repo_root` (its project's main checkout). It first waits for the
  // repository's turn to add a worktree (`Sessions::worktrees_lock`), and
  // only then reads the session and starts the setup itself: a burst of new
  // sessions in one repository queues holding nothing but its tasks. A
  // session archived before its worktree is added gets none; one archived
  // while it was added loses it again, with its branch (`remove_made`).
  awaitable<void> setup_and_launch(std::string session_id, std::filesystem::path repo_root);
  // Runs a `[setup]` or `[teardown]` script in a pseudo-terminal and waits
  // for its exit code. `preface`: what its terminal shows first
  // (`pty::PtyCommand::preface`).
  awaitable<Result<int>> run_script(const sessions::SessionRow& row, std::string kind, std::string script,
                                    std::optional<std::vector<std::string>> shell, std::string preface = {});
  // Runs the `[setup]` script again on request; gives its exit code.
  awaitable<Result<int>> run_setup(std::string session_id);

 private:
  // The setup itself, in the repository's turn (`turn`, held), which
  // `Git::worktree_add` gives back once the worktree is added.
  awaitable<void> launch(std::string session_id, runtime::AsyncMutex::Guard turn);
  // Runs the session's `[setup]` script (`setup.script`, present) and
  // records its `setup` event; gives its exit code. Its output starts with
  // the entries of `setup` that were skipped as no path of the repository
  // (`sessions::skipped_entries_notice`).
  awaitable<Result<int>> run_setup_script(const sessions::SessionRow& row, const config::ScriptSection& setup);
  // Whether the session was archived meanwhile (an unreadable row counts
  // as not).
  bool archived(const std::string& session_id);
  // The session was archived while its worktree was being added, so the
  // archive's clean-up may have found nothing to remove: the worktree goes
  // (by force: nothing ran in it), with git's entry of it, and so does the
  // branch the add made, unless another live session names it. Failures
  // are logged and leave the rest to be tried.
  awaitable<void> remove_made(const sessions::SessionRow& row);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<settings::SettingsService> settings_;
  std::shared_ptr<services::RunServices> services_;
  std::shared_ptr<agent::AgentControl> agent_;
  StartFailed start_failed_;  // set at start-up only
};

}  // namespace kelvo::lifecycle
