// White space as Unicode defines it (the White_Space property), which
// user-typed names and prompts are trimmed of, counting characters, and the
// lower-cased letter-and-number runs that text is matched word by word on.
// The UTF-8 decoding they build on (base/utf8.h) comes along with this
// header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace kelvo {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// `text` without Unicode white space at its end.
std::string_view trim_white_space_end(std::string_view text);

// True when `text` is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// The number of characters (scalar values) in `text`.
std::size_t char_count(std::string_view text);

// The start of `text` holding at most `max` characters; a character is
// never cut.
std::string_view first_chars(std::string_view text, std::size_t max);

// The words of `text`: its runs of characters other than white space, in
// order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The maximal runs of letters and numbers of `text` lower-cased, in order,
// repeats kept: a character belongs to a run when its lower-case form has a
// Unicode general category of letter (L*) or number (N*); everything else
// separates runs. Lower-casing is the Unicode mapping of each character
// (U+0130 becomes "i" and a combining dot, which then separates). Ill-formed
// UTF-8 separates too.
std::vector<std::string> lower_alnum_runs(std::string_view text);

// `text` lower-cased character by character with the Unicode mapping (the
// same mapping as `lower_alnum_runs`: U+0130 becomes "i" and a combining
// dot; a capital sigma always becomes U+03C3, never the final form). Every
// other character, ill-formed UTF-8 as U+FFFD, is kept in place, so text is
// matched on substrings case-blind.
std::string lower_case(std::string_view text);

}  // namespace kelvo
