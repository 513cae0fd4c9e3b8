// The default title of a session, derived from its first prompt.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::sessions {

// The first non-blank line of the prompt, trimmed, without leading heading,
// list and quote marks ('#', '-', '>', spaces) and without any '*', '_' or
// backtick; cut to 60 characters followed by "…" when longer. Empty when
// nothing is left (callers then fall back to "New session").
std::string title_from_prompt(std::string_view prompt);

}  // namespace kelvo::sessions
