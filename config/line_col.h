// Converts a byte offset into a 1-based line and column of a UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::config {

struct LineCol {
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  bool operator==(const LineCol&) const = default;
};

// The offset is clamped to the text's length. Lines are counted by line-feed
// bytes only (a lone carriage return does not start a line); columns count
// characters (Unicode scalar values) since the last line feed, so a tab or a
// carriage return is one column and a multi-byte character is one column.
LineCol line_col(std::string_view text, std::size_t offset);

// The byte offset of a 1-based line and column, the inverse of `line_col`
// for positions inside the text; a position past a line's end or past the
// text's end clamps to it.
std::size_t offset_of(std::string_view text, std::uint64_t line, std::uint64_t column);

}  // namespace kelvo::config
