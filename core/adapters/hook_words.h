// Splitting the hook command into the words of an argument vector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::adapters {

// Splits a command line the way the hook command is written: spaces outside
// double quotes separate words (runs of them make no empty word; other
// whitespace is ordinary); a double quote toggles quoting and is dropped;
// inside quotes, backslash-quote is a literal quote and any other backslash
// stays as it is. Words are never empty.
//   "\"/opt/my tools/kelvo-core\" hook" -> {"/opt/my tools/kelvo-core", "hook"}
std::vector<std::string> hook_command_words(std::string_view command);

}  // namespace kelvo::adapters
