// Copying a configured path from the main checkout into a session worktree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvo::sessions {

// Copies `source` to `target`, following symbolic links: a folder is copied
// entry by entry (hidden files, `.git` folders and build outputs included),
// a file with its content and permission bits, replacing a file already at
// the target. The first failure ends the copy and is returned; what was
// copied before it stays.
//
// A symbolic link inside the tree that leads back to a folder being copied
// (one of its own ancestors) is recreated as a link with the same target
// instead of being followed, so such a link cannot make the copy recurse
// without end.
std::error_code copy_path(const std::filesystem::path& source, const std::filesystem::path& target);

// The path a `[setup] copy` or `symlink` entry names, relative to both the
// main checkout and the worktree; nothing for an entry that names no path
// inside the repository (an absolute path, one that climbs out with "..",
// the empty one), which is never copied or linked.
std::optional<std::filesystem::path> setup_entry_path(std::string_view entry);

// What a setup's output says of the entries of `copy` and `symlink` that
// `setup_entry_path` refuses, one line each in the sections' order, as a
// terminal shows them: "kelvo: skipped [setup] copy \"../x\": not a path
// inside the repository" (the entry quoted and escaped as
// `git::quote_debug` does) and a CR LF. Empty when it refuses none.
std::string skipped_entries_notice(const std::vector<std::string>& copy, const std::vector<std::string>& symlink);

// Copies one configured `[setup] copy` entry (a path relative to both
// folders) from the main checkout into the worktree. An entry
// `setup_entry_path` refuses (which the setup's output tells, see
// `skipped_entries_notice`), or whose source does not exist, is skipped;
// a failed copy is logged as "setup copy failed". Blocking.
void copy_into(const std::filesystem::path& main_checkout, const std::filesystem::path& worktree,
               std::string_view entry);

// Links one `[setup] symlink` entry: a symbolic link in the worktree to the
// same path in the main checkout (absolute). Skipped like `copy_into`, and
// also when something is already at the target; when the link cannot be
// made, the entry is copied instead. Blocking.
void link_into(const std::filesystem::path& main_checkout, const std::filesystem::path& worktree,
               std::string_view entry);

}  // namespace kelvo::sessions
