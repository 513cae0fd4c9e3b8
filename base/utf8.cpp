/*
 * Validates, repairs, decodes and encodes UTF-8. Validation, repair and decoding take bytes below
 * 0x80 directly and ask utf8::valid_prefix about the rest, so they agree on what is well-formed;
 * repair and decoding differ in how far they move past a bad byte. Bytes are read as unsigned
 * char, because where char is signed those from 0x80 up would compare as negative.
 */
#include "base/utf8.h"

namespace kelvo {

bool is_valid_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8::valid_prefix(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p++);
      continue;
    }
    std::size_t n = utf8::valid_prefix(p, end);
    if (n == 0) {
      out += utf8::kReplacement;
      // The length is at least 1, so the loop advances. E2 82 at the end of the text gives 2: one
      // replacement for both bytes.
      p += utf8::ill_formed_length(p, end);
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

char32_t next_char(std::string_view text, std::size_t& pos) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  if (*p < 0x80) {
    ++pos;
    return *p;
  }
  const std::size_t n = utf8::valid_prefix(p, end);
  if (n == 0) {
    ++pos;
    return U'\uFFFD';
  }
  // The lead byte's payload bits: 5, 4 or 3 of them for 2, 3 or 4 bytes.
  char32_t c = *p & (0x7F >> n);
  // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  pos += n;
  return c;
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // This can land inside a character; skipping the 10xxxxxx bytes only shortens the tail, so the
  // limit still holds.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For é, U+00E9, the top bits are 3 and the low six 0x29, which gives C3 A9.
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

}  // namespace kelvo
