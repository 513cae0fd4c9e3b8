/*
 * Flattens terminal output to a single line of words and searches that line for plain substrings.
 */
#include "core/sessions/text/screen.h"

#include "base/unicode.h"
#include "core/sessions/text/strip_ansi.h"

namespace kelvo::sessions {

std::string screen_words(std::string_view output) {
  const std::string text = strip_ansi(output);
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

bool screen_shows(std::string_view output, const std::vector<std::string>& patterns) {
  const std::string words = screen_words(output);
  // An empty list matches nothing, while an empty pattern matches any output, since find returns 0
  // for it.
  for (const std::string& p : patterns) {
    if (words.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kelvo::sessions
