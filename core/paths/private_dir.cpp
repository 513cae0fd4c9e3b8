#include "core/paths/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace kelvo::paths {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  const std::filesystem::path parent = dir.parent_path();
  // A parent that exists but is no folder fails at `dir` itself, which is
  // then the folder named.
  if (!parent.empty() && parent != dir && !std::filesystem::exists(parent, ec)) {
    if (auto made = create_private_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Made by someone else in the meantime, or a trailing "." or "..".
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return ok();
    return os_error(err).context("creating " + dir.string());
  }
  return ok();
}

Result<UniqueFd> open_private_dir_at(int parent, const std::filesystem::path& folder) {
  const std::string context = "creating " + folder.string();
  const std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == "..") return Error("not a folder name").context(context);
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno).context(context);
  // Opened as made, or as found: whatever is there now is what is used,
  // so a link swapped in after the mkdir is refused all the same.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error("a symbolic link is there, and none is followed").context(context);
  }
  return os_error(err).context(context);
}

Result<UniqueFd> open_private_dirs_below(const std::filesystem::path& top, const std::filesystem::path& rel) {
  // The parent is the core's own path, reached however it leads; `top`
  // itself is opened as every folder below it is, so that a link put in its
  // place (the uploads folder replaced by one) sends nothing elsewhere.
  std::filesystem::path parent = top.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above && errno == ENOENT) {
    if (auto made = create_private_dirs(parent); !made) return std::move(made).error();
    above.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!above) return os_error(errno).context("creating " + top.string());
  auto opened = open_private_dir_at(above.get(), top);
  if (!opened) return opened;
  UniqueFd folder = std::move(*opened);
  std::filesystem::path at = top;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    auto next = open_private_dir_at(folder.get(), at);
    if (!next) return next;
    folder = std::move(*next);
  }
  return folder;
}

Result<std::optional<mode_t>> make_dir_private(const std::filesystem::path& dir) {
  if (dir.empty()) return std::optional<mode_t>();
  const std::string context = "making " + dir.string() + " private";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno).context(context);
  if (!S_ISDIR(st.st_mode)) return Error("not a directory").context(context);
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0077) == 0 || st.st_uid != ::geteuid()) return std::optional<mode_t>();
  if (::chmod(dir.c_str(), mode & ~mode_t{0077}) != 0) return os_error(errno).context(context);
  return std::optional<mode_t>(mode);
}

}  // namespace kelvo::paths
