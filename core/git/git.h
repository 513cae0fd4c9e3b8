// The one place that starts git.
//
// A `Git` is the user's git program bound to one working folder; it is made
// per use and owns nothing. Every run gets GIT_TERMINAL_PROMPT=0 (fail
// instead of asking for credentials), GIT_OPTIONAL_LOCKS=0 (read-only
// commands leave the index lock alone while an agent works) and LC_ALL=C
// (untranslated messages), standard input from the null device, and its
// arguments as separate words, never through a shell. Both outputs are
// gathered whole and decoded as UTF-8 with invalid bytes replaced.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/git/change_records.h"
#include "core/runtime/async_mutex.h"

namespace kelvo::git {

// What a successful run printed, untrimmed.
struct GitOutput {
  std::string out;  // standard output
  std::string err;  // standard error
};

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either
// end: how git's one-line answers and messages are read.
std::string_view trimmed(std::string_view text);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Whether git could be started in `dir`, which must be entered first: a
// folder the system refuses to enter (no search permission, a loop of
// links, a name too long) names a path the caller gave, so it is Invalid,
// "{dir} cannot be entered: {system's reason}", never git that cannot run.
// A missing folder or one that is no folder is left to the caller's own
// words. Blocking (one stat and one access call).
Result<void> check_enterable(const std::filesystem::path& dir);

// The longest revision `Git::rev_parse` can hand to git: the system takes
// no argument of 128 KiB or more (its closing NUL counted), and the
// revision goes with "^{commit}" after it.
inline constexpr std::size_t kMaxRevisionBytes = 128 * 1024 - 1 - 9;

// The git program: $KELVO_GIT when set and valid UTF-8 (verbatim), else "git".
std::string git_program_from_env();

class Git {
 public:
  Git(std::string program, std::filesystem::path dir)
      : program_(std::move(program)), dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // Runs git with `args` (and `env` set on top of the fixed variables, so a
  // pair may replace one of them). Fails with "running git (is it
  // installed?) in {dir}" and the system's error when git cannot be
  // started, and with "git {first argument} failed: {trimmed stderr}" when
  // it exits unsuccessfully or is killed. An abandoned wait kills the child.
  boost::asio::awaitable<Result<GitOutput>> run(std::vector<std::string> args,
                                                EnvPairs env = {}) const;

  // Like `run` without extra pairs, but hands standard output's bytes, as
  // they are, to `on_chunk` piece by piece as they arrive instead of
  // gathering them, so that output of any size costs only what the caller
  // keeps. Any failure is an error.
  boost::asio::awaitable<Result<void>> run_streamed(std::vector<std::string> args,
                                                    std::function<void(std::string_view)> on_chunk) const;

  // Whether refs/heads/{name} exists; every failure counts as no.
  boost::asio::awaitable<bool> branch_exists(std::string_view name) const;

  // The short names of refs/heads, in git's order; the failure of `run`.
  boost::asio::awaitable<Result<std::vector<std::string>>> branches() const;

  // The full commit id `revision` names. The revision is passed after
  // --end-of-options, so a text starting with '-' is never read as an option.
  boost::asio::awaitable<Result<std::string>> rev_parse(std::string_view revision) const;

  // The top folder of the main checkout owning this folder's repository,
  // canonical. Fails with "{dir} is not inside a git repository" (the git
  // error as cause; Invalid "no such folder" or "not a folder" when the
  // folder is missing or is something else), the Invalid failure of
  // `check_enterable`, "bare repositories are not supported" or
  // "unexpected git dir layout".
  boost::asio::awaitable<Result<std::filesystem::path>> common_dir() const;

  // Removes the folder git keeps the loose refs under `prefix` in (a prefix
  // below refs/, such as "refs/kelvo/checkpoints"), then each folder above
  // it up to the one below refs/, deepest first, each only when empty, and
  // stops at the first that is not. git removes the empty folders of a ref
  // it deletes, but keeps the top one ("refs/kelvo"): what the core made in
  // the user's repository would stay there. A folder holding a ref or
  // anything else is never touched; failures are not reported.
  boost::asio::awaitable<void> remove_empty_ref_folders(std::string_view prefix) const;

  // Whether `git status --porcelain` lists anything; every failure counts
  // as clean.
  boost::asio::awaitable<bool> is_dirty() const;

  // In the main checkout: adds a worktree at `path` on a new branch `branch`
  // (no upstream) starting at `base`, while the caller's turn of the
  // repository's worktrees lock (`registry_turn`, see
  // `Sessions::worktrees_lock`) is held; then, with the turn given back,
  // when the new worktree has a `.gitmodules`, initialises its submodules
  // (a failure there is only logged as "submodule init failed"). A turn
  // not held is refused ("adding a worktree without the repository's
  // lock") and nothing is run.
  boost::asio::awaitable<Result<void>> worktree_add(std::string_view branch,
                                                    const std::filesystem::path& path,
                                                    std::string_view base,
                                                    runtime::AsyncMutex::Guard registry_turn) const;

  // The changes of this worktree against `base` (a commit id or a branch):
  // what `git diff -M` reports, with line counts, then every untracked file
  // that is not ignored (its lines counted, streamed); sorted by path. Any
  // failing git command fails the whole list.
  boost::asio::awaitable<Result<std::vector<ChangedFile>>> changed_files(std::string base) const;

 private:
  std::string program_;
  std::filesystem::path dir_;
};

}  // namespace kelvo::git
