// Percent-decoding of paths and of application/x-www-form-urlencoded text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::server {

// Decodes every "%XY" with two hexadecimal digits; a '%' not followed by two
// hexadecimal digits is kept as it is. The result may not be valid UTF-8.
std::string percent_decode(std::string_view text);

// Decodes one form component: '+' is a blank, then percent escapes; invalid
// UTF-8 in the result is replaced by U+FFFD.
std::string form_decode(std::string_view text);

// The name/value pairs of a form-encoded query, in order: split at '&',
// empty pieces skipped, each piece split at its first '=' (a piece without
// '=' has an empty value), both sides form-decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

}  // namespace kelvo::server
