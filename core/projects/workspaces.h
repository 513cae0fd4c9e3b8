// Workspaces: projects for work that is not code, made as a new folder with
// a first kelvo.toml and README.md, committed once and registered.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api-types/project.h"
#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::projects {

using boost::asio::awaitable;
class Projects;

class Workspaces {
 public:
  Workspaces(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<Projects> projects)
      : core_(std::move(core)), projects_(std::move(projects)) {}

  awaitable<Result<types::Project>> create_workspace(types::CreateWorkspace request, std::string owner);

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<Projects> projects_;
};

}  // namespace kelvo::projects
