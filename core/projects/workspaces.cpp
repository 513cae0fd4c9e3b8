/*
 * Creates a workspace on disk and hands it to project registration. The request is checked first,
 * and only then are the folder, its two files and the first commit made, so a refused name, team
 * or location leaves nothing behind. Registration comes last because it takes the finished
 * repository, and its result is the caller's answer.
 */
#include "core/projects/workspaces.h"

#include <system_error>

#include "base/path_text.h"
#include "base/unicode.h"
#include "core/git/git.h"
#include "core/paths/whole_file.h"
#include "core/sessions/committer.h"
#include "core/sessions/errors.h"
#include "core/configs/project_configs.h"
#include "core/projects/projects.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/expand_home.h"
#include "core/projects/workspace/workspace_files.h"

namespace kelvo::projects {

using namespace sessions;

namespace fs = std::filesystem;

namespace {

// The ids of the ready-made team templates a workspace may name.
constexpr std::string_view kTeamTemplateIds[] = {
    "feature-squad", "full-stack", "bug-hunt",   "review-panel", "test-backfill", "upgrade-crew",
    "campaign",      "content-studio", "launch-kit", "outreach",     "proposal",      "research-desk",
};

}  // namespace

awaitable<Result<types::Project>> Workspaces::create_workspace(types::CreateWorkspace request, std::string owner) {
  if (request.parent) {
    if (auto text = check_path_text(*request.parent); !text) co_return std::move(text).error();
  }
  // The trimmed name goes into both files as typed; only the folder gets the reduced form, so "Q3
  // Plan" lives in "q3-plan".
  const std::string name(trim_white_space(request.name));
  if (name.empty()) co_return Error::invalid("give the workspace a name");
  const std::string folder_name = workspace_folder_name(name);
  if (folder_name.empty()) co_return Error::invalid("use letters or digits in the name");

  // A parent given as blank is kept blank: the folder is then relative.
  const fs::path parent = expand_home(request.parent ? trim_white_space(*request.parent) : "~/Kelvo");
  const fs::path folder = parent / folder_name;
  // Before anything is made or committed there: registration would refuse
  // it only once the folder, its files and its first commit exist.
  if (auto apart = apart_from_data(folder, core_->data_dir()); !apart) co_return std::move(apart).error();

  std::error_code ec;
  if (fs::exists(folder, ec)) {
    // An existing empty folder is accepted. A path that is a regular file cannot be iterated and
    // ends in the error below.
    fs::directory_iterator it(folder, ec);
    if (ec) co_return Error::invalid(ec.message());
    if (it != fs::directory_iterator()) {
      co_return conflict(folder.string() + " already exists and isn't empty; add it as a project instead");
    }
  }

  // An unknown id is refused here, before it could be written into kelvo.toml.
  if (request.team) {
    bool known = false;
    for (std::string_view id : kTeamTemplateIds) known = known || *request.team == id;
    if (!known) co_return Error::invalid("unknown team template " + *request.team);
  }

  fs::create_directories(folder, ec);
  if (ec) co_return Error::invalid(ec.message()).context("creating " + folder.string());
  if (auto r = paths::write_whole(folder / "kelvo.toml", workspace_kelvo_toml(name, request.team)); !r) {
    co_return std::move(r).error();
  }
  // Forgets any reading cached for this path before the file was written, so that later readers
  // see the new kelvo.toml.
  core_->configs().cache().drop(folder.string());
  if (auto r = paths::write_whole(folder / "README.md", workspace_readme(name)); !r) co_return std::move(r).error();

  const git::Git git(core_->git_program(), folder);
  // The order matters: add needs the repository, and the commit records only what add has staged.
  std::vector<std::vector<std::string>> steps{
      {"init", "-q", "-b", "main"},
      {"add", "-A"},
      as_kelvo(kKelvoCommitterEmail, {"commit", "-q", "-m", "Start the workspace"}),
  };
  // The first failing step ends the request; the folder and files written so far stay on disk.
  for (auto& step : steps) {
    auto done = co_await git.run(std::move(step));
    if (!done) co_return std::move(done).error();
  }

  // The last argument is init, false because the repository was already initialised above.
  co_return co_await projects_->add_project(lossy_utf8(folder.string()), std::move(owner), false);
}

}  // namespace kelvo::projects
