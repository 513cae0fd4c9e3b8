// Projects: registering a repository, listing, fetching, changing and
// removing it. A project's record carries what one reading of its
// kelvo.toml says (diagnostics, presence, trust state).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/project.h"
#include "base/result.h"
#include "core/configs/project_row.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::lifecycle {
class Archiver;
}

namespace kelvo::projects {

using boost::asio::awaitable;
using configs::ProjectRow;

// Refuses a project at `folder` that is Kelvo's data folder `data_dir`,
// lies inside it or holds it: the data folder holds the master token, the
// database, the account's secret and every session's worktree, which a
// project holding it would commit (with `init`) and hand to each of its
// sessions' worktrees, and a project inside it would mix the user's work
// with the core's own files. Folders are compared by device and inode along
// their real paths, so no link, ".." or second mount of a folder (a bind
// mount) hides either; a folder still to be made counts where it would be.
// A folder that cannot be resolved passes, left to the later steps, which
// say why. Blocking (a few file-system look-ups).
Result<void> apart_from_data(const std::filesystem::path& folder, const std::filesystem::path& data_dir);
// Refuses to make a repository (`init`) of the user's home folder `home`
// or of a folder holding it, compared as `apart_from_data` compares: its
// first commit would take every file in it, keys and tokens among them.
// Fails with "{folder} is your home folder and holds your secrets; register
// a folder in it instead" or "{folder} holds your home folder {home} and
// its secrets; register a folder that doesn't" (Invalid). Blocking.
Result<void> init_apart_from_home(const std::filesystem::path& folder, const std::filesystem::path& home);
// Refuses to make a repository of a hidden folder of the home folder `home`
// (its entries whose names start with ".", such as `.ssh`, `.gnupg` or
// `.config`) or of any folder inside one: they hold keys, tokens and the
// settings of the user's programs. Folders are compared by device and
// inode, so a hidden folder counts however it is reached: by a path, by a
// link (an entry that is a link counts as the folder it leads to, unless
// that holds the home folder), or through a second mount of it or of the
// home folder.
// Fails with "{folder} is a hidden folder of your home folder and may hold
// your secrets; register another folder instead" or "{folder} is in
// {hidden folder}, a hidden folder of your home folder that may hold your
// secrets; register another folder instead", naming the home folder's
// entry (Invalid). Blocking (a listing of the home folder).
Result<void> init_apart_from_hidden_home(const std::filesystem::path& folder, const std::filesystem::path& home);

class Projects {
 public:
  Projects(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<lifecycle::Archiver> archiver)
      : core_(std::move(core)), archiver_(std::move(archiver)) {}

  awaitable<Result<types::Project>> add_project(std::string path, std::string owner, bool init);
  Result<std::vector<types::Project>> projects();
  Result<types::Project> project(std::string_view id);
  // A new default base branch must name a commit of the project's
  // repository: every session start that names no base takes it.
  awaitable<Result<types::Project>> update_project(std::string id, types::UpdateProject update);
  // Takes the project off the list; its live sessions are archived when
  // asked for, else it is refused while it has any.
  awaitable<Result<void>> remove_project(std::string project_id, bool archive_sessions, bool discard_changes);

 private:
  // The API record of a stored project, with what one reading of its
  // kelvo.toml says.
  types::Project project_of(ProjectRow row);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<lifecycle::Archiver> archiver_;
};

}  // namespace kelvo::projects
