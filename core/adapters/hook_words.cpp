/*
 * Cuts a command into words in one pass, carrying the quote state along; an unclosed quote runs to
 * the end.
 */
#include "core/adapters/hook_words.h"

namespace kelvo::adapters {

std::vector<std::string> hook_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string's content is unspecified, so it is emptied before reuse.
      word.clear();
    } else if (c == '\\' && quoted && i + 1 < command.size() && command[i + 1] == '"') {
      word.push_back('"');
      // Steps past the escaped quote, which would otherwise end the quoting.
      ++i;
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace kelvo::adapters
