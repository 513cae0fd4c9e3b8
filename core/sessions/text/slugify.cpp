#include "core/sessions/text/slugify.h"

#include <utf8proc.h>

#include "base/unicode.h"

namespace kelvo::sessions {

namespace {

// The slug letter of an already lower-cased character, or 0 for a separator.
char slug_char(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<char>(c);
  switch (c) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: case 0x101: case 0x105:
      return 'a';
    case 0xE7: case 0x107: case 0x10D:
      return 'c';
    case 0x10F:
      return 'd';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: case 0x113: case 0x119: case 0x11B:
      return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
      return 'i';
    case 0x13E: case 0x142:
      return 'l';
    case 0xF1: case 0x144: case 0x148:
      return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: case 0xF8: case 0x151:
      return 'o';
    case 0x159:
      return 'r';
    case 0xDF: case 0x15B: case 0x161:
      return 's';
    case 0x165:
      return 't';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0x16F: case 0x171:
      return 'u';
    case 0xFD: case 0xFF:
      return 'y';
    case 0x17A: case 0x17C: case 0x17E:
      return 'z';
    default:
      return 0;
  }
}

// Lower-cases one character the way the slug wants it: ASCII letters only
// below U+00C0, the full Unicode lower-case mapping from there up. The only
// unconditional full mapping longer than one character is U+0130 (capital I
// with dot above), which becomes "i" and a combining dot.
int lower(char32_t c, char32_t out[3]) {
  if (c < 0xC0) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return 1;
  }
  if (c == 0x130) {
    out[0] = 'i';
    out[1] = 0x307;
    return 2;
  }
  out[0] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return 1;
}

}  // namespace

std::string slugify(std::string_view text, std::size_t max) {
  std::string slug;
  bool last_hyphen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t lowered[3];
    const int count = lower(next_char(text, pos), lowered);
    for (int i = 0; i < count; ++i) {
      if (const char s = slug_char(lowered[i])) {
        slug += s;
        last_hyphen = false;
      } else if (!slug.empty() && !last_hyphen) {
        slug += '-';
        last_hyphen = true;
      }
    }
    if (slug.size() >= max) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  return slug;
}

}  // namespace kelvo::sessions
