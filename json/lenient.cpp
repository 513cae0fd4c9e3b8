/*
 * Mends a line in one left-to-right pass that tracks only whether it is inside a string. UTF-8 is
 * repaired first, so the pass can test single bytes: the ASCII bytes it looks for never occur
 * within a valid multi-byte sequence. Text outside strings is copied as it stands.
 */
#include "json/lenient.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace kelvo::json {

namespace {

// The value of the four hexadecimal digits at `pos`, if there are four.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool high_surrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low_surrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The "\uXXXX" escape at `pos` (just after its backslash), if it is one.
std::optional<std::uint32_t> unicode_escape(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != 'u') return std::nullopt;
  return hex4(text, pos + 1);
}

}  // namespace

std::string lenient_text(std::string_view line) {
  const std::string valid = is_valid_utf8(line) ? std::string(line) : lossy_utf8(line);
  const std::string_view text = valid;
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    const auto code = unicode_escape(text, i + 1);
    // Backslash and next byte go out together, so that an escaped quote does not end the string
    // and the second half of "\\" starts no new escape.
    if (!code || !(high_surrogate(*code) || low_surrogate(*code))) {
      // Any other escape, well-formed or not, is the parser's to judge.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (high_surrogate(*code) && i + 7 < text.size() && text[i + 6] == '\\') {
      if (const auto next = unicode_escape(text, i + 7); next && low_surrogate(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

}  // namespace kelvo::json
