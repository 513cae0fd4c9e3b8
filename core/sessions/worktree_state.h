// Whether a worktree holds uncommitted work, for the operations that may
// remove it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace kelvo::sessions {

struct WorktreeState {
  enum Kind { Clean, Dirty, Unknown };
  Kind kind = Clean;
  std::optional<Error> error;  // why the state is unknown
};

// Whether anything is at `worktree` (following links); never throws. A
// worktree removed behind the core's back is not there.
bool worktree_exists(const std::filesystem::path& worktree);

// `git status --porcelain` in `worktree`: Dirty when it lists anything
// (untracked files included, ignored ones not), Unknown when git fails, so
// that a caller about to discard the worktree can refuse instead of taking
// a failure for a clean tree.
boost::asio::awaitable<WorktreeState> worktree_state(const std::string& git_program,
                                                     const std::filesystem::path& worktree);

}  // namespace kelvo::sessions
