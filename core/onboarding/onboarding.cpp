/*
 * Answers the onboarding requests: proposing and saving a project's kelvo.toml, finding
 * repositories, picking a folder, and opening a session's worktree on the desktop. Scans and
 * configuration file access go to the blocking pool, while programs are run or started through the
 * process layer. A configuration reaches disk only through save_config; suggest_config and
 * propose_config just return text. A save follows a fixed order: validate, write under the
 * project's lock, record the approval, rename the project, then publish the change.
 */
#include "core/onboarding/onboarding.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <type_traits>

#include "base/path_within.h"
#include "base/unicode.h"
#include "config/load_repo.h"
#include "config/repo_schema.h"
#include "config/write_repo_file.h"
#include "core/adapters/which.h"
#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/configs/project_configs.h"
#include "core/git/git.h"
#include "core/log/log.h"
#include "core/onboarding/config_edit.h"
#include "core/onboarding/desktop.h"
#include "core/onboarding/detect.h"
#include "core/onboarding/discover.h"
#include "core/projects/projects.h"
#include "core/projects/trust.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/expand_home.h"
#include "core/settings/settings_service.h"
#include "core/usage/usage.h"
#include "json/codec.h"

namespace kelvo::onboarding {

namespace fs = std::filesystem;

namespace {

// Runs a scan on the blocking pool; a job that ends abnormally is an error
// with its text.
template <class F>
awaitable<Result<std::invoke_result_t<F&>>> scan(F& job, std::string_view what) {
  // `job` is taken by reference and has to stay alive until the scan is done; callers keep it in
  // their own coroutine frame and await the scan there.
  std::string failure;
  try {
    co_return co_await runtime::spawn_blocking(job);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = std::string(what) + " ended abnormally";
  }
  co_return Error::invalid(std::move(failure));
}

// Steps of a save that touch the file, under the project's lock and on the
// blocking pool: the comparison with `base`, the check for an existing
// file and the write.
Result<void> compare_and_write(const fs::path& root, const types::SaveConfig& body) {
  // `base` is the text the edit started from. If two saves start from the same text, the second
  // finds the first one's result here and gets a conflict instead of overwriting it.
  if (body.base) {
    auto current = config_edit::read_config(root);
    if (!current) return std::move(current).error();
    if (*current != *body.base) {
      return sessions::conflict("kelvo.toml changed since this edit was made; ask for the change again");
    }
  }
  auto where = config::locate_repo_file(root, "kelvo.toml");
  if (!where) return std::move(where).error();
  struct stat st {};
  // lstat does not follow links, so a kelvo.toml that is a dangling link still counts as present.
  const bool present = ::lstat((where->root / "kelvo.toml").c_str(), &st) == 0;
  // A matching `base` is not enough to replace a file; `overwrite` must be set as well.
  if (present && !body.overwrite) return sessions::conflict("kelvo.toml already exists");

  auto written = config::write_repo_file(where->root, where->relative, body.toml, 0644);
  if (!written) {
    // The user's own checkout refused the write: theirs to see, as it is.
    if (written.error().is_internal()) return Error::invalid(written.error().message());
    return std::move(written).error();
  }
  return ok();
}

}  // namespace

// The members of `deps` are used without a check in the methods below, so those must be set.
// tasks_ holds the waits for programs started by start_detached.
Onboarding::Onboarding(runtime::Runtime& rt, Deps deps) : rt_(rt), deps_(std::move(deps)), tasks_(rt) {}

awaitable<Result<types::ConfigSuggestion>> Onboarding::suggest_config(std::string project_id) {
  auto row = deps_.core->configs().project_row(project_id);
  if (!row) co_return std::move(row).error();
  // The job owns a copy of the path, so the pool thread does not touch `row`.
  auto job = [root = fs::path(row->root_path)] { return detect::suggest(root); };
  co_return co_await scan(job, "the stack detection");
}

awaitable<Result<std::vector<types::RepoSuggestion>>> Onboarding::repo_suggestions(
    std::optional<std::uint64_t> limit) {
  auto listed = deps_.projects->projects();
  if (!listed) co_return std::move(listed).error();
  std::set<std::string, std::less<>> registered;
  for (const auto& p : *listed) registered.insert(p.root_path);
  const std::optional<fs::path> home = sessions::home_dir();
  // Without a home folder there is nowhere to search; that is an empty answer, not an error.
  if (!home) co_return std::vector<types::RepoSuggestion>{};
  // The minimum is taken in 64 bits before narrowing, so a huge number cannot wrap: 500 becomes
  // 50, no limit becomes 12, and 0 stays 0 and gives an empty list.
  const std::size_t count =
      limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, discover::kMaxLimit)) : discover::kDefaultLimit;
  auto job = [home = *home, registered = std::move(registered), excluded = deps_.core->data_dir(), count] {
    return discover::suggest_repos(home, registered, excluded, count);
  };
  co_return co_await scan(job, "the repository discovery");
}

