/*
 * The cursor's two looping steps, which move the shared position past what they consume.
 */
#include "config/toml_scan.h"

namespace kelvo::config {

void TomlCursor::skip_ws_newlines_comments() {
  for (;;) {
    skip_ws();
    if (at_newline()) {
      skip_newline();
    } else if (peek() == '#') {
      skip_comment();
    } else {
      return;
    }
  }
}

bool TomlCursor::skip_multiline_string(char quote) {
  p_ += 3;
  while (!at_end()) {
    char c = t_[p_];
    if (quote == '"' && c == '\\') {
      skip_escape();
      continue;
    }
    if (c == quote && peek(1) == quote && peek(2) == quote) {
      // Up to two quotes before the delimiter are content: a run of five is two quotes of text
      // plus the closing three.
      std::size_t run = 3;
      while (run < 5 && peek(run) == quote) ++run;
      p_ += run;
      return true;
    }
    ++p_;
  }
  return false;
}

}  // namespace kelvo::config
