/*
 * Replaces one file under a root folder, and finds which file a top-level name stands for.
 * `write_repo_file` checks the path as text, then walks down from the canonical root through
 * `open_folder`, holding the current folder open so that later calls act on that folder and not on
 * whatever its path names by then. The text goes to a temporary file there, which takes the
 * target's name by rename. `locate_repo_file` turns a linked name into its target's path, which
 * `write_repo_file` needs because it refuses a link as target.
 */
#include "config/write_repo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/path_within.h"
#include "base/unique_fd.h"
#include "config/read_text_file.h"

namespace kelvo::config {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(os_error_text(err)); }

// Opens the folder `name` beside `dir`, making it when missing. A folder
// that is a link is followed only when it resolves inside `root`.
Result<UniqueFd> open_folder(int dir, const fs::path& here, const std::string& name, const fs::path& root,
                             const std::string& relative) {
  // The first pass may find the folder missing and make it; the second opens it. EEXIST counts as
  // made, since another process may have got there first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    // Kept because `fstatat` below may overwrite errno, and for anything but a link this is the
    // error to report.
    const int err = errno;
    if (err == ENOENT) {
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      // `canonical` needs the target to exist, so a dangling link is refused here too.
      const fs::path target = fs::canonical(here / name, ec);
      if (ec || !path_within(target, root)) return Error::invalid(relative + " leads outside the repository");
      UniqueFd linked(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (linked.get() < 0) return os_error(errno);
      return linked;
    }
    return os_error(err);
  }
  return os_error(ENOENT);
}

std::string temporary_name(const std::string& name) {
  // The process id separates processes and the counter separates threads: process 812 first writes
  // `kelvo.toml` through `.kelvo.toml.tmp-812-0`.
  static std::atomic<unsigned> counter{0};
  return "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

Result<void> write_repo_file(const fs::path& root, const fs::path& relative, std::string_view text,
                             unsigned new_mode) {
  const std::string shown = relative.generic_string();
  if (relative.empty() || relative.is_absolute() || !relative.has_filename())
    return Error::invalid(shown + " is not a path inside the repository");
  // `a/../b` is refused although it would end inside the root, for the walk below takes each part
  // as a folder name.
  for (const auto& part : relative)
    if (part == "." || part == ".." || part.empty())
      return Error::invalid(shown + " is not a path inside the repository");

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return Error(ec.message());
  UniqueFd dir(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error(errno);

  fs::path here = canonical_root;
  const fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    auto next = open_folder(dir.get(), here, part.string(), canonical_root, shown);
    if (!next) return std::move(next).error();
    dir = std::move(*next);
    here /= part;
  }

  const std::string name = relative.filename().string();
  struct stat st {};
  bool existing = false;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // The link is refused either way; resolving it only picks the message.
      const fs::path target = fs::weakly_canonical(here / name, ec);
      if (ec || !path_within(target, canonical_root)) return Error::invalid(shown + " leads outside the repository");
      return Error::invalid(shown + " is a link");
    }
    if (!S_ISREG(st.st_mode)) return Error::invalid(shown + " is not a regular file");
    existing = true;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  // The temporary file is made with `new_mode` so that the umask applies to
  // a new file; an existing file's mode is copied onto it before the rename.
  const std::string temp = temporary_name(name);
  UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(new_mode & 07777)));
  // Returns without `fail`: O_EXCL may have met a file of that name made by someone else, which
  // must not be removed.
  if (out.get() < 0) return os_error(errno);
  // Callers build the error from errno before this runs, so `unlinkat` cannot change what is
  // reported.
  auto fail = [&](Error e) -> Result<void> {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return e;
  };
  if (auto w = write_all(out.get(), text); !w) return fail(std::move(w).error());
  if (existing && ::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(os_error(errno));
  // Must come before the rename, or a crash could leave the name on a file whose text never
  // reached the disk.
  if (::fsync(out.get()) != 0) return fail(os_error(errno));
  out.reset();
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(os_error(errno));
  ::fsync(dir.get());  // best effort: the rename is durable once the folder is
  return ok();
}

Result<RepoFile> locate_repo_file(const std::filesystem::path& root, std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return Error(ec.message());
  const fs::path file = real_root / name;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return RepoFile{real_root, fs::path(name)};
  // Resolved by hand, so that a link to a file not made yet leads to where
  // that file will be.
  fs::path target = fs::read_symlink(file, ec);
  if (!ec) target = fs::weakly_canonical(target.is_absolute() ? target : real_root / target, ec);
  // The root itself would become `.`, which is no file to write.
  if (ec || target == real_root || !path_within(target, real_root)) {
    return Error::invalid(std::string(name) + " is a link outside the repository");
  }
  return RepoFile{real_root, target.lexically_relative(real_root)};
}

}  // namespace kelvo::config
