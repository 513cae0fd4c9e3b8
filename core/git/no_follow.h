// Reaching a worktree's files by their relative path without following a
// symbolic link anywhere below the worktree's top (and, the same way, the
// files of the core's uploads folder, where an agent may place a link).
//
// Git never looks through a link inside a worktree: a link is an entry of
// its own whose content is its target text, and a path beneath a link names
// nothing git tracks. Following one anyway would let a worktree's content
// (an agent's work, a cloned repository) point the core at any file of the
// user's: show it in a diff, or delete it during a restore. So each
// component below the top is opened relative to the folder before it with
// O_NOFOLLOW, and the last one is never followed either. The top itself is
// the core's own path and may be reached through links.
//
// Guarantees: a link in a parent component fails the call (as does a
// component that is missing or not a folder); a link as the last component
// is read or removed as the link itself, never its target.
//
// Blocking file-system calls; no shared state, so any thread may call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace kelvo::git {

// One entry of a worktree opened for reading, as git sees its content: a
// regular file's bytes, or a link's target text. Anything else (a folder, a
// FIFO, a device), a missing entry, or a link in a parent component gives
// an entry that is not `ok()`.
class WorktreeEntry {
 public:
  // `rel` is a path relative to `top` that already passed `safe_relative`;
  // empty pieces and "." pieces are skipped. A regular file is opened with
  // O_NONBLOCK, so one swapped for a FIFO in the meantime never blocks.
  WorktreeEntry(const std::filesystem::path& top, std::string_view rel);
  ~WorktreeEntry();
  WorktreeEntry(const WorktreeEntry&) = delete;
  WorktreeEntry& operator=(const WorktreeEntry&) = delete;

  bool ok() const { return fd_.valid() || is_link_; }
  bool is_link() const { return is_link_; }
  // Bytes read into `buf`, 0 at the end, -1 on failure.
  ssize_t read(char* buf, std::size_t size);

 private:
  UniqueFd fd_;          // the regular file, when it is one
  bool is_link_ = false;
  std::string link_;     // the link's target text
  std::size_t link_pos_ = 0;
};

// The bytes of the regular file `rel` below `top`, reached as
// `WorktreeEntry` reaches it; nothing when it is not one (a link as the
// last component included: it is never followed) or a read fails. Meant
// for files of a few megabytes at most.
std::optional<std::string> read_file_no_follow(const std::filesystem::path& top, std::string_view rel);

// Removes the file or link `rel` of `top` (the link itself, never what it
// points to); a folder is left alone. False when nothing was removed: the
// entry is missing or a folder, a parent component is a link or not a
// folder, or the system refused.
bool remove_no_follow(const std::filesystem::path& top, std::string_view rel);

}  // namespace kelvo::git
