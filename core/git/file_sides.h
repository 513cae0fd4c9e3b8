// Reading worktree files for the changed-files list and the file diff.
//
// Both stream the file through a small buffer: a multi-gigabyte file costs
// its reading time, never its size in memory. Both read a file as git sees
// it (see no_follow.h): a link by its target text, and nothing beneath a
// link, so that a worktree's links never show the core another file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/git/change_records.h"

namespace kelvo::git {

// Largest side of a file diff that is still shown (2 MiB); a side of exactly
// this size is shown.
inline constexpr std::size_t kDiffSideLimit = 2'097'152;

// The line count of the untracked file `rel` of the worktree `top`: newline
// bytes, plus one when the content is not empty and does not end with a
// newline. `lines` is absent and `binary` true when the file cannot be read
// (a folder, a FIFO, a link in a parent component) or holds a zero byte.
struct LineCount {
  std::optional<std::uint32_t> lines;
  bool binary = false;
};
LineCount count_text_lines(const std::filesystem::path& top, std::string_view rel);

// One side of a file diff: at most `limit` bytes of content, whether the
// whole side holds a zero byte, and whether it is larger than the limit.
struct DiffSide {
  std::string bytes;        // empty when too_large
  bool has_nul = false;
  bool too_large = false;
};

// Builds a side from content that arrives in pieces (a file read through a
// buffer, git's output through a pipe), keeping at most `limit` bytes.
class DiffSideBuilder {
 public:
  explicit DiffSideBuilder(std::size_t limit = kDiffSideLimit) : limit_(limit) {}
  void add(std::string_view piece);
  // Whether more content can change nothing: over the limit and a zero
  // byte seen.
  bool settled() const { return side_.too_large && side_.has_nul; }
  DiffSide take() && { return std::move(side_); }

 private:
  std::size_t limit_;
  std::uint64_t total_ = 0;
  DiffSide side_;
};

// Reads the file `rel` of the worktree `top` as one side; any failure
// (missing file, a folder, a link in a parent component, no permission, a
// read error part-way) gives an empty side.
DiffSide read_diff_side(const std::filesystem::path& top, std::string_view rel,
                        std::size_t limit = kDiffSideLimit);

// The same rules for content already held in memory.
DiffSide diff_side_from_bytes(std::string bytes, std::size_t limit = kDiffSideLimit);

// Combines two sides: `binary` when either side holds a zero byte or is over
// the limit; a side's text is empty when it holds a zero byte, the other side
// does, or it is over the limit, and otherwise its bytes decoded as UTF-8
// with invalid sequences replaced by U+FFFD.
FileDiff make_file_diff(std::string path, DiffSide old_side, DiffSide new_side);

}  // namespace kelvo::git
