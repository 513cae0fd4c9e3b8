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
// `PhotoStamps` lets a sync tell that an earlier copy still holds without
// making it again: it only stats entries, so the board read may use it in
// place.
//
// `copy_photo` blocks on the file system: call it on the blocking pool.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stamp.h"

namespace kelvo::board {

inline constexpr std::int64_t kMaxPhotoBytes = 5 * 1024 * 1024;

// Copies `photo` (relative to `root`) to `{folder}/{file_id}.{ext}`; gives
// the copy's full path as text, or nothing. `file_id` has passed the
// member-id rule, so it names a file inside `folder`. `folder` (a folder
// of the uploads folder, which agents write into) and the names in it are
// never followed if links: no copy then; its parent is the core's own.
std::optional<std::string> copy_photo(const std::filesystem::path& root, std::string_view photo,
                                      const std::filesystem::path& folder, std::string_view file_id);

// Whether `photo` (relative to `root`) passes the same path checks and
// names a regular file (links followed, inside the root). Copies nothing.
bool photo_is_usable(const std::filesystem::path& root, std::string_view photo);

// What `copy_photo` would decide from, when stamps alone can vouch for it:
// - `refused`: the path or its extension is refused, so no file is looked
//   at and there is never an avatar;
// - otherwise the identity of the photo, a regular file (not a link)
//   reached from the root through directories that are no links, so that
//   it lies inside the root however the root itself is reached.
// Equal sources taken before two copies mean the same answer and content.
struct PhotoSource {
  bool refused = false;
  FileStamp file;

  bool operator==(const PhotoSource&) const = default;
};

// The stamps of the photos under one root and of their copies in one
// folder, following no link below the root: each folder on the way is
// looked at once per pass, then each file by its own path. One object per
// pass over a team; not shared between threads.
class PhotoStamps {
 public:
  PhotoStamps(std::filesystem::path root, std::filesystem::path folder, std::int64_t now_sec,
              std::int64_t racy_window_sec);

  // The source of `photo`; nothing when stamps cannot vouch for it: a link
  // or anything but a directory on the way, no such file or another kind,
  // or a photo modified less than the racy window before `now_sec` (its
  // next change may not show yet).
  std::optional<PhotoSource> source(std::string_view photo);
  // The identity of the copy `copy_photo` makes of `photo` for `file_id`;
  // nothing when no regular file is there (any more).
  std::optional<FileStamp> copy(std::string_view photo, std::string_view file_id);

 private:
  std::string root_path_;
  std::filesystem::path folder_path_;
  std::int64_t now_sec_;
  std::int64_t racy_window_sec_;
  // The folders below the root met so far, by their relative path: whether
  // each is a directory and no link.
  std::map<std::string, bool, std::less<>> folders_;
};

}  // namespace kelvo::board
