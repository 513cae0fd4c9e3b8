// Reading a tool call's arguments. A body that is not a JSON object has no
// arguments: every key then reads as absent. Text arguments are never
// refused for their type: a key whose value is not a JSON string reads as
// the empty text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace kelvo::tools {

// The value under `key` when it is a JSON string; the empty text otherwise.
std::string text_arg(const boost::json::value& args, std::string_view key);

// The value of the first of `keys`, in order, that holds a JSON string, even
// an empty one (a later key is then not consulted); the empty text when
// none does.
std::string first_text(const boost::json::value& args, std::initializer_list<std::string_view> keys);

// Whether `key` holds a JSON string.
bool has_text(const boost::json::value& args, std::string_view key);

// The text without Unicode white space at either end.
std::string trimmed(std::string_view text);

}  // namespace kelvo::tools
