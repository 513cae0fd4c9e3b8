// The changed files of a worktree against a base revision.
#include <algorithm>

#include "core/git/diff_parsers.h"
#include "core/git/file_sides.h"
#include "core/git/git.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::git {

boost::asio::awaitable<Result<std::vector<ChangedFile>>> Git::changed_files(std::string base) const {
  // The base is a stored commit id or a checked branch name; it still goes
  // after --end-of-options so that it can never be read as an option.
  std::vector<std::string> numstat_args{"diff", "--numstat", "-z", "-M", "--end-of-options", base};
  std::vector<std::string> status_args{"diff", "--name-status", "-z", "-M", "--end-of-options", base};
  std::vector<std::string> others_args{"ls-files", "--others", "--exclude-standard", "-z"};
  // A diff against the base reads a file a merge left in conflict as
  // modified or added, by what its worktree copy holds: only the index
  // knows it is unmerged.
  std::vector<std::string> unmerged_args{"diff", "--name-only", "--diff-filter=U", "-z"};
  // The reads are independent: they run side by side, so the list costs
  // the slowest of them rather than their sum (each diff compares the
  // whole worktree with the index).
  auto numstat_run = run(std::move(numstat_args));
  auto status_run = run(std::move(status_args));
  auto others_run = run(std::move(others_args));
  auto unmerged_run = run(std::move(unmerged_args));
  using namespace runtime::operators;
  auto [numstat, name_status, others, unmerged] = co_await (std::move(numstat_run) && std::move(status_run) &&
                                                            std::move(others_run) && std::move(unmerged_run));
  if (!numstat) co_return std::move(numstat).error();
  if (!name_status) co_return std::move(name_status).error();
  if (!others) co_return std::move(others).error();
  if (!unmerged) co_return std::move(unmerged).error();

  NumstatMap counts = parse_numstat_z(numstat->out);
  std::vector<ChangedFile> files = parse_name_status_z(name_status->out);
  for (ChangedFile& f : files) {
    auto it = counts.find(f.path);
    if (it == counts.end()) continue;
    f.additions = it->second.additions;
    f.deletions = it->second.deletions;
    f.binary = it->second.binary;
    counts.erase(it);
  }
  mark_conflicted(files, split_nul(unmerged->out));

  // Untracked files are counted on the blocking pool, each streamed through
  // a small buffer: a huge file costs its reading time, never its size. A
  // link counts the lines of its target text, as git would show it.
  // (A named job: GCC 12 mishandles a lambda temporary inside co_await.)
  auto count_all = [top = dir(), paths = split_nul(others->out)]() mutable {
    std::vector<ChangedFile> out;
    out.reserve(paths.size());
    for (std::string& path : paths) {
      const LineCount count = count_text_lines(top, path);
      ChangedFile f;
      f.path = std::move(path);
      f.status = kUntracked;
      f.additions = count.lines;
      f.deletions = 0;
      f.binary = count.binary;
      out.push_back(std::move(f));
    }
    return out;
  };
  std::vector<ChangedFile> untracked = co_await runtime::spawn_blocking(count_all);
  files.insert(files.end(), std::make_move_iterator(untracked.begin()),
               std::make_move_iterator(untracked.end()));

  std::stable_sort(files.begin(), files.end(),
                   [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
  co_return files;
}

}  // namespace kelvo::git
