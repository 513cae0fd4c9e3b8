#include "core/board/folder_watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvo::board {

namespace {

constexpr std::uint32_t kEvents =
    IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// An entry of a watched folder appeared, went or was renamed: a path
// through it may now name another inode than the one watched.
constexpr std::uint32_t kEntryReplaced = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The watched inode itself went, moved or was unmounted: its watch no
// longer stands for its path (IN_IGNORED: the kernel dropped the watch).
constexpr std::uint32_t kSelfLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// Whether the file system holding `path` reports every change as a local
// event. A network or user-space file system may change under us without
// one, so only these are trusted.
bool reports_every_change(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::drain_locked() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost, those that replaced an entry too.
        for (auto& [key, e] : entries_) e.dirty = true, e.intact = false;
        continue;
      }
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name, ::strnlen(ev->name, ev->len)) : "";
      for (auto& [key, e] : entries_)
        for (auto& h : e.hooks) {
          if (h.wd != ev->wd) continue;
          if (ev->mask & kSelfLost) {
            e.dirty = true;
            e.intact = false;
            if (ev->mask & IN_IGNORED) h.wd = -1;
            continue;
          }
          const auto& names = e.paths[h.path].names;
          if (!name.empty() && !names.empty() && std::find(names.begin(), names.end(), name) == names.end())
            continue;
          e.dirty = true;
          if (!name.empty() && (ev->mask & kEntryReplaced)) e.intact = false;
        }
      if (ev->mask & IN_IGNORED) refs_.erase(ev->wd);
    }
  }
}

void FolderWatch::release_locked(std::vector<Hook>& hooks) {
  for (const auto& h : hooks) {
    const auto it = refs_.find(h.wd);
    if (it == refs_.end()) continue;
    if (--it->second == 0) {
      ::inotify_rm_watch(fd_, h.wd);
      refs_.erase(it);
    }
  }
  hooks.clear();
}

void FolderWatch::set_up_locked(Entry& e, std::span<const WatchedPath> paths) {
  // The new watches come before the old go: an inode both need keeps its
  // watch (inotify gives the same descriptor for it) and loses no event.
  std::vector<Hook> hooks;
  bool ok = fd_ >= 0;
  bool lasting = false;  // a refusal that will not pass by itself
  // Parents come before what lies in them: an entry replaced after its
  // folder's watch was added shows there, whenever its own watch is added.
  for (std::size_t i = 0; ok && i < paths.size(); ++i) {
    const auto& p = paths[i];
    const std::uint32_t mask = kEvents | (p.directory ? IN_ONLYDIR : 0u) | (p.follow_links ? 0u : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(fd_, p.path.c_str(), mask);
    if (wd < 0) {
      ok = false;
      lasting = errno == ENOSPC || errno == ENOMEM;
      break;
    }
    ++refs_[wd];
    hooks.push_back(Hook{.wd = wd, .path = i});
    if (!reports_every_change(p.path.c_str())) {
      ok = false;
      lasting = true;
    }
  }
  if (fd_ < 0) lasting = true;
  release_locked(e.hooks);
  e.paths.assign(paths.begin(), paths.end());
  if (ok) {
    e.hooks = std::move(hooks);
  } else {
    release_locked(hooks);
  }
  e.intact = ok;
  e.refused = lasting;
}

bool FolderWatch::clean(std::string_view key, const void* owner) {
  std::lock_guard lock(mu_);
  drain_locked();
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (!e.vouched || e.dirty || !e.intact || e.owner.get() != owner) return false;
  for (const auto& a : e.anchors) {
    struct stat st {};
    if (::stat(a.path.c_str(), &st) != 0 || st.st_dev != a.device || st.st_ino != a.inode) {
      e.dirty = true;
      e.intact = false;
      return false;
    }
  }
  return true;
}

std::uint64_t FolderWatch::prepare(std::string_view key, std::shared_ptr<const void> owner,
                                   std::span<const WatchedPath> paths, std::span<const std::string> anchors) {
  std::lock_guard lock(mu_);
  drain_locked();
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& e = it->second;
  const bool same_paths = std::equal(e.paths.begin(), e.paths.end(), paths.begin(), paths.end());
  const bool same_owner = e.owner == owner;
  e.owner = std::move(owner);
  e.ticket = 0;
  e.dirty = false;
  e.vouched = false;
  if (e.refused && same_owner && same_paths) return 0;
  // The anchors are looked at before the watches are added: one replaced
  // in between then shows as another inode at the next `clean`, never as
  // the same inode over watches of another.
  std::vector<Anchor> now;
  now.reserve(anchors.size());
  for (const auto& path : anchors) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      release_locked(e.hooks);
      e.intact = false;
      e.refused = false;
      return 0;
    }
    now.push_back(Anchor{.path = path, .device = st.st_dev, .inode = st.st_ino});
  }
  const bool same_anchors = std::equal(now.begin(), now.end(), e.anchors.begin(), e.anchors.end(),
                                       [](const Anchor& a, const Anchor& b) {
                                         return a.path == b.path && a.device == b.device && a.inode == b.inode;
                                       });
  if (!e.intact || !same_paths || !same_anchors) set_up_locked(e, paths);
  e.anchors = std::move(now);
  if (!e.intact) return 0;
  e.ticket = next_ticket_++;
  return e.ticket;
}

void FolderWatch::vouch(std::string_view key, std::uint64_t ticket, std::shared_ptr<const void> owner) {
  if (ticket == 0) return;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.ticket != ticket) return;
  it->second.owner = std::move(owner);
  it->second.vouched = true;
}

}  // namespace kelvo::board