awaitable<Result<types::PickedFolder>> Onboarding::pick_folder() {
  auto cmd = desktop::chooser_command();
  if (!cmd) co_return Error::invalid(std::string(desktop::kNoChooser));
  // Copied for the log line below, because the command itself is moved into the run.
  const std::string program = cmd->program;
  auto out = co_await process::run(std::move(*cmd));
  if (!out) co_return Error::invalid(out.error().message());
  // Any unsuccessful exit is treated as a cancel and answered with an empty PickedFolder. The
  // chooser's error output goes only to the debug log.
  if (!out->success()) {
    log::debug(log::kCore, "folder chooser cancelled",
               {{"program", program}, {"stderr", trim_white_space(lossy_utf8(out->err))}});
    co_return types::PickedFolder{};
  }
  auto path = desktop::chosen_folder(lossy_utf8(out->out));
  if (!path) co_return types::PickedFolder{};
  const git::Git git(deps_.core->git_program(), sessions::expand_home(*path));
  auto repo = co_await git.common_dir();
  // A folder outside any repository is still a valid pick: a failed git call only sets the flag to
  // false.
  co_return types::PickedFolder{std::move(*path), repo.has_value()};
}

Result<void> Onboarding::start_detached(const process::Command& cmd) {
  auto child = process::Child::spawn(cmd, rt_.io().get_executor());
  if (!child) return Error::invalid(child.error().message());
  // Shared between the waiting task and this function, so the child can still be disowned below
  // after `reap` has been moved away.
  auto held = std::make_shared<process::Child>(std::move(*child));
  auto reap = [held]() -> awaitable<void> {
    try {
      // Waiting collects the exit status so that no zombie process remains. The status is not
      // examined: success of this function means only that the program started.
      co_await held->wait();
    } catch (...) {
      // The core stops waiting; the program stays the user's.
      held->disown();
      // Rethrown so that the task itself still ends as cancelled or failed.
      throw;
    }
  };
  // If no task could be started, nobody will wait for the child, so it is given up at once; the
  // program has started and the answer is still ok.
  if (!tasks_.spawn(std::move(reap), "desktop program")) held->disown();
  return ok();
}

awaitable<Result<types::OpenResult>> Onboarding::open_in(std::string session_id, std::string target) {
  // What is opened is the session's worktree, gone once it is archived.
  auto row = deps_.core->load_live(session_id);
  if (!row) co_return std::move(row).error();
  const fs::path folder = row->session.worktree_path;
  if (target == "editor") {
    // The setting is read on each request, so a changed editor applies to the next open.
    for (const desktop::Editor& editor : desktop::editor_order(deps_.settings->settings().editor)) {
      const auto program = adapters::which(editor.program);
      if (!program) continue;
      auto started = start_detached(desktop::detached_command(*program, folder));
      // Only a program missing from the PATH moves on to the next editor. One that is found but
      // fails to start ends the request with its error.
      if (!started) co_return std::move(started).error();
      co_return types::OpenResult{std::string(editor.name)};
    }
    co_return Error::invalid(std::string(desktop::kNoEditor));
  }
  if (target == "folder") {
    const auto opener = adapters::which("xdg-open");
    if (!opener) co_return Error::invalid(std::string(desktop::kNoOpener));
    auto started = start_detached(desktop::detached_command(*opener, folder));
    if (!started) co_return std::move(started).error();
    co_return types::OpenResult{"file manager"};
  }
  co_return Error::invalid("unknown target " + target);
}

