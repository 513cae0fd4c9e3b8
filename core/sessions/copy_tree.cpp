/*
 * Brings configured paths from a main checkout into a worktree, by copy or by link. `copy_into`
 * and `link_into` both pass the entry through `setup_entry_path` and join the result to the two
 * roots, so source and target have the same relative path. The copying itself is recursive and
 * carries a stack of the folders still open, which is how a link that loops back is told from an
 * ordinary one.
 */
#include "core/sessions/copy_tree.h"

#include <sys/stat.h>

#include <vector>

#include "core/git/safe_relative.h"
#include "core/log/log.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;

namespace {

// Device and inode together identify a folder whatever path led to it, so a link to a folder
// compares equal to the folder itself.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

std::error_code copy_rec(const fs::path& source, const fs::path& target, std::vector<DirId>& open) {
  struct stat st {};
  // `stat` follows links, so a link is handled as the thing it points to; a dangling one fails
  // here and ends the copy.
  if (::stat(source.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());

  if (S_ISDIR(st.st_mode)) {
    const DirId id{st.st_dev, st.st_ino};
    // Example: copying `a`, where `a/b/up` links to `..`, has `a` and `a/b` on the stack when it
    // reaches `up`, whose identity is that of `a`; `up` becomes a link to `..` again.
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
    // Only ancestors stay on the stack, so a folder that two sibling links lead to is copied twice
    // and not taken for a loop.
    open.pop_back();
    return ec;
  }

  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec;
  // The mask 07777 drops the file type from the mode and keeps the setuid, setgid and sticky bits
  // beside the permission bits.
  fs::permissions(target, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace, ec);
  return ec;
}

}  // namespace

std::error_code copy_path(const fs::path& source, const fs::path& target) {
  std::vector<DirId> open;
  return copy_rec(source, target, open);
}

namespace {

bool readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> setup_entry_path(std::string_view entry) {
  auto relative = git::safe_relative(entry);
  // An empty entry would name the whole checkout, .git included, and copy it
  // over the worktree's own files.
  if (!relative || relative->empty()) return std::nullopt;
  return std::move(*relative);
}

std::string skipped_entries_notice(const std::vector<std::string>& copy, const std::vector<std::string>& symlink) {
  std::string out;
  const auto tell = [&out](std::string_view section, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      // The same check decides what `copy_into` and `link_into` skip, so the notice cannot
      // disagree with them.
      if (setup_entry_path(entry)) continue;
      out += "kelvo: skipped [setup] ";
      out += section;
      out += " " + git::quote_debug(entry) + ": not a path inside the repository\r\n";
    }
  };
  tell("copy", copy);
  tell("symlink", symlink);
  return out;
}

void copy_into(const fs::path& main_checkout, const fs::path& worktree, std::string_view entry) {
  const std::optional<fs::path> relative = setup_entry_path(entry);
  if (!relative) return;
  const fs::path source = main_checkout / *relative;
  const fs::path target = worktree / *relative;
  if (!readable(source)) return;  // a listed file that does not exist is no error
  std::error_code ignored;
  // An error here is not reported by itself: without the parent folder the copy below fails too,
  // and that is logged.
  fs::create_directories(target.parent_path(), ignored);
  if (const std::error_code ec = copy_path(source, target)) {
    log::warn("kelvo_core::sessions", "setup copy failed",
              {{"path", relative->string()}, {"error", ec.message()}});
  }
}

void link_into(const fs::path& main_checkout, const fs::path& worktree, std::string_view entry) {
  const std::optional<fs::path> relative = setup_entry_path(entry);
  if (!relative) return;
  const fs::path source = main_checkout / *relative;
  const fs::path target = worktree / *relative;
  if (!readable(source)) return;
  if (readable(target)) return;  // something is already there, e.g. a committed folder
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // A failed folder creation is forgotten here because the link then fails as well, which leads to
  // the copy.
  ec.clear();
  fs::create_symlink(source, target, ec);
  if (ec) copy_into(main_checkout, worktree, relative->string());
}

}  // namespace kelvo::sessions
