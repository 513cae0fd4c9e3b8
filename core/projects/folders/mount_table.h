// The mount table: where each folder lies inside its file system, however
// it is reached. A second mount of a folder (a bind mount) shows that
// folder's files at another path, and `..` from it leads to the parent of
// where it is mounted, not to the folder's own parent: neither a path's
// text nor a walk up by `..` tells that the mounted folder lies inside
// another. The table does: each mount names its file system's device and
// the folder of that file system it shows (its root).
//
//   const MountTable mounts = MountTable::of_this_process();
//   auto where = mounts.place("/srv/alias/x", st.st_dev);  // {dev, "/home/me/.config/gh/x"}
//
// Read once per use (a file of the kernel's, parsed by libmount); plain
// values afterwards, any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

struct libmnt_table;

namespace kelvo::projects {

// A folder's place: its file system's device and its path from that file
// system's root. Two places with one device and one path are one folder;
// one lies in another when its path does.
struct FsPlace {
  dev_t device = 0;
  std::filesystem::path path;
  bool operator==(const FsPlace&) const = default;
};

class MountTable {
 public:
  // This process's table (/proc/self/mountinfo); empty when it cannot be
  // read, and then `place` knows nothing.
  static MountTable of_this_process();
  // A table in the form of /proc/self/mountinfo; empty when the text does
  // not parse.
  static MountTable parse(std::string_view mountinfo);

  // Where the folder at `real` (an absolute path without links, "." or
  // "..") lies: in the mount with the longest mount point that holds it
  // (of several on one point, the last: it covers the others), at that
  // mount's root joined with the rest of `real`. Nothing when no mount
  // holds it, or when `device`, the device the folder is on, is not that
  // mount's: the table does not say where it lies then (a mount covered
  // by a later one on a folder above it).
  std::optional<FsPlace> place(const std::filesystem::path& real, dev_t device) const;

  bool empty() const { return mounts_.empty(); }

 private:
  struct Mount {
    dev_t device = 0;
    std::filesystem::path root;    // the folder of the file system it shows
    std::filesystem::path target;  // where it is mounted
  };
  static std::vector<Mount> mounts_of(libmnt_table* table);
  std::vector<Mount> mounts_;
};

}  // namespace kelvo::projects
