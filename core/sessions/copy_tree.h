// Copying a configured path from the main checkout into a session worktree.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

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

// Copies one configured `[setup] copy` entry (a path relative to both
// folders) from the main checkout into the worktree. An entry that is not a
// plain relative path, or whose source does not exist, is skipped silently;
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
