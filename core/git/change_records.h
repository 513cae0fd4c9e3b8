// The records that describe a session's changes to clients.
//
// `ChangedFile` is one entry of a session's changed-files list (the worktree
// against the commit the session started from); `FileDiff` is the two
// versions of one file for a side-by-side view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace kelvo::git {

// Status words of `ChangedFile::status`. They are plain texts on the wire.
inline constexpr const char* kAdded = "added";
inline constexpr const char* kModified = "modified";
inline constexpr const char* kDeleted = "deleted";
inline constexpr const char* kRenamed = "renamed";
inline constexpr const char* kConflicted = "conflicted";
inline constexpr const char* kUntracked = "untracked";

struct ChangedFile {
  std::string path;                    // relative to the worktree top; the new path of a rename
  std::string status;                  // one of the status words above
  std::optional<std::string> old_path; // the path before a rename or copy
  std::optional<std::uint32_t> additions;
  std::optional<std::uint32_t> deletions;
  bool binary = false;

  bool operator==(const ChangedFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChangedFile, (), (path, status, old_path, additions, deletions, binary))
json::RecordSpec record_spec(const ChangedFile*);

struct FileDiff {
  std::string path;      // the requested path, unchanged
  std::string old_text;  // content at the session's base (empty for new files)
  std::string new_text;  // content in the worktree now (empty for deleted files)
  bool binary = false;   // a zero byte on either side, or a side over the size limit

  bool operator==(const FileDiff&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileDiff, (), (path, old_text, new_text, binary))
json::RecordSpec record_spec(const FileDiff*);

}  // namespace kelvo::git
