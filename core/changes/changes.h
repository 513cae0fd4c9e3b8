// What a session changed: the changed-files list, the two versions of one
// file, and committing the worktree with the user's own git identity.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/git/change_records.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::changes {

using boost::asio::awaitable;

class Changes {
 public:
  explicit Changes(std::shared_ptr<sessions::Sessions> core) : core_(std::move(core)) {}

  // The worktree's changes against the session's base commit (its base ref
  // when none was recorded); "the session's worktree is missing ({path})"
  // when there is no worktree (as for `diff`).
  awaitable<Result<std::vector<git::ChangedFile>>> changed_files(std::string session_id);
  // One file at the session's base and in the worktree now.
  awaitable<Result<git::FileDiff>> diff(std::string session_id, std::string path);
  // Stages everything and commits with the user's own identity; gives the
  // new commit id. A worktree git never finished adding (git's
  // "initializing" mark: core/git/unfinished_add.h) is refused as a
  // conflict, "the session's worktree was never finished (…)".
  awaitable<Result<std::string>> commit(std::string session_id, std::string message);

 private:
  std::shared_ptr<sessions::Sessions> core_;
};

}  // namespace kelvo::changes