awaitable<Result<types::Project>> Onboarding::save_config(std::string project_id, types::SaveConfig body) {
  auto row = deps_.core->configs().project_row(project_id);
  if (!row) co_return std::move(row).error();
  // Checked before the lock is taken, so text that doesn't fit the schema never reaches the disk.
  // Only the first problem is reported, with its line when known.
  const auto diagnostics = config::validate_repo(body.toml);
  if (!diagnostics.empty()) {
    const config::Diagnostic& first = diagnostics.front();
    std::string message = "kelvo.toml doesn't match the schema: " + first.message;
    if (first.line) message += " (line " + std::to_string(*first.line) + ")";
    co_return Error::invalid(std::move(message));
  }
  const std::optional<std::string> name = config::parse_repo(body.toml).config.project.name;

  {
    auto lock = deps_.board->roster_lock(project_id);
    // Held across the comparison and the write, so that another save of the same project cannot
    // come between them. `lock` is declared first and so outlives the guard; both end with this
    // block.
    const runtime::AsyncMutex::Guard held = co_await lock->lock();
    // `body` is captured by reference, which works because this coroutine keeps it alive while it
    // awaits the job.
    auto job = [root = fs::path(row->root_path), &body] { return compare_and_write(root, body); };
    auto written = co_await runtime::spawn_blocking(job);
    if (!written) co_return std::move(written).error();
  }

  // Each step below stands alone: a failure leaves the file written and
  // counted but not approved, which the next review shows.
  usage::bump(deps_.core->db(), "toml_edit");
  if (auto approved = deps_.core->configs().record_approval(project_id, row->root_path); !approved) {
    co_return std::move(approved).error();
  }
  // A missing or blank name leaves the stored one alone; otherwise the surrounding white space is
  // trimmed, so " Shop " is stored as "Shop".
  if (name && !is_blank(*name)) {
    // The connection is held only inside this block and released before the change is published
    // and the project is read back.
    auto conn = deps_.core->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto done = conn->execute("UPDATE project SET name = ?1 WHERE id = ?2",
                              {db::Value(trim_white_space(*name)), db::Value(project_id)});
    if (!done) co_return std::move(done).error();
  }
  deps_.trust->publish_config_change(project_id);
  // Read last, after the name update above.
  co_return deps_.projects->project(project_id);
}

awaitable<Result<types::ConfigProposal>> Onboarding::propose_config(std::string project_id, std::string request) {
  auto row = deps_.core->configs().project_row(project_id);
  if (!row) co_return std::move(row).error();
  // The blank check is done on the cleaned request, so one with nothing left after cleaning is
  // refused before any file is read.
  const std::string wanted = config_edit::clean_request(request);
  if (is_blank(wanted)) co_return Error::invalid("describe the change you want");
  auto read = [root = fs::path(row->root_path)] { return config_edit::read_config(root); };
  auto current = co_await runtime::spawn_blocking(read);
  if (!current) co_return std::move(current).error();

  const std::string prompt = config_edit::ask(*current, wanted, json::to_string(config::repo_schema()));
  std::string next = prompt;
  std::optional<types::ConfigProposal> held;
  // At most two asks: the first and one retry. A failed ask ends the request at once, even when an
  // earlier proposal is held.
  for (int run = 0; run < 2; ++run) {
    fs::path dir = row->root_path;
    std::string text = next;
    auto reply = co_await deps_.chat->ask_claude(std::move(dir), std::move(text));
    if (!reply) co_return std::move(reply).error();
    auto proposed = config_edit::extract_toml(*reply);
    if (!proposed) {
      // Each retry is built from the original prompt, not from the last one, so corrections do not
      // pile up.
      next = config_edit::retry_without_block(prompt);
      continue;
    }
    const auto diagnostics = config::validate_repo(*proposed);
    // Kept even when invalid. If the first reply has schema errors and the second holds no TOML
    // block, the first proposal is returned together with its diagnostics.
    held = types::config_proposal(*current, *proposed, config_edit::extract_summary(*reply),
                                  config_edit::api_diagnostics(diagnostics));
    if (held->valid) break;
    next = config_edit::retry_invalid(prompt, *proposed, diagnostics);
  }
  // Reached without a proposal only when neither reply had a block that could be extracted.
  if (!held) co_return Error::invalid("Claude didn't propose a kelvo.toml; try describing the change differently");
  co_return std::move(*held);
}

}  // namespace kelvo::onboarding
