// UTF-8 well-formedness checks shared by the writer (which repairs) and the
// reader (which refuses). Well-formed means the table of the Unicode
// standard: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::json::utf8 {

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

}  // namespace kelvo::json::utf8
