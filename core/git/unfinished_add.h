// A worktree whose `git worktree add` never finished.
//
// Git marks a worktree it is adding as locked, with the reason
// "initializing", from the moment it registers the worktree until its
// checkout is done, and only that same run lifts the mark. A kill in
// between (the core's: its git runs die with it) leaves the mark behind
// with a tree that holds only part of the branch's files and no index: to
// git every missing file is then a deletion, and a commit from that tree
// deletes them on the branch. Once no git run of the core is alive (at
// start-up, after the previous run's leftovers were ended) the mark is
// the core's own leftover, never the user's.
//
// Guarantees: nothing here runs git or follows a link below the worktree's
// top; a worktree locked for any other reason (`git worktree lock` by the
// user) is never taken for one whose add never finished.
//
// Blocking file-system calls; no shared state, so any thread may call.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvo::git {

// Git's own folder of the linked worktree at `worktree` (what its `.git`
// file names, taken from the worktree when relative).
std::optional<std::filesystem::path> worktree_admin(const std::filesystem::path& worktree);

// Git's folder of the worktree at `worktree` when it holds the
// "initializing" mark; nothing for a worktree git finished, one without a
// `.git` file, or one locked for another reason.
std::optional<std::filesystem::path> unfinished_add(const std::filesystem::path& worktree);

// Lifts the "initializing" mark from git's folder `admin` (a worktree's,
// as `unfinished_add` gives it), as the run that made it would have: git
// then removes and prunes that worktree as any other. False when no such
// mark was there or it could not be removed.
bool lift_unfinished_mark(const std::filesystem::path& admin);

}  // namespace kelvo::git
