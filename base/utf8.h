// UTF-8: the one place that knows which byte sequences are well-formed (the
// table of the Unicode standard: no overlong forms, no surrogates, nothing
// above U+10FFFF), and the two ways this program repairs text that is not.
//
//  - `lossy_utf8` makes text to show or store: each maximal ill-formed
//    subpart becomes one U+FFFD, so a character cut short at the end of a
//    buffer is one replacement, not one per byte.
//  - `next_char` walks text one scalar value at a time: an ill-formed byte
//    yields U+FFFD and advances by one byte, so a loop over any byte string
//    ends and every byte is seen.
//
// `valid_prefix` and `ill_formed_length` are inline: the JSON writer and
// reader call them per non-ASCII character on their hot paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {
namespace utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed multi-byte sequence starting at `p` (whose first
// byte is >= 0x80), or 0 when it is ill-formed or cut short by `end`.
inline std::size_t valid_prefix(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal ill-formed subpart starting at `p` (at least 1): the
// bytes one U+FFFD stands for when an ill-formed sequence is repaired.
inline std::size_t ill_formed_length(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;  // a byte that never starts a sequence
  }
  std::size_t n = 1;
  if (n < avail && n < need && p[1] >= lo && p[1] <= hi) {
    ++n;
    while (n < avail && n < need && (p[n] & 0xC0) == 0x80) ++n;
  }
  return n;
}

}  // namespace utf8

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as text: each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes the character starting at `pos` (< text.size()) and advances `pos`
// past it. An ill-formed or truncated sequence yields U+FFFD and advances by
// one byte.
char32_t next_char(std::string_view text, std::size_t& pos);

// The end of `text`, at most `max_bytes` long, starting at a character
// boundary: a character cut by the limit is left out whole.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// Appends scalar value `c` (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace kelvo
