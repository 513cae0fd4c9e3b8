// The agent choices several records carry as text: the permission modes a
// chat agent runs under and Claude's reasoning efforts. Each is a fixed set
// of wire texts, spelt as the agents spell them; the records keep the text
// and name the set in their schemas (json/record.h), and the services that
// accept a choice check it against the same set. Any thread.
#pragma once

#include "json/record.h"

namespace kelvo::types {

// What a chat agent may do without asking.
enum class PermissionMode { default_, acceptEdits, plan, bypassPermissions };
BOOST_DESCRIBE_ENUM(PermissionMode, default_, acceptEdits, plan, bypassPermissions)

// How hard Claude thinks, least first.
enum class Effort { low, medium, high, xhigh, max };
BOOST_DESCRIBE_ENUM(Effort, low, medium, high, xhigh, max)

// The texts an effort field takes where "" stands for the default effort.
inline std::vector<std::string_view> effort_or_default_names() {
  std::vector<std::string_view> names = json::enum_names<Effort>();
  names.insert(names.begin(), "");
  return names;
}

}  // namespace kelvo::types
