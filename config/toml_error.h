// The text of a TOML reader failure, for callers that show the whole error:
//
//   TOML parse error at line 2, column 5
//     |
//   2 | a = 2
//     |     ^
//   cannot redefine existing integer 'a'
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::config {

// `line` and `column` are 1-based (columns in characters); `description` is
// the reader's own description of the problem.
std::string toml_error_text(std::string_view text, std::uint64_t line, std::uint64_t column,
                            std::string_view description);

}  // namespace kelvo::config
