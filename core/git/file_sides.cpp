/*
 * Turns worktree files, or bytes already in memory, into line counts and size-capped diff sides. A
 * side's content passes through DiffSideBuilder or diff_side_from_bytes, and make_file_diff then
 * picks the texts to decode from the flags. It needs them because an oversized side has dropped
 * its bytes and would otherwise look like an empty file.
 */
#include "core/git/file_sides.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "core/git/no_follow.h"

namespace kelvo::git {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

LineCount count_text_lines(const std::filesystem::path& top, std::string_view rel) {
  WorktreeEntry in(top, rel);
  if (!in.ok()) return {std::nullopt, true};
  std::vector<char> buf(kChunk);
  std::uint64_t newlines = 0;
  bool empty = true;
  char last = '\n';
  while (true) {
    ssize_t n = in.read(buf.data(), buf.size());
    if (n < 0) return {std::nullopt, true};
    if (n == 0) break;
    const char* begin = buf.data();
    const char* end = begin + n;
    if (std::memchr(begin, '\0', static_cast<std::size_t>(n)) != nullptr) return {std::nullopt, true};
    newlines += static_cast<std::uint64_t>(std::count(begin, end, '\n'));
    empty = false;
    // n is above zero here, so end[-1] exists; the last chunk's value decides the final line.
    last = end[-1];
  }
  // "a\nb" has one newline and counts as 2 lines, "a\nb\n" also as 2, and an empty file as 0.
  std::uint64_t lines = newlines + ((!empty && last != '\n') ? 1 : 0);
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, UINT32_MAX)), false};
}

void DiffSideBuilder::add(std::string_view piece) {
  // Checked before the early return below, so a zero byte past the limit is still found.
  if (!side_.has_nul && piece.find('\0') != std::string_view::npos) side_.has_nul = true;
  total_ += piece.size();
  if (side_.too_large) return;
  // With a limit of 10, pieces of 6 and 4 bytes are kept; one byte more drops all ten.
  if (total_ > limit_) {
    side_.too_large = true;
    side_.bytes.clear();
    side_.bytes.shrink_to_fit();
  } else {
    side_.bytes.append(piece);
  }
}

DiffSide read_diff_side(const std::filesystem::path& top, std::string_view rel, std::size_t limit) {
  WorktreeEntry in(top, rel);
  if (!in.ok()) return {};
  DiffSideBuilder side(limit);
  std::vector<char> buf(kChunk);
  // Past the limit only a zero byte still matters; once both are known the
  // rest of the file changes nothing.
  while (!side.settled()) {
    ssize_t n = in.read(buf.data(), buf.size());
    // Drops what was gathered so far, so a partial read never passes for the whole file.
    if (n < 0) return {};
    if (n == 0) break;
    side.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return std::move(side).take();
}

DiffSide diff_side_from_bytes(std::string bytes, std::size_t limit) {
  DiffSide side;
  // Both flags must be set before the move below empties `bytes`.
  side.has_nul = bytes.find('\0') != std::string::npos;
  side.too_large = bytes.size() > limit;
  if (!side.too_large) side.bytes = std::move(bytes);
  return side;
}

FileDiff make_file_diff(std::string path, DiffSide old_side, DiffSide new_side) {
  FileDiff diff;
  diff.path = std::move(path);
  const bool nul = old_side.has_nul || new_side.has_nul;
  diff.binary = nul || old_side.too_large || new_side.too_large;
  // A zero byte in either side blanks both texts, but an oversized side blanks only its own.
  if (!nul && !old_side.too_large) diff.old_text = lossy_utf8(old_side.bytes);
  if (!nul && !new_side.too_large) diff.new_text = lossy_utf8(new_side.bytes);
  return diff;
}

}  // namespace kelvo::git
