// The JSON an agent embeds in a prose reply: the array (or object) from the
// first opening bracket to the last closing one, when that slice is one JSON
// document.
//
//   auto cards = json::extract_array(reply);   // "Here: [ ... ]"
//
// Only that one slice is tried: prose and code fences around it are
// ignored, but a bracket in the prose before the value's own opening bracket
// or after its own closing one spoils the slice, and the result is nothing.
// Two separate values in one reply give nothing too. The slice is read with
// the core's JSON reader, with its nesting limit.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace kelvo::json {

// Always an array when given.
std::optional<boost::json::value> extract_array(std::string_view reply);
// Always an object when given.
std::optional<boost::json::value> extract_object(std::string_view reply);

}  // namespace kelvo::json
