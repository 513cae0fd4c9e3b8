// The permission modes and reasoning efforts a session may hold: what the
// session's creation, the user's settings and the later changes of a chat
// session accept, from one list each.
//
// Values are compared exactly: no trimming, no folding of letter case.
// Pure, any thread.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kelvo::chat {

inline constexpr std::array<std::string_view, 4> kPermissionModes{"default", "acceptEdits", "plan",
                                                                  "bypassPermissions"};
inline constexpr std::array<std::string_view, 5> kEfforts{"low", "medium", "high", "xhigh", "max"};

inline bool is_permission_mode(std::string_view mode) {
  return std::find(kPermissionModes.begin(), kPermissionModes.end(), mode) != kPermissionModes.end();
}

inline bool is_effort(std::string_view effort) {
  return std::find(kEfforts.begin(), kEfforts.end(), effort) != kEfforts.end();
}

}  // namespace kelvo::chat
