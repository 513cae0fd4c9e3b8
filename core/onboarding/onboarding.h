// Onboarding: how a repository comes in and how its `kelvo.toml` is made —
// the suggested file of a project, repositories found on disk, the folder
// chooser, opening a session's worktree on the desktop, saving the file and
// an agent's proposed edit of it.
//
// Guarantees:
// - Scans (detection, discovery) and file reads and writes run on the
//   blocking pool; processes are awaited without holding a thread.
// - `save_config` compares with `base`, checks for an existing file and
//   writes under the project's roster lock (the board's, which every other
//   writer of the project's kelvo.toml takes too), so of two saves made
//   from the same base one is written and the other refused (409); never a
//   silently lost edit. The file is written beside itself and renamed into place (a
//   failed write keeps the previous file), keeps its mode (else 0644 under
//   the umask), and a `kelvo.toml` that is a link is written at its target
//   unless that leaves the checkout ("kelvo.toml is a link outside the
//   repository"). Saving counts as the user's approval of its commands.
// - Editors and the file manager are started with the null device as
//   their streams and reaped by a task of this service's group, never left
//   as zombies; they are not stopped when the core stops.
//
// Failures: "project not found"/"session not found" (NotFound), the refusals
// named at each operation (Invalid or Conflict), the system's error when a
// program cannot be started, storage failures (Internal).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/config_edit.h"
#include "api-types/onboarding.h"
#include "api-types/project.h"
#include "base/result.h"
#include "core/process/process.h"
#include "core/runtime/task_group.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::chat {
class Chat;
}
namespace kelvo::settings {
class SettingsService;
}
namespace kelvo::projects {
class Projects;
class Trust;
}  // namespace kelvo::projects
namespace kelvo::board {
class BoardService;
}

namespace kelvo::onboarding {

using boost::asio::awaitable;

class Onboarding {
 public:
  struct Deps {
    std::shared_ptr<sessions::Sessions> core;
    std::shared_ptr<chat::Chat> chat;
    std::shared_ptr<settings::SettingsService> settings;
    std::shared_ptr<projects::Projects> projects;
    std::shared_ptr<projects::Trust> trust;
    std::shared_ptr<board::BoardService> board;  // its roster lock guards kelvo.toml
  };
  Onboarding(runtime::Runtime& rt, Deps deps);

  // The suggested kelvo.toml of the project's main checkout.
  awaitable<Result<types::ConfigSuggestion>> suggest_config(std::string project_id);

  // Repositories under the home folder that are not registered projects,
  // newest first: at most `limit` (12 when none, never more than 50).
  awaitable<Result<std::vector<types::RepoSuggestion>>> repo_suggestions(std::optional<std::uint64_t> limit);

  // Shows the folder chooser and waits for the user, without a time limit.
  // A cancelled chooser gives no path. Fails with "no folder chooser is
  // available (install zenity or kdialog)" when there is none.
  awaitable<Result<types::PickedFolder>> pick_folder();

  // Opens the session's worktree: `target` "editor" or "folder". Fails with
  // "unknown target {}", "no supported editor found (Cursor, VS Code, Zed
  // or Windsurf)", "no file manager opener is available (install
  // xdg-utils)" (Invalid) or the system's error when a program cannot be
  // started.
  awaitable<Result<types::OpenResult>> open_in(std::string session_id, std::string target);

  // Saves the text as the project's kelvo.toml (see above). Refusals:
  // "kelvo.toml doesn't match the schema: {} (line {})", "couldn't read
  // kelvo.toml: {}", "kelvo.toml is a link outside the repository"
  // (Invalid), "kelvo.toml changed since this edit was made; ask for the
  // change again", "kelvo.toml already exists" (Conflict).
  awaitable<Result<types::Project>> save_config(std::string project_id, types::SaveConfig body);

  // Asks Claude Code, at most twice, for the whole file with the change
  // the request describes; nothing is written. Refusals: "describe the
  // change you want", "Claude didn't propose a kelvo.toml; try describing
  // the change differently", and the failures of the one-shot prompt.
  awaitable<Result<types::ConfigProposal>> propose_config(std::string project_id, std::string request);

  // The reaping tasks of started programs: closed, cancelled and awaited
  // in the exit sequence.
  runtime::TaskGroup& tasks() { return tasks_; }

 private:
  // Starts `cmd` and leaves a task of the group to reap it.
  Result<void> start_detached(const process::Command& cmd);

  runtime::Runtime& rt_;
  Deps deps_;
  runtime::TaskGroup tasks_;
};

}  // namespace kelvo::onboarding
