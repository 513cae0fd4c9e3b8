// Archiving a session: the decision and the stop in the request, the slow
// clean-up (teardown, worktree, branch, checkpoint refs, ports) in a
// detached task that holds the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/sessions/session_row.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::lifecycle {

using boost::asio::awaitable;
class Setup;

class Archiver : public std::enable_shared_from_this<Archiver> {
 public:
  Archiver(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<Setup> setup)
      : core_(std::move(core)), setup_(std::move(setup)) {}

  // Told of each session this archives (not of one archived already),
  // once it is marked archived and published: the work the session was
  // made for learns that nobody does it any more.
  using Archived = std::function<void(const std::string& session_id)>;
  // Set once at start-up, before the first request.
  void set_archived(Archived hook) { archived_ = std::move(hook); }

  // Stops the session and marks it archived; the clean-up (teardown,
  // worktree, branch, checkpoint refs, ports) runs in the background and
  // leaves alone a folder or branch that another live session's row names.
  // An archived session whose worktree is still there gets the clean-up
  // again.
  awaitable<Result<void>> archive(std::string session_id, bool discard_changes, bool delete_branch);
  // Marks the team archived once none of its sessions is live.
  void archive_team_row(std::string_view team_id);
  // How long the clean-up waits for a teardown script (120 s; tests
  // shorten it). Set before use.
  void set_teardown_limit(std::chrono::milliseconds limit) { teardown_limit_ = limit; }

 private:
  awaitable<void> archive_cleanup(sessions::SessionRow row, bool discard_changes, bool delete_branch);
  // The clean-up's work in the repository: teardown, worktree, branch and
  // checkpoint refs; stops at the first failure that leaves work in place.
  awaitable<Result<void>> remove_archived_work(const sessions::SessionRow& row, bool discard_changes,
                                               bool delete_branch);
  // Whether another live session's row names the session's worktree folder.
  Result<bool> worktree_of_another(const sessions::SessionRow& row);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<Setup> setup_;
  std::chrono::milliseconds teardown_limit_{std::chrono::seconds(120)};
  Archived archived_;  // set at start-up only
};

}  // namespace kelvo::lifecycle
