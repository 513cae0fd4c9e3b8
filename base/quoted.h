// Quoting a text for people to read back: messages and log lines.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// `text` in double quotes with `"` and `\` escaped, the common controls as
// \n, \r, \t and \0, and any other control byte as \u{1b}, so that nothing
// in it can end the quote, break the line or drive a terminal. Other bytes
// are kept as they are.
std::string quoted_text(std::string_view text);

}  // namespace kelvo
