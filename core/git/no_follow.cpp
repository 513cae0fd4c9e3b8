#include "core/git/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace kelvo::git {
namespace {

// The components of `rel`: empty and "." pieces dropped. A ".." gives no
// components at all, so nothing is reached (callers check paths first; this
// is the last line).
std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = std::min(rel.find('/', start), rel.size());
    std::string_view piece = rel.substr(start, end - start);
    if (piece == "..") return {};
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// The open folder holding the last component of `rel` inside `top`, each
// folder below the top opened without following a link; -1 on failure.
// `name` receives the last component.
int open_parent(const std::filesystem::path& top, std::string_view rel, std::string& name) {
  const std::vector<std::string_view> parts = components(rel);
  if (parts.empty()) return -1;
  UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string piece(parts[i]);
    folder.reset(::openat(folder.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return -1;
  }
  name = std::string(parts.back());
  return folder.release();
}

}  // namespace

WorktreeEntry::WorktreeEntry(const std::filesystem::path& top, std::string_view rel) {
  std::string name;
  UniqueFd folder(open_parent(top, rel, name));
  if (folder.get() < 0) return;
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    // The target text, as git stores and shows a link.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size + 1 : 256), '\0');
    while (true) {
      ssize_t n = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // grew since it was looked at
    }
    link_ = std::move(target);
    is_link_ = true;
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return;
  // It may have been swapped for something else since it was looked at.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  fd_ = std::move(file);
}

WorktreeEntry::~WorktreeEntry() = default;

ssize_t WorktreeEntry::read(char* buf, std::size_t size) {
  if (is_link_) {
    const std::size_t n = std::min(size, link_.size() - link_pos_);
    std::memcpy(buf, link_.data() + link_pos_, n);
    link_pos_ += n;
    return static_cast<ssize_t>(n);
  }
  if (!fd_) return -1;
  while (true) {
    ssize_t n = ::read(fd_.get(), buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::optional<std::string> read_file_no_follow(const std::filesystem::path& top, std::string_view rel) {
  WorktreeEntry entry(top, rel);
  if (!entry.ok() || entry.is_link()) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = entry.read(buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool remove_no_follow(const std::filesystem::path& top, std::string_view rel) {
  std::string name;
  UniqueFd folder(open_parent(top, rel, name));
  if (folder.get() < 0) return false;
  // Without AT_REMOVEDIR a folder is refused; a link goes, not its target.
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0;
}

}  // namespace kelvo::git
