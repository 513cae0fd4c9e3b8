// A TOML basic string on one line, for values written into a `kelvo.toml`
// by the core (a dev server an agent defines, a suggested configuration, a
// carried-over agent setting).
//
// The value goes between double quotes with JSON's escapes: `\"`, `\\`,
// `\b`, `\f`, `\n`, `\r`, `\t`, and every other control character as
// `\u00xx` in lower-case hex. Unlike JSON, DEL (U+007F) is escaped too
// (`\u007f`), since TOML forbids it raw. Other bytes, UTF-8 included, are
// copied as they are. The result is also a valid JSON string literal.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::config {

std::string toml_line_string(std::string_view value);

}  // namespace kelvo::config
