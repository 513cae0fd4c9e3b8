// Writes a file into a user's repository, as an editor would: a temporary
// file in the target's own folder, synced, then renamed into place, so a
// reader sees either the old or the new text, never half of one.
//
//   auto written = config::write_repo_file(root, "kelvo.toml", text);
//
// Guarantees:
// - An existing file keeps its mode; a new file gets `new_mode` (0666
//   unless given) less the umask (missing folders 0777 less the umask).
// - Nothing is written through a link that leads outside the canonical
//   root: a target that is itself a link is refused, and so is a folder on
//   the way that is a link out of the root. Missing folders are made one at
//   a time beside an open parent, so creating them never follows a link.
// - `relative` must be a plain relative path without `.` or `..` parts.
//
// Failures: refusals are Invalid ("{relative} leads outside the repository",
// "{relative} is a link", "{relative} is not a regular file", "{relative}
// is not a path inside the repository"); file-system failures are Internal
// with the system's text. A failed write leaves the old file as it was.
//
// Blocks on the file system: call on the blocking pool. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kelvo::config {

Result<void> write_repo_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                             std::string_view text, unsigned new_mode = 0666);

// Where a file at the top of a repository (`name`, such as "kelvo.toml") is
// read and written: the canonical root and the path below it. A file that
// is a link is followed while its target stays inside the root, so the
// user's own layout keeps working; a link leading anywhere else is refused
// ("{name} is a link outside the repository", Invalid). A missing file is
// the name itself. Blocks on the file system.
struct RepoFile {
  std::filesystem::path root;      // canonical
  std::filesystem::path relative;  // for write_repo_file
  std::filesystem::path path() const { return root / relative; }
};
Result<RepoFile> locate_repo_file(const std::filesystem::path& root, std::string_view name);

}  // namespace kelvo::config
