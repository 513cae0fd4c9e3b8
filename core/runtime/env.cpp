/*
 * Scans UTF-8 in one pass, stepping over ASCII bytes singly and leaving the rest to `json::utf8`;
 * `env_text` runs the check on a variable's value.
 */
#include "core/runtime/env.h"

#include <cstdlib>

#include "json/utf8.h"

namespace kelvo {

bool is_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = json::utf8::valid_prefix(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a lone FF byte becomes the three bytes of U+FFFD, so the result can
  // outgrow it.
  out.reserve(bytes.size());
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p++);
      continue;
    }
    std::size_t n = json::utf8::valid_prefix(p, end);
    if (n == 0) {
      out += json::utf8::kReplacement;
      // Must be at least 1, or the loop would never end.
      p += json::utf8::ill_formed_length(p, end);
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace kelvo
