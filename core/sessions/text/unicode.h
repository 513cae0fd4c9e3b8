// Small Unicode helpers for text handled by the session service: decoding
// UTF-8 one scalar value at a time, and white space as Unicode defines it
// (the White_Space property), which user-typed names and prompts are trimmed
// of.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::sessions {

// Decodes the character starting at `pos` and advances `pos` past it. An
// invalid or truncated sequence yields U+FFFD and advances by one byte, so a
// loop over any byte string always terminates.
char32_t next_char(std::string_view text, std::size_t& pos);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Appends `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// The number of characters (scalar values) in `text`.
std::size_t char_count(std::string_view text);

}  // namespace kelvo::sessions
