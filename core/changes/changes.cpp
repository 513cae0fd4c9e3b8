#include "core/changes/changes.h"

#include <system_error>

#include <boost/json.hpp>

#include "base/unicode.h"

#include "core/git/file_sides.h"
#include "core/git/git.h"
#include "core/git/safe_relative.h"
#include "core/git/unfinished_add.h"
#include "core/runtime/task.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/worktree_state.h"

namespace kelvo::changes {

using namespace sessions;

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnfinishedWorktree =
    "the session's worktree was never finished (Kelvo stopped while git was checking it out): a commit from it "
    "would delete every file it lacks. Archive this session and start a new one.";

}  // namespace

awaitable<Result<std::vector<git::ChangedFile>>> Changes::changed_files(std::string session_id) {
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  const fs::path worktree = row->session.worktree_path;
  // Without its worktree a session's changes cannot be told; an empty
  // list would read as "nothing changed".
  if (!worktree_exists(worktree)) co_return worktree_missing(row->session.worktree_path);
  const git::Git git(core_->git_program(), worktree);
  std::string base = base_revision(*row);
  co_return co_await git.changed_files(std::move(base));
}

awaitable<Result<git::FileDiff>> Changes::diff(std::string session_id, std::string path) {
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  auto rel = git::safe_relative(path);
  if (!rel) co_return std::move(rel).error();

  const fs::path worktree = row->session.worktree_path;
  if (!worktree_exists(worktree)) co_return worktree_missing(row->session.worktree_path);
  const git::Git git(core_->git_program(), worktree);
  std::string spec = base_revision(*row) + ":";
  for (char c : path) spec += c == '\\' ? '/' : c;
  // The base side is streamed from git too: a huge file at the base costs
  // what the limit keeps, not its size. Any failure leaves it empty.
  std::vector<std::string> show_args{"show", "--end-of-options", std::move(spec)};
  git::DiffSideBuilder old_builder;
  std::function<void(std::string_view)> keep = [&old_builder](std::string_view piece) { old_builder.add(piece); };
  auto shown = co_await git.run_streamed(std::move(show_args), std::move(keep));
  git::DiffSide old_side = shown ? std::move(old_builder).take() : git::DiffSide{};

  // The worktree file is read on the blocking pool, through a small buffer,
  // as git sees it: a link by its target text, nothing beneath a link.
  auto read_new = [worktree, path] { return git::read_diff_side(worktree, path); };
  git::DiffSide new_side = co_await runtime::spawn_blocking(read_new);
  co_return git::make_file_diff(std::move(path), std::move(old_side), std::move(new_side));
}

awaitable<Result<std::string>> Changes::commit(std::string session_id, std::string message) {
  // An archived session's worktree is gone, or going: its clean-up may be
  // removing it under git right now.
  auto row = core_->load_live(session_id);
  if (!row) co_return std::move(row).error();
  if (is_blank(message)) co_return Error::invalid("commit message is empty");

  // A tree git never finished adding holds part of the branch and no
  // index: every file it lacks would be committed as a deletion.
  const fs::path worktree = row->session.worktree_path;
  if (!worktree_exists(worktree)) co_return worktree_missing(row->session.worktree_path);
  auto unfinished = [&worktree] { return git::unfinished_add(worktree).has_value(); };
  if (co_await runtime::spawn_blocking(unfinished)) co_return conflict(kUnfinishedWorktree);

  const git::Git git(core_->git_program(), worktree);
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

  core_->record_event(session_id, "commit", boost::json::object{{"sha", *sha}, {"message", message}});
  core_->publish(session_id);
  co_return std::move(*sha);
}

}  // namespace kelvo::changes
