/*
 * Tells whether a worktree is there and whether git lists changes in it, judging only by whether
 * git printed anything.
 */
#include "core/sessions/worktree_state.h"

#include <system_error>

#include "base/unicode.h"
#include "core/git/git.h"

namespace kelvo::sessions {

bool worktree_exists(const std::filesystem::path& worktree) {
  std::error_code ec;
  (void)std::filesystem::status(worktree, ec);
  // This overload reports a failed lookup, a missing path included, through `ec` instead of
  // throwing.
  return !ec;
}

boost::asio::awaitable<WorktreeState> worktree_state(const std::string& git_program,
                                                     const std::filesystem::path& worktree) {
  // Both parameters are references, so what they name must still be alive when the coroutine is
  // awaited and starts.
  const git::Git git(git_program, worktree);
  std::vector<std::string> args{"status", "--porcelain"};
  auto status = co_await git.run(std::move(args));
  if (!status) co_return WorktreeState{WorktreeState::Unknown, std::move(status).error()};
  if (is_blank(status->out)) co_return WorktreeState{WorktreeState::Clean, std::nullopt};
  co_return WorktreeState{WorktreeState::Dirty, std::nullopt};
}

}  // namespace kelvo::sessions
