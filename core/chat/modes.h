// The permission modes and reasoning efforts a session may hold: what the
// session's creation, the user's settings and the later changes of a chat
// session accept, from the one set each (api-types/modes.h) that the API
// document lists.
//
// Values are compared exactly: no trimming, no folding of letter case.
// Pure, any thread.
#pragma once

#include <string_view>

#include "api-types/modes.h"
#include "json/record.h"

namespace kelvo::chat {

inline bool is_permission_mode(std::string_view mode) {
  return json::enum_from_name<types::PermissionMode>(mode).has_value();
}

inline bool is_effort(std::string_view effort) { return json::enum_from_name<types::Effort>(effort).has_value(); }

}  // namespace kelvo::chat
