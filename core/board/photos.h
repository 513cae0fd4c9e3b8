// Teammate photos: the copy of a member's photo from the repository into
// the core's uploads folder, where the uploads endpoint serves it.
//
// A photo is copied only when all hold: its path passes
// `git::safe_relative`; it has an extension (text after the last dot, a
// name whose only dot is first has none) that lower-cased is png, jpg,
// jpeg, gif or webp; its real path lies inside the canonical root folder
// (a link out of the repository is never followed); it opens with
// O_NOFOLLOW | O_NONBLOCK (no FIFO can hang the copy) and `fstat` shows a
// regular file of at most 5 MiB. Copies are written mode 0600, replacing an
// older copy, and skipped when the source's size and modification time
// match the copy's. Every refusal or failure gives no avatar and is not
// reported.
//
// Blocks on the file system: call on the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::board {

inline constexpr std::int64_t kMaxPhotoBytes = 5 * 1024 * 1024;

// Copies `photo` (relative to `root`) to `{folder}/{file_id}.{ext}`; gives
// the copy's full path as text, or nothing. `file_id` has passed the
// member-id rule, so it names a file inside `folder`.
std::optional<std::string> copy_photo(const std::filesystem::path& root, std::string_view photo,
                                      const std::filesystem::path& folder, std::string_view file_id);

// Whether `photo` (relative to `root`) passes the same path checks and
// names a regular file (links followed, inside the root). Copies nothing.
bool photo_is_usable(const std::filesystem::path& root, std::string_view photo);

}  // namespace kelvo::board
