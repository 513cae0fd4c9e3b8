// FileStamp: what stat(2) tells of a file, enough to tell it apart from any
// other file and from any later version of itself: its device and inode
// (another file put at the path), its size, and its modification and change
// times (a rewrite, even one that sets the modification time back). A
// change within one tick of the file system's clock may leave every field
// as it was: a caller that trusts a stamp to show the next change does so
// only once the file's modification time is some seconds old (see
// `configs::ConfigCache::kRacyWindowSec`).
//
//   const std::optional<FileStamp> now = stamp_of(path);  // follows links
//   if (now && *now == kept) { /* the same file, unchanged */ }
//
// Plain values; `stamp_of` makes one system call.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace kelvo {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  bool operator==(const FileStamp&) const = default;

  static FileStamp of(const struct stat& st) {
    return FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                     .inode = static_cast<std::uint64_t>(st.st_ino),
                     .size = static_cast<std::int64_t>(st.st_size),
                     .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     .ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     .ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  }
};

// The stamp of the file `path` names, following links; nothing (with errno
// set) when stat fails.
inline std::optional<FileStamp> stamp_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return FileStamp::of(st);
}

}  // namespace kelvo
