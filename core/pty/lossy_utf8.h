// Bytes to text for display.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::pty {

// `bytes` as UTF-8 text: each maximal invalid subsequence (a truncated or
// malformed sequence, a stray continuation byte, an overlong form, a
// surrogate) becomes one U+FFFD; valid text passes unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kelvo::pty
