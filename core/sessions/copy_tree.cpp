#include "core/sessions/copy_tree.h"

#include <sys/stat.h>

#include <vector>

namespace kelvo::sessions {

namespace fs = std::filesystem;

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

std::error_code copy_rec(const fs::path& source, const fs::path& target, std::vector<DirId>& open) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());

  if (S_ISDIR(st.st_mode)) {
    const DirId id{st.st_dev, st.st_ino};
    for (const DirId& ancestor : open) {
      if (ancestor == id) {
        // Reached through a link to a folder that is already being copied.
        std::error_code ec;
        const fs::path link = fs::read_symlink(source, ec);
        if (ec) return ec;
        fs::create_symlink(link, target, ec);
        return ec;
      }
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return ec;
    fs::directory_iterator it(source, ec);
    if (ec) return ec;
    open.push_back(id);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      ec = copy_rec(entry, target / entry.filename(), open);
      if (ec) break;
    }
    open.pop_back();
    return ec;
  }

  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec;
  fs::permissions(target, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace, ec);
  return ec;
}

}  // namespace

std::error_code copy_path(const fs::path& source, const fs::path& target) {
  std::vector<DirId> open;
  return copy_rec(source, target, open);
}

}  // namespace kelvo::sessions
