/*
 * Linear scans translate between byte offsets and line and column positions, counting a UTF-8
 * character once by passing over its continuation bytes.
 */
#include "config/line_col.h"

namespace kelvo::config {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

LineCol line_col(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  LineCol at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    if (!is_continuation(text[i])) ++at.column;
  }
  return at;
}

std::size_t offset_of(std::string_view text, std::uint64_t line, std::uint64_t column) {
  std::size_t i = 0;
  for (std::uint64_t l = 1; l < line && i < text.size(); ++i) {
    if (text[i] == '\n') ++l;
  }
  // A step takes one byte and then its continuation bytes: in "é=1", column 2 moves past both
  // bytes of é and returns offset 2.
  for (std::uint64_t c = 1; c < column && i < text.size() && text[i] != '\n';) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
    ++c;
  }
  return i;
}

}  // namespace kelvo::config
