// Readers of the NUL-separated output of `git diff -z -M`.
//
// Both accept any text: malformed records are skipped (numstat) or read as
// well as they can be (name-status). They make one pass over the output and
// never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/git/change_records.h"

namespace kelvo::git {

// One record of `git diff --numstat -z`.
struct NumstatEntry {
  std::optional<std::uint32_t> additions;  // absent for "-" (binary) or an unreadable count
  std::optional<std::uint32_t> deletions;
  bool binary = false;                     // the additions text is exactly "-"

  bool operator==(const NumstatEntry&) const = default;
};

using NumstatMap = std::unordered_map<std::string, NumstatEntry>;

// Reads `git diff --numstat -z` output into a map from path to counts. A
// rename record (empty path, then the old and the new path) is keyed by the
// new path; a later record for the same path replaces an earlier one.
NumstatMap parse_numstat_z(std::string_view output);

// Reads `git diff --name-status -z` output into `ChangedFile` records in
// output order, with no counts and `binary` false. The status field's first
// character decides: A added, C or R renamed (old path, then path), D
// deleted, U conflicted, anything else modified.
std::vector<ChangedFile> parse_name_status_z(std::string_view output);

// Marks the files of `files` that a merge left in conflict (`unmerged`, the
// paths `git diff --name-only --diff-filter=U -z` lists) `conflicted`, with
// their counts and no `old_path`; an unmerged path `files` lacks (its
// worktree copy reads as the base) is added, without counts, after them.
void mark_conflicted(std::vector<ChangedFile>& files, const std::vector<std::string>& unmerged);

// The pieces of NUL-separated output (`git ls-files -z`, ...), in order,
// empty pieces skipped; a last piece without a closing NUL is kept.
std::vector<std::string> split_nul(std::string_view text);

// An unsigned 32-bit decimal with at most one leading '+'; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace kelvo::git
