// Indented JSON for the documents the core prints or writes for people and
// programs to read: two spaces per level, one member or element per line,
// `"key": value`, empty containers as {} and [], no trailing newline.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

namespace kelvo::corebin {

// `sort_keys` writes object members in ascending byte order of their keys
// (at every level); otherwise in the value's own order.
std::string pretty_json(const boost::json::value& value, bool sort_keys = false);

}  // namespace kelvo::corebin
