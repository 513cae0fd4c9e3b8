// Reading loosely shaped JSON that other programs write (hook payloads, gh
// output, transcripts, tool arguments): a member of the wanted type or
// nothing, never an exception.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace kelvo::json {

// The string under `key`; null when `obj` is null, the key is absent or its
// value is not a string.
const boost::json::string* text_member(const boost::json::object* obj, std::string_view key);

// That string as text, else `fallback`.
std::string text_or(const boost::json::object* obj, std::string_view key, std::string_view fallback);

}  // namespace kelvo::json
