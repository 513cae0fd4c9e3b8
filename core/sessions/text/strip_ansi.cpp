#include "core/sessions/text/strip_ansi.h"

namespace kelvo::sessions {
namespace {

// Final bytes of the sequences that move the cursor across the screen:
// cursor forward (C), to a column (G), and to a row and column (H, f). Full
// screen programs draw their words at such positions instead of writing the
// spaces between them.
bool moves_cursor(unsigned char final_byte) {
  return final_byte == 'C' || final_byte == 'G' || final_byte == 'H' || final_byte == 'f';
}

}  // namespace

// Works on bytes: every byte that decides anything is ASCII, and the bytes
// of a multi-byte UTF-8 character are all >= 0x80, so no character is split.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '\r') {
      ++i;
      continue;
    }
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    ++i;  // the ESC itself
    if (i >= n) break;
    if (text[i] == '[') {
      ++i;
      while (i < n) {
        const unsigned char f = static_cast<unsigned char>(text[i++]);
        if (f >= 0x40 && f <= 0x7E) {
          if (moves_cursor(f)) out += ' ';
          break;
        }
      }
    } else if (text[i] == ']') {
      ++i;
      while (i < n && text[i] != '\x07') ++i;
      if (i < n) ++i;  // the BEL
    }
    // Any other character after ESC is handled on the next turn as usual.
  }
  return out;
}

}  // namespace kelvo::sessions
