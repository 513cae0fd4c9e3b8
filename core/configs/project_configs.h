// A project's stored row and its repository configuration as the core may
// use it: read from `kelvo.toml` with its trust state, the commands in it
// kept out until the user approved them.
//
// Every service that needs a project's configuration asks here, so that
// nothing runs a command nobody approved. Each project's kelvo.toml is read
// and parsed once per change of the file (see config_cache.h): callers on
// io threads use `current_trusted` (never reads in place once read) or the
// awaitable `load`/`load_trusted` (reads on the blocking pool).
//
// Failures: `project_row` gives `not_found("project")` for an unknown or
// removed project and the database's failure otherwise.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "base/result.h"
#include "config/repo_config.h"
#include "core/configs/trust/approval.h"
#include "core/configs/trust/state.h"
#include <boost/asio/awaitable.hpp>

#include "core/configs/config_cache.h"
#include "core/configs/project_row.h"
#include "core/db/db.h"

namespace kelvo::configs {

class ProjectConfigs {
 public:
  // Readings of changed files in the background run on `pool`.
  ProjectConfigs(db::Db db, runtime::BlockingPool* pool);

  // Each project's kelvo.toml as last read.
  ConfigCache& cache() { return cache_; }

  // The stored row of a project that is not removed.
  Result<ProjectRow> project_row(std::string_view id);
  // The ids of the projects not archived, but `except`, in id order.
  Result<std::vector<std::string>> other_project_ids(std::string_view except);

  std::optional<trust::Approval> stored_approval(std::string_view project_id);
  // The trust state of one reading of the project's configuration.
  trust::TrustState trust_state_of(std::string_view project_id, const Reading& reading);
  // The project's configuration as loaded, with its trust state.
  std::pair<config::RepoConfig, trust::TrustState> trust_state(std::string_view project_id,
                                                               const std::string& root_path);
  // The configuration without the commands the user has not approved.
  config::RepoConfig trusted_config(std::string_view project_id, const std::string& root_path);
  // The same, read on the blocking pool when the file changed.
  boost::asio::awaitable<config::RepoConfig> load_trusted(std::string project_id, std::string root_path);
  // The same from the last reading, for callers that cannot wait: a changed
  // file is read again in the background and shows from the next call.
  config::RepoConfig current_trusted(std::string_view project_id, const std::string& root_path);
  // The trusted view of one reading.
  config::RepoConfig trusted_view(std::string_view project_id, const Reading& reading);
  // Records the commands of the configuration as it is now as approved (the
  // file is read again: an approval applies to the file as it is now, never
  // to a reading kept from before).
  Result<void> record_approval(std::string_view project_id, const std::string& root_path);

 private:
  db::Db db_;
  ConfigCache cache_;
};

}  // namespace kelvo::configs
