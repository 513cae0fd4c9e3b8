// Looking for a question on an agent's screen: the tail of its terminal
// output, read as the words it shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::sessions {

// `output` without escape sequences (strip_ansi), its words joined by single
// spaces, so that a question wrapped over several screen lines, or drawn
// word by word at cursor positions, still reads as one phrase.
std::string screen_words(std::string_view output);

// True when any of `patterns` occurs, case and all, in `screen_words(output)`.
bool screen_shows(std::string_view output, const std::vector<std::string>& patterns);

}  // namespace kelvo::sessions
