// The one check of a path a caller gives as text (a request body, an agent's
// tool call) before it is used to reach the disk.
//
// The system's calls read a path up to its first NUL byte, so "x\0y" would
// quietly name "x": a folder made, a file read or a repository registered
// that the caller never named. Such text is refused before anything else is
// done with it. `git::safe_relative` runs it on every relative path; the
// readers of absolute paths (a project's folder, a workspace's parent, a
// teammate's photo) run it themselves.
//
// Failure: Invalid, "invalid path {quoted}: it holds a NUL byte" (the path
// quoted as `quoted_text` does).
#pragma once

#include <string_view>

#include "base/result.h"

namespace kelvo {

Result<void> check_path_text(std::string_view text);

}  // namespace kelvo
