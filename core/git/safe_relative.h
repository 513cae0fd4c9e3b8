// The one check of every relative path before it is joined to a folder.
//
// Paths from a repository configuration, an agent's tool call, a request or
// git's own listings are joined to a worktree, a checkout or the uploads
// folder only after this check, so that none of them can reach outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::git {

// Gives `path` back unchanged when it is relative and every component is a
// plain name. Repeated separators, a trailing separator and a "." inside the
// path are tolerated; the empty path is accepted. A leading "/" or "\", a
// leading "." component and a ".." anywhere fail with "invalid path {}",
// the path written quoted and escaped (see `quote_debug`); a NUL byte fails
// as `check_path_text` says.
Result<std::filesystem::path> safe_relative(std::string_view path);

// `text` between double quotes with `"` and `\` escaped by a backslash,
// newline, carriage return, TAB and NUL as \n \r \t \0, and every other
// control character (U+0000..U+001F, U+007F..U+009F) as \u{hex}.
std::string quote_debug(std::string_view text);

}  // namespace kelvo::git
