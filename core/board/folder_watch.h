// FolderWatch: one inotify instance for the whole board service that tells
// whether anything under a set of watched folders and files changed since
// a stamp check found them as remembered, so a read may skip the stamps.
//
//   auto ticket = watch.prepare(key, memo, paths, anchors);  // watches first
//   if (memo_holds_by_its_stamps()) watch.vouch(key, ticket, memo);
//   ...
//   if (!watch.clean(key, memo.get())) { /* check the stamps again */ }
//
// Guarantees: `clean` is true only when a `vouch` for the same owner
// followed a `prepare` whose watches were all set up, and no event on any
// of them came since that `prepare`: every change a stamp check made after
// `prepare` could miss shows as an event, which `clean` reads before
// answering. An event on an entry a path goes through (created, removed,
// renamed there) means the watched inodes may no longer be the ones the
// paths name: the next `prepare` sets the watches up again, adding the new
// ones before removing the old; a watch no key needs any more is removed
// (a key keeps its watches until its next `prepare`). Each anchor (a path
// reached however its links lead, such as a root) is stat-ed on every
// `clean`: its device and inode must be those seen at `prepare`, since a
// folder above it moved or replaced gives no event here.
//
// Failure behaviour: nothing fails loudly. When the instance could not be
// made, a watch could not be added (ENOSPC, EMFILE, ENOENT, ENOTDIR for a
// link where a directory was asked for...), a path lies on a file system
// not known to report every change locally (anything but ext2/3/4, xfs,
// btrfs, tmpfs, overlayfs, f2fs: NFS, SMB, FUSE and 9p change without local
// events), the queue overflowed, or a watch was removed by the kernel
// (deleted, moved, unmounted), `clean` is false and the caller checks its
// stamps as it would without a watch. A refusal that does not pass by
// itself (no instance, no room for more watches, an untrusted file system)
// is not tried again for the same owner and paths; any other is, at the
// next `prepare`.
//
// Not seen, as with any inotify watch: a file changed through a shared
// writable mapping, and a file system mounted over a watched folder later.
//
// Thread and lock: any thread; every member takes `mu_` for a few short
// system calls (one non-blocking read(2) when nothing happened, one stat
// per anchor).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::board {

// One folder or file to watch.
struct WatchedPath {
  std::string path;
  bool directory = true;      // refused unless a directory
  bool follow_links = false;  // reached however its links lead; otherwise a link is refused
  // For a folder: the entries whose events count (any event on the folder
  // itself always does); empty: every event counts.
  std::vector<std::string> names;

  bool operator==(const WatchedPath&) const = default;
};

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether the instance could be made at all.
  bool active() const { return fd_ >= 0; }

  // Reads the pending events, then whether `key` was vouched for `owner`
  // with no event since its `prepare` and every anchor is still the same.
  bool clean(std::string_view key, const void* owner);

  // Watches `paths` for `key` (keeping the watches it has when they still
  // stand for the same paths), forgets its earlier events and vouching,
  // and records the anchors' identities. Call before the stamp check the
  // ticket is to vouch for. Gives 0 when the watch cannot stand for the
  // paths (see above); `vouch` then does nothing.
  std::uint64_t prepare(std::string_view key, std::shared_ptr<const void> owner, std::span<const WatchedPath> paths,
                        std::span<const std::string> anchors);

  // After a stamp check begun after `prepare` gave `ticket` found the
  // owner holding: `key` is clean for `owner` (the same one, or a new
  // object saying the same) until an event comes.
  void vouch(std::string_view key, std::uint64_t ticket, std::shared_ptr<const void> owner);

 private:
  // One added watch of an entry and the names that count on it.
  struct Hook {
    int wd = -1;           // -1 once the kernel removed it
    std::size_t path = 0;  // its index in the entry's paths
  };
  struct Anchor {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  struct Entry {
    std::shared_ptr<const void> owner;
    std::uint64_t ticket = 0;
    std::vector<WatchedPath> paths;  // as last set up
    std::vector<Hook> hooks;
    std::vector<Anchor> anchors;
    bool intact = false;   // every watch set up and none lost or bypassed since
    bool refused = false;  // the set-up for `owner` failed: stamps until another owner
    bool dirty = true;     // an event since `prepare`
    bool vouched = false;
  };

  void drain_locked();
  void release_locked(std::vector<Hook>& hooks);
  void set_up_locked(Entry& e, std::span<const WatchedPath> paths);

  int fd_ = -1;  // set at construction only
  std::mutex mu_;
  std::uint64_t next_ticket_ = 1;                       // guarded by mu_
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::map<int, int> refs_;                             // guarded by mu_: entries' hooks per watch
};

}  // namespace kelvo::board
