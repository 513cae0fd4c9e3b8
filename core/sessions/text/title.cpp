/*
 * Makes a title from a prompt by picking a line, stripping its leading marks, removing emphasis
 * characters, trimming and cutting.
 */
#include "core/sessions/text/title.h"

#include "base/unicode.h"

namespace kelvo::sessions {

namespace {
constexpr std::size_t kMaxTitleChars = 60;
}

std::string title_from_prompt(std::string_view prompt) {
  std::string_view line;
  bool found = false;
  // With <=, an empty last line is visited too; substr accepts a start equal to the size.
  for (std::size_t start = 0; start <= prompt.size();) {
    std::size_t end = prompt.find('\n', start);
    if (end == std::string_view::npos) end = prompt.size();
    const std::string_view trimmed = trim_white_space(prompt.substr(start, end - start));
    if (!trimmed.empty()) {
      line = trimmed;
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) return {};

  std::size_t skip = 0;
  while (skip < line.size() &&
         (line[skip] == '#' || line[skip] == '-' || line[skip] == '>' || line[skip] == ' ')) {
    ++skip;
  }
  line.remove_prefix(skip);

  std::string cleaned;
  cleaned.reserve(line.size());
  // Going byte by byte splits no character, since these marks are ASCII.
  for (char c : line) {
    if (c != '*' && c != '_' && c != '`') cleaned += c;
  }
  // Trimmed again because removing marks can bare a space: "** a" becomes " a". The view points
  // into `cleaned`.
  const std::string_view title = trim_white_space(cleaned);

  const std::string_view kept = first_chars(title, kMaxTitleChars);
  if (kept.size() == title.size()) return std::string(title);
  std::string out(kept);
  out += "\u2026";
  return out;
}

}  // namespace kelvo::sessions
