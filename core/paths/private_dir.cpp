#include "core/paths/private_dir.h"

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
