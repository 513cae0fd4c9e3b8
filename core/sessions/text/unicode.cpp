/*
 * Decodes, encodes, checks and trims UTF-8 text. The functions that read text step through it with
 * next_char, so they agree on where a character ends and on what counts as malformed.
 */
#include "core/sessions/text/unicode.h"

namespace kelvo::sessions {

// `pos` must be below the size, as the first byte is read unchecked. The lead byte gives the
// length, the top bits and the smallest value allowed for that length; each further byte adds six
// bits. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // C0 and C1 are left out because they could only spell values below 0x80, which fit in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return U'\uFFFD';
  }
  if (pos + len > text.size()) {
    ++pos;
    return U'\uFFFD';
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      // A single step lets the byte that broke the sequence be read afresh: in E2 41 42 the "AB"
      // survives.
      ++pos;
      return U'\uFFFD';
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
  // under its minimum of 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return U'\uFFFD';
  }
  pos += len;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // U+FFFD can also be genuine text, spelled EF BF BD, so only one that came from other bytes
    // marks bad input.
    if (next_char(text, pos) == U'\uFFFD' && text.substr(start, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_char(text, pos));
  return out;
}

// Expects a scalar value; surrogates and values above 0x10FFFF are not checked for.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  // Scan forward, remembering where the last non-space character ended, so
  // that multi-byte characters are never split.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    // `pos` is already past `c`, so `end` lands just after its last byte.
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Each malformed byte counts as one character.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_char(text, pos);
  return n;
}

}  // namespace kelvo::sessions
