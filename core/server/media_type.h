// Media types from file extensions.
#pragma once

#include <string_view>

namespace kelvo::server {

// The media type for the extension of `path`: the text after the last dot
// of its last segment (a name that only begins with a dot has none), looked
// up case-insensitively; "application/octet-stream" when there is none or
// the table lacks it.
std::string_view media_type(std::string_view path);

}  // namespace kelvo::server
