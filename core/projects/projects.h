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
#include "core/projects/folders/apart.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::lifecycle {
class Archiver;
}

namespace kelvo::projects {

using boost::asio::awaitable;
using configs::ProjectRow;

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
  // asked for, else it is refused while it has any. not_found("project")
  // for an id that names no project on the list (none, or one removed).
  awaitable<Result<void>> remove_project(std::string project_id, bool archive_sessions, bool discard_changes);

 private:
  // The API record of a stored project, with what one reading of its
  // kelvo.toml says.
  types::Project project_of(ProjectRow row);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<lifecycle::Archiver> archiver_;
};

}  // namespace kelvo::projects
