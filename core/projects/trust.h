// Configuration trust: the review of a project's configured commands and
// their approval. What the core may run is decided by
// `configs::ProjectConfigs`; this is where the user sees and approves it.
#pragma once

#include <memory>
#include <string_view>

#include "api-types/project.h"
#include "api-types/trust.h"
#include "base/result.h"
#include "core/configs/trust/review.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::projects {

class Projects;

class Trust {
 public:
  Trust(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<Projects> projects)
      : core_(std::move(core)), projects_(std::move(projects)) {}

  // Approves the commands of the reading whose fingerprint the user
  // reviewed; "kelvo.toml changed since you reviewed it; review it again"
  // when the file changed since.
  Result<types::Project> approve_config(std::string_view project_id, std::string_view fingerprint);
  Result<types::ConfigTrust> config_trust(std::string_view project_id);
  // Tells clients that the project's configuration changed: the project
  // list and every live session of it.
  void publish_config_change(std::string_view project_id);

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<Projects> projects_;
};

}  // namespace kelvo::projects
