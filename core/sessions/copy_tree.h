// Copying a configured path from the main checkout into a session worktree.
#pragma once

#include <filesystem>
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

}  // namespace kelvo::sessions
