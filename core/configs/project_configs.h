// A project's stored row and its repository configuration as the core may
// use it: read from `kelvo.toml` with its trust state, the commands in it
// kept out until the user approved them.
//
// Every service that needs a project's configuration asks here, so that
// nothing runs a command nobody approved.
//
// Failures: `project_row` gives `not_found("project")` for an unknown or
// removed project and the database's failure otherwise.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "config/repo_config.h"
#include "core/configs/trust/approval.h"
#include "core/configs/trust/state.h"
#include "core/configs/project_row.h"
#include "core/db/db.h"

namespace kelvo::configs {

class ProjectConfigs {
 public:
  explicit ProjectConfigs(db::Db db);

  // The stored row of a project that is not removed.
  Result<ProjectRow> project_row(std::string_view id);

  std::optional<trust::Approval> stored_approval(std::string_view project_id);
  // The trust state of one reading of the project's configuration.
  trust::TrustState trust_state_of(std::string_view project_id, const config::RepoConfig& cfg);
  // The project's configuration as loaded, with its trust state.
  std::pair<config::RepoConfig, trust::TrustState> trust_state(std::string_view project_id,
                                                               const std::string& root_path);
  // The configuration without the commands the user has not approved.
  config::RepoConfig trusted_config(std::string_view project_id, const std::string& root_path);
  // Records the commands of the configuration as it is now as approved.
  Result<void> record_approval(std::string_view project_id, const std::string& root_path);

 private:
  db::Db db_;
};

}  // namespace kelvo::configs
