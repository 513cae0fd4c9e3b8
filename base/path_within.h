// Whether one path lies in a folder, by whole components: `/repo/a` is in
// `/repo`, `/repo-other` is not. Purely lexical: callers that must not be
// fooled by links pass canonical paths (the real path of what they will
// open and the canonical folder). A path equal to the folder counts as in
// it. No state, any thread.
#pragma once

#include <algorithm>
#include <filesystem>

namespace kelvo {

inline bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace kelvo
