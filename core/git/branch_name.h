// Which texts may be used as a branch name.
//
// Branch names reach git from places the user has not necessarily approved
// (a project's `kelvo.toml`, settings, requests). Checking them up front
// keeps a name like "--upload-pack=..." from ever being read as an option
// and turns git's own refusal into a clear message before anything runs.
#pragma once

#include <string_view>

namespace kelvo::git {

// True when `name` is a valid branch name by git's rules for refs under
// refs/heads/: not empty, not "HEAD", not starting with '-'; no component
// starting with '.' or ending with ".lock"; no "..", "//", "@{", no
// leading, trailing or doubled '/', no trailing '.', not "@" alone; no
// control character, space, '~', '^', ':', '?', '*', '[' or '\'.
bool valid_branch_name(std::string_view name);

}  // namespace kelvo::git
