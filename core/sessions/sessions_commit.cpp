// Committing a session's worktree with the user's own git identity.
#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/git/git.h"
#include "core/sessions/sessions.h"

namespace kelvo::sessions {

awaitable<Result<std::string>> Sessions::commit(std::string session_id, std::string message) {
  auto row = load(session_id);
  if (!row) co_return std::move(row).error();
  if (is_blank(message)) co_return Error::invalid("commit message is empty");

  const git::Git git(git_, row->session.worktree_path);
  std::vector<std::string> add{"add", "-A"};
  auto added = co_await git.run(std::move(add));
  if (!added) co_return std::move(added).error();
  // Exit status 0 means the index equals HEAD; anything else (1 when
  // something is staged) goes on to the commit.
  std::vector<std::string> staged{"diff", "--cached", "--quiet"};
  if (co_await git.run(std::move(staged))) co_return Error::invalid("nothing to commit");

  std::vector<std::string> commit_args{"commit", "-m", message};
  auto committed = co_await git.run(std::move(commit_args));
  if (!committed) co_return std::move(committed).error();
  auto sha = co_await git.rev_parse("HEAD");
  if (!sha) co_return std::move(sha).error();

  event(session_id, "commit", boost::json::object{{"sha", *sha}, {"message", message}});
  publish(session_id);
  co_return std::move(*sha);
}

}  // namespace kelvo::sessions
